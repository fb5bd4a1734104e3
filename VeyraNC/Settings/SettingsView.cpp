// The settings window's content: tab bar, pane containers and note styles (main thread).
#include "VeyraNC/Settings/SettingsView.h"

#include <QSystemTrayIcon>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QPainter>
#include <QGuiApplication>
#include <QScrollArea>

#include <algorithm>
#include <cmath>

#include "VeyraNC/EngineControl/NCController.h"
#include "VeyraNC/EngineControl/NCSettings.h"
#include "VeyraNC/MainWindow/ViewTexts.h"
#include "VeyraNC/Settings/SettingsPanes.h"
#include "VeyraNC/System/GlobalShortcut.h"
#include "VeyraNC/System/LoginItem.h"
#include "VeyraNC/System/ScreenFit.h"
#include "VeyraNC/System/WindowHelpers.h"
#include "VeyraNC/UI/Shapes.h"
#include "VeyraNC/UI/Symbols.h"
#include "VeyraNC/UI/Text.h"
#include "VeyraNC/UI/Typography.h"
#include "platform/foundation/UserDefaults.h"

namespace veyra::nc {

// Builds the settings window: a tab bar, one live pane inside a scroll area, and a notice shown
// while settings cannot be saved. SettingsView fills the gaps in its environment, restores the
// stored tab and builds the pane for it. A tab click goes through selectTab, which stores the
// choice, and showPane, which replaces the old pane and refits the window. Save failures arrive
// from the defaults store through a queued call, and a change in the notice refits the window too.
// Panes are built from the shared SettingsPane container and the note helpers.
QString settingsText(const char* source) { return QCoreApplication::translate("VeyraNC", source); }

// ---- notes ---------------------------------------------------------------------------

namespace {

// The settings' wrapped texts take every width they are given, set each line
// at its own whole-pixel height and break a word too long for a line.
NCWrappedText* wrappedText(const QString& text, const NCTextStyle& style, double lineSpacing,
                           QWidget* parent) {
  auto* wrapped = new NCWrappedText(
      text, style, {.lineSpacing = lineSpacing, .wholePixelLines = true, .breaksLongWords = true},
      parent);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Qt layouts ask for a height that matches the width only when the size policy says so; without
  // it wrapped lines could be cut off or leave a gap.
  policy.setHeightForWidth(true);
  wrapped->setSizePolicy(policy);
  return wrapped;
}

}  // namespace

NCWrappedText* sectionNote(const QString& text, QWidget* parent) {
  auto* note =
      wrappedText(text, textStyle(sansFont(11.5), -0.115, NCPalette::textTertiary), 3.5, parent);
  note->setContentsMargins(4, 7, 4, 0);
  return note;
}

NCWrappedText* monoNote(const QString& text, QWidget* parent) {
  return wrappedText(text, textStyle(monoFont(11), 0.22, NCPalette::textFaint), 2, parent);
}

// Starts empty; the owner sets the text and the visibility once there is something to report.
NCWrappedText* errorNote(QWidget* parent) {
  return wrappedText({}, textStyle(sansFont(11.5), 0, NCPalette::error), 0, parent);
}

// ---- SettingsPane, SettingsFooter ----------------------------------------------------

SettingsPane::SettingsPane(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, NCPalette::windowBackground.qcolor());
  setPalette(pal);
  // Two nested layouts: outer_ has no margins and holds the padded content_ first. A footer added
  // to outer_ therefore stays below the items, whatever the order of the add and setFooter calls,
  // and supplies its own margins.
  outer_ = new QVBoxLayout(this);
  outer_->setContentsMargins(0, 0, 0, 0);
  outer_->setSpacing(0);
  content_ = new QVBoxLayout;
  content_->setContentsMargins(16, 16, 16, 14);
  content_->setSpacing(0);
  outer_->addLayout(content_);
}

void SettingsPane::add(QWidget* item, int spacingAbove) {
  // The gap belongs to the item below it; zero or less adds none.
  if (spacingAbove > 0) content_->addSpacing(spacingAbove);
  item->setParent(this);
  content_->addWidget(item);
}

void SettingsPane::setFooter(QWidget* footer) {
  footer_ = footer;
  footer->setParent(this);
  outer_->addWidget(footer);
}

SettingsFooter::SettingsFooter(QWidget* parent) : QWidget(parent) {
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(16, 0, 16, 16);
  row_->setSpacing(12);
  // 16 is the row's bottom margin, which leaves at least 27 for the controls.
  setMinimumHeight(27 + 16);
}

// ---- SettingsTabButton ---------------------------------------------------------------

namespace {

NCTextStyle tabTitleStyle(NCColor color) {
  return NCTextStyle{sansFont(11, FontWeight::medium), sansTracking(11), color};
}

constexpr double kTabIcon = 17;

}  // namespace

SettingsTabButton::SettingsTabButton(SettingsTab tab, QWidget* parent)
    : QAbstractButton(parent), tab_(tab) {
  // data() can serve as a C string here because englishTitle returns string literals, which end in
  // a null character.
  setText(settingsText(englishTitle(tab).data()));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
}

