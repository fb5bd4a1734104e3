#pragma once
// Two small helpers a window's content places inside itself: NCWindowReader
// hands the top-level window it sits in to its owner through an NCWindowRef,
// and NCWindowButtons hides the window's minimise and maximise (zoom) title-bar
// buttons. Both act after the current update (queued on the event loop), when
// the helper normally sits in its window. The close button is never touched.
// Main thread only.

#include <QPointer>
#include <QWidget>

#include <memory>

namespace veyra::nc {

// A weak reference to a window: reads null once the window is gone.
struct NCWindowRef {
  QPointer<QWidget> window;
};

class NCWindowReader final : public QWidget {
  Q_OBJECT
 public:
  explicit NCWindowReader(std::shared_ptr<NCWindowRef> ref, QWidget* parent = nullptr);
  const std::shared_ptr<NCWindowRef>& ref() const { return ref_; }

 protected:
  bool event(QEvent* e) override;

 private:
  // The top-level window this helper is placed in; null when it sits in none.
  QWidget* hostWindow() const;
  std::shared_ptr<NCWindowRef> ref_;
};

class NCWindowButtons final : public QWidget {
  Q_OBJECT
 public:
  NCWindowButtons(bool hidesMiniaturize, bool hidesZoom, QWidget* parent = nullptr);
  // Changes the flags (an update): applied after the current update.
  void setHides(bool hidesMiniaturize, bool hidesZoom);

 protected:
  bool event(QEvent* e) override;

 private:
  void scheduleApply();
  void apply();
  bool hidesMiniaturize_;
  bool hidesZoom_;
};

}  // namespace veyra::nc
