#pragma once
// A view's redraw from its model, only while the view is on screen. While its
// window is hidden or minimised a change is only remembered, and the view is
// redrawn from the model as it is shown again (before its window maps): a
// hidden application lays out and paints nothing, however often its model
// changes. Main thread only.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace veyra::nc {

class NCShownRefresh final : public QObject {
 public:
  // A child of `view`: it lives as long as the view.
  NCShownRefresh(QWidget& view, std::function<void()> refresh);

  // What the view shows changed: redraw once after the current event when the
  // view is on screen, else when it is shown again.
  void request();
  // The same, redrawing at once when the view is on screen.
  void requestNow();
  // Whether the view is on screen: visible, in a window that is not minimised.
  bool viewShown() const;
  // Whether a change waits for the view to be shown.
  bool isStale() const { return stale_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watchWindow();
  void refreshIfStale();

  QWidget& view_;
  std::function<void()> refresh_;
  QPointer<QWidget> window_;
  bool queued_ = false;
  bool stale_ = false;
};

}  // namespace veyra::nc