void SettingsTabButton::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  update();
}

NCColor SettingsTabButton::foreground() const {
  return selected_ ? NCPalette::text : NCPalette::textSecondary;
}

QSize SettingsTabButton::sizeHint() const {
  const auto style = tabTitleStyle(foreground());
  // The wider of icon and title plus 20, but at least 72: a 40-wide title gives 72, a 60-wide one
  // gives 80. The height below adds up the same icon, gap and text that paintEvent draws, so the
  // two must change together.
  const double w = std::max(72.0, std::max(kTabIcon, textWidth(style, text())) + 20);
  const double h = 7 + kTabIcon + 4 + textMetrics(style).height + 6;
  return {static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h))};
}

void SettingsTabButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r(rect());
  if (selected_) fillPath(p, continuousRoundedRect(r, 7), NCPalette::controlBackground);
  const auto color = foreground();
  const auto style = tabTitleStyle(color);
  const double textHeight = textMetrics(style).height;
  // Centres icon, gap and title as one block. With a text height of 13 in a button 47 high, top is
  // (47 - 34) / 2 = 6.5.
  const double top = (height() - (kTabIcon + 4 + textHeight)) / 2;
  drawLucideIcon(p, QRectF((width() - kTabIcon) / 2, top, kTabIcon, kTabIcon), iconName(tab_),
                 color);
  drawText(p, QRectF(0, top + kTabIcon + 4, width(), textHeight), Qt::AlignHCenter | Qt::AlignTop,
           text(), style);
}

// ---- SettingsView --------------------------------------------------------------------

namespace {

// The tab bar: its buttons centred as a group, 2 pt apart, a hairline along the bottom.
class TabBar final : public QWidget {
 public:
  explicit TabBar(QWidget* parent) : QWidget(parent) {
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(10, 8, 10, 8);
    row_->setSpacing(2);
    row_->addStretch(1);
  }
  // Inserting at count() appends, so buttons must be added before finish(), whose stretch balances
  // the one from the constructor and keeps the group centred.
  void add(QWidget* button) { row_->insertWidget(row_->count(), button, 0, Qt::AlignVCenter); }
  void finish() { row_->addStretch(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), NCPalette::windowBackground.qcolor());
    p.fillRect(QRectF(0, height() - 0.5, width(), 0.5), NCPalette::hairline.qcolor());
  }

 private:
  QHBoxLayout* row_;
};

}  // namespace

SettingsView::SettingsView(SettingsEnvironment environment, QWidget* parent)
    : QWidget(parent), env_(std::move(environment)) {
  // The settings come first because the defaults are taken from them. A controller's own settings
  // win over the shared ones, so the panes edit what that controller uses.
  if (!env_.settings)
    env_.settings = env_.controller ? &env_.controller->settings() : &NCSettings::shared();
  if (!env_.defaults) env_.defaults = env_.settings->defaults();
  if (!env_.loginItem) env_.loginItem = &NCLoginItem::shared();
  if (!env_.shortcuts) env_.shortcuts = &NCGlobalShortcutService::shared();
  if (!env_.trayAvailable)
    env_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  if (!env_.shortcutsAvailable) {
    // Captures the service chosen just above, so it must follow that default. Support is asked for
    // at each call, and a probe still running counts as available.
    env_.shortcutsAvailable = [service = env_.shortcuts] {
      return service->hasWindowSystemSupport() || service->isProbing();
    };
  }
  // Must follow the filling in of defaults and precede showPane, which builds the pane for tab_.
  tab_ = settingsTabFromStored(env_.defaults->stringForKey(kSettingsTabKey));

  setFixedWidth(kWidth);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, NCPalette::windowBackground.qcolor());
  pal.setColor(QPalette::WindowText, NCPalette::text.qcolor());
  setPalette(pal);

  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  auto* bar = new TabBar(this);
  for (const auto tab : kSettingsTabAllCases) {
    auto* button = new SettingsTabButton(tab, bar);
    QObject::connect(button, &QAbstractButton::clicked, this, [this, tab] { selectTab(tab); });
    buttons_.push_back(button);
    bar->add(button);
  }
  bar->finish();
  layout_->addWidget(bar);
  // The pane scrolls only when the window would not fit the screen's free area.
  scroller_ = new NCScreenFitArea(nullptr, this);
  layout_->addWidget(scroller_);
  // Under the pane: why changes are not being saved, while they are not.
  saveNotice_ = errorNote(this);
  saveNotice_->setObjectName(QStringLiteral("saveNotice"));
  saveNotice_->setContentsMargins(16, 0, 16, 14);
  saveNotice_->setVisible(false);
  layout_->addWidget(saveNotice_);
  layout_->addStretch(1);  // the pane goes above: a taller window keeps it at the top
  // Only the close button in the title bar.
  auto* buttons = new NCWindowButtons(true, true, this);
  // Not in the layout and of zero size, so it takes no room in the window.
  buttons->setFixedSize(0, 0);
  // Needs the buttons, the scroller and the notice to exist already, since it selects a button,
  // sets the body and refits the window.
  showPane();
  // The store reports on the thread that wrote; the notice follows on this one.
  saveObserver_ = env_.defaults->observeSaveFailure([this] {
    // Queued with this as context, so the widget is touched on its own thread, and a call still
    // pending when the view is destroyed is dropped.
    QMetaObject::invokeMethod(
        this, [this] { updateSaveNotice(); }, Qt::QueuedConnection);
  });
  // Runs after the observer is registered, so a failure that happened earlier is shown as well.
  updateSaveNotice();
}

// The observer captures this, so it must be removed before the view is gone.
SettingsView::~SettingsView() { env_.defaults->removeSaveFailureObserver(saveObserver_); }

QString SettingsView::saveNoticeText(const std::string& failure) {
  return settingsText("Settings are not being saved (%1). Changes last until Veyra NC quits.")
      .arg(QString::fromStdString(failure));
}

void SettingsView::updateSaveNotice() {
  const auto failure = env_.defaults->saveFailure();
  const QString text = failure ? saveNoticeText(*failure) : QString();
  // isVisibleTo asks whether the notice would show if the view did; isVisible would be false while
  // the window is hidden. Leaving early avoids refitting when nothing changed.
  if (text == saveNotice_->text() && saveNotice_->isVisibleTo(this) == failure.has_value()) return;
  saveNotice_->setText(text);
  saveNotice_->setVisible(failure.has_value());
  fitWindow();
}

QScrollArea* SettingsView::paneScroller() const { return scroller_; }

SettingsTabButton* SettingsView::tabButton(SettingsTab tab) const {
  for (auto* b : buttons_)
    if (b->tab() == tab) return b;
  return nullptr;
}

void SettingsView::selectTab(SettingsTab tab) {
  env_.defaults->setString(kSettingsTabKey, std::string(rawValue(tab)));
  // A click on the current tab still writes the choice but keeps the pane, so it is not rebuilt.
  if (tab == tab_ && pane_) return;
  tab_ = tab;
  showPane();
}

void SettingsView::showPane() {
  for (auto* b : buttons_) b->setSelected(b->tab() == tab_);
  if (pane_) {
    // The scroller lets go of the old pane before it is hidden and scheduled for deletion.
    // deleteLater waits for the event loop, so an event the pane is still handling can finish.
    scroller_->setBody(nullptr);
    pane_->hide();
    pane_->deleteLater();
  }
  switch (tab_) {
    case SettingsTab::general: pane_ = new GeneralSettings(env_, this); break;
    case SettingsTab::audio: pane_ = new AudioSettings(env_.controller, this); break;
    case SettingsTab::models: pane_ = new ModelSettings(env_.controller, this); break;
    case SettingsTab::about: pane_ = new AboutSettings(env_, this); break;
  }
  // SettingsPane's constructor turns its own fill on; here the view's background shows through
  // instead.
  pane_->setAutoFillBackground(false);
  // Its height for the width it has, not the wrapped texts' narrowest-case
  // minimum (which the scroll area would otherwise stretch the pane to).
  pane_->setMinimumHeight(1);
  scroller_->setBody(pane_);
  applyWindowTitle();
  fitWindow();
}

void SettingsView::fitWindow() {
  // The window follows the pane's height, within its screen's free area.
  NCScreenFitArea::fitWindow(*window());
  adjustSize();
  if (QWidget* top = window(); top != this) {
    if (QLayout* outer = top->layout()) {
      // SetFixedSize ties the window to its layout's size hint, and activate() applies the new
      // pane's size at once, so adjustSize does not work from the old one. When the view is itself
      // the window, this block is skipped.
      outer->setSizeConstraint(QLayout::SetFixedSize);
      outer->activate();
    }
    top->adjustSize();
  }
}

QString SettingsView::subtitle() const {
  // The build's version text stands in when none is given; a version given as empty shows as
  // "v0.0".
  return QString::fromStdString(versionSubtitle(env_.shortVersion.value_or(VEYRA_NC_VERSION_TEXT)));
}

QString SettingsView::windowTitleText() const {
  return settingsText(englishTitle(tab_).data()) + QStringLiteral(" — ") + subtitle();
}

void SettingsView::applyWindowTitle() {
  setWindowTitle(windowTitleText());
  // The title bar belongs to the top-level widget, so a view placed inside another window has to
  // pass its title on.
  if (QWidget* top = window(); top != this) top->setWindowTitle(windowTitleText());
}

void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Repeated at show time because the view may have been moved into another window since it was
  // built; title and size rule are then applied to that one.
  applyWindowTitle();
  if (QWidget* top = window(); top != this) {
    if (top->layout()) top->layout()->setSizeConstraint(QLayout::SetFixedSize);
    top->adjustSize();
  }
}

QWidget* makeSettingsWindow(SettingsEnvironment environment) {
  // Created without a parent and returned hidden, so the caller owns it and shows it. The view is
  // its child and is deleted with it.
  auto* window = new QWidget(nullptr, Qt::Window);
  window->setObjectName(QStringLiteral("settings"));
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(new SettingsView(std::move(environment), window));
  return window;
}

}  // namespace veyra::nc
