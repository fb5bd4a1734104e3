// The application's scenes, commands, menu bar and tray icon (main actor).
#include "VeyraNC/Shell/NCApplication.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "VeyraNC/MainWindow/MainWindowView.h"
#include "VeyraNC/MainWindow/MenuBarPanel.h"
#include "VeyraNC/Shell/MainWindowClosing.h"
#include "VeyraNC/Shell/NCAppDelegate.h"
#include "VeyraNC/Shell/NCStatusHUD.h"
#include "VeyraNC/System/ScreenFit.h"
#include "VeyraNC/System/UpdateCheck.h"
#include "VeyraNC/System/WindowHelpers.h"
#include "VeyraNC/UI/CommandKeys.h"
#include "VeyraNC/UI/Palette.h"
#include "VeyraNC/UI/Symbols.h"
#include "VeyraNC/UI/Text.h"
#include "VeyraNC/UI/Typography.h"

namespace veyra::nc {

namespace {

struct SceneInfo {
  QString title;
  QSize size;
};

// A window in the task bar is a plain window; one kept out of it is a tool
// window. Qt::Tool shares Qt::Window's bit, so the type is replaced whole:
// clearing Tool alone would leave no window type at all. A new type hides the
// window, so one already of the wanted type is left alone: a hide and show
// while the window manager is still taking the window in can leave it
// unmapped for good. A window already placed keeps its content where it is
// (the new frame may differ); one never shown is left unplaced: a place taken
// from it would be the origin, with the title bar above the screen's edge.
void keepOutOfTaskBar(QWidget& window, bool out) {
  const Qt::WindowFlags flags = window.windowFlags();
  const Qt::WindowFlags wanted = (flags & ~Qt::WindowType_Mask) | (out ? Qt::Tool : Qt::Window);
  if (wanted == flags) return;
  const bool visible = window.isVisible();
  const bool placed = visible || window.testAttribute(Qt::WA_Moved);
  const QRect content = window.geometry();
  window.setWindowFlags(wanted);
  if (placed) window.setGeometry(content);
  if (visible) window.show();
}

// A window's first place: centred on the screen under the pointer, its frame
// (title bar included) inside the screen's free area. Later openings find it
// where it was left.
void centreOnScreen(QWidget& window) {
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  if (window.screen() != screen) window.setScreen(screen);
  NCScreenFitArea::fitWindow(window);
  const QSize size = window.testAttribute(Qt::WA_Resized) || window.layout() == nullptr
                         ? window.size()
                         : window.sizeHint().expandedTo(window.minimumSize());
  const QRect area = NCScreenFitArea::freeArea(*screen);
  const QMargins frameMargins = NCScreenFitArea::frameMargins(window);
  QRect frame(QPoint(), size.grownBy(frameMargins));
  frame.moveCenter(area.center());
  window.move(NCScreenFitArea::keptInside(frame, area).topLeft());
}

std::optional<SceneInfo> sceneInfo(const QString& id) {
  if (id == window_id::main) return SceneInfo{QStringLiteral("Veyra NC"), {420, 560}};
  if (id == window_id::onboarding) return SceneInfo{QStringLiteral("Set up Veyra NC"), {560, 520}};
  if (id == window_id::testLab) return SceneInfo{QStringLiteral("Test Lab"), {560, 560}};
  if (id == window_id::settings) return SceneInfo{QStringLiteral("Settings"), {520, 440}};
  return std::nullopt;
}

// A scene's content until its real view exists: its title on the window colour.
QWidget* placeholderContent(const QString& title, QWidget* parent) {
  auto* content = new QWidget(parent);
  content->setAutoFillBackground(true);
  QPalette pal = content->palette();
  pal.setColor(QPalette::Window, NCPalette::windowBackground.qcolor());
  content->setPalette(pal);
  auto* layout = new QVBoxLayout(content);
  auto* label = new NCText(title, NCTextStyles::stepTitle(), content);
  label->setAlignment(Qt::AlignCenter);
  layout->addStretch();
  layout->addWidget(label, 0, Qt::AlignHCenter);
  layout->addStretch();
  return content;
}

QIcon trayIconImage() {
  QPixmap pixmap(44, 44);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // A dark tile: trays draw icons on whatever background they have.
  painter.setPen(Qt::NoPen);
  painter.setBrush(NCPalette::toolbarBackground.qcolor());
  painter.drawRoundedRect(QRectF(0, 0, 22, 22), 5, 5);
  if (!drawLucideIcon(painter, QRectF(3, 3, 16, 16), "mic", NCPalette::text)) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(NCPalette::text.qcolor());
    painter.drawEllipse(QRectF(6, 6, 10, 10));
  }
  return QIcon(pixmap);
}

}  // namespace

NCApplication::NCApplication(Options options) : options_(std::move(options)) {
  // Not quit(): that first asks every window to close, and one that keeps
  // itself open (setup, the main window without a tray) would cancel the quit.
  if (!options_.quit) options_.quit = [] { QCoreApplication::exit(0); };
  // The first windows open already following the stored task-bar setting, so
  // applying it once launched changes none of them.
  if (!options_.trayAvailable)
    options_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  hideFromTaskBar_ = options_.settings && options_.settings->hideDockIcon() && canHideFromTaskBar();
  buildCommands();
  if (options_.controller) {
    controllerConnection_ =
        options_.controller->changed().connect([this](NCController::Field field) {
          if (field == NCController::Field::runState) refreshCommandTitles();
        });
  }
  if (options_.statusHUD)
    options_.statusHUD->setMainWindowIsKey([this] { return mainWindowIsKey(); });
}

NCApplication::~NCApplication() {
  updateCommand_.reset();
  if (options_.statusHUD) options_.statusHUD->setMainWindowIsKey({});
  for (auto& [id, window] : windows_) delete window.data();
  trayItem_.reset();
  delete trayMenu_;
}

void NCApplication::buildCommands() {
  toggle_ = new QAction(this);
  QObject::connect(toggle_, &QAction::triggered, this, [this] {
    if (options_.controller) options_.controller->toggle();
  });
  showMain_ = new QAction(QStringLiteral("Veyra NC"), this);
  showMain_->setShortcut(mainWindowKeys());
  QObject::connect(showMain_, &QAction::triggered, this, [this] { showMainWindow(); });
  testLab_ = new QAction(QStringLiteral("Test Lab…"), this);
  testLab_->setShortcut(testLabKeys());
  QObject::connect(testLab_, &QAction::triggered, this, [this] { openWindow(window_id::testLab); });
  settings_ = new QAction(QStringLiteral("Settings…"), this);
  settings_->setShortcut(settingsKeys());
  QObject::connect(settings_, &QAction::triggered, this,
                   [this] { openWindow(window_id::settings); });
  checkForUpdates_ = new QAction(QStringLiteral("Check for Updates…"), this);
  checkForUpdates_->setEnabled(false);
  updateCommand_ = std::make_unique<NCCheckForUpdatesCommand>(*checkForUpdates_, options_.updater);
  quit_ = new QAction(QStringLiteral("Quit Veyra NC"), this);
  quit_->setShortcut(quitKeys());
  QObject::connect(quit_, &QAction::triggered, this, [this] { requestQuit(); });
  refreshCommandTitles();
}

void NCApplication::refreshCommandTitles() {
  // "Stop Cancellation" while running, else "Start Cancellation".
  const bool running = options_.controller && options_.controller->runState().isRunning();
  toggle_->setText(running ? QStringLiteral("Stop Cancellation")
                           : QStringLiteral("Start Cancellation"));
}

void NCApplication::buildMenuBar(QMainWindow& window) {
  QMenuBar* bar = window.menuBar();
  // Dark like the window it belongs to, its menus too.
  const QString text = NCPalette::text.qcolor().name();
  const QString faint = NCPalette::textTertiary.qcolor().name(QColor::HexArgb);
  const QString bar_ = NCPalette::toolbarBackground.qcolor().name();
  const QString hover = NCPalette::controlPressedBackground.qcolor().name();
  bar->setStyleSheet(QStringLiteral("QMenuBar { background: %1; color: %2; }"
                                    "QMenuBar::item:selected { background: %3; }"
                                    "QMenu { background: %1; color: %2; border: 1px solid %3; }"
                                    "QMenu::item:selected { background: %3; }"
                                    "QMenu::item:disabled { color: %4; }")
                         .arg(bar_, text, hover, faint));
  QMenu* app = bar->addMenu(QStringLiteral("Veyra NC"));
  app->addAction(checkForUpdates_);
  app->addSeparator();
  app->addAction(settings_);
  app->addSeparator();
  app->addAction(quit_);
  QMenu* windowMenu = bar->addMenu(QStringLiteral("Window"));
  windowMenu->addAction(toggle_);
  windowMenu->addAction(showMain_);
  windowMenu->addAction(testLab_);
}

QWidget* NCApplication::makeWindow(const QString& id) {
  const auto info = sceneInfo(id);
  if (!info) return nullptr;
  QWidget* content = options_.makeSceneContent ? options_.makeSceneContent(id) : nullptr;
  QWidget* window = nullptr;
  if (id == window_id::main) {
    auto* main = new QMainWindow();
    buildMenuBar(*main);
    if (content) {
      content->setParent(main);
      main->setCentralWidget(content);
      // Resizability follows the content: the window takes the content's size.
      main->layout()->setSizeConstraint(QLayout::SetFixedSize);
    } else {
      main->setCentralWidget(placeholderContent(info->title, main));
      main->resize(info->size);
    }
    main->setWindowTitle(info->title);
    NCMainWindow::shared().adopt(main);
    minimiseOnCloseWithoutTray(*main, options_.trayAvailable);
    window = main;
  } else if (content) {
    window = content;
    window->setParent(nullptr, window->windowFlags() | Qt::Window);
    if (window->windowTitle().isEmpty()) window->setWindowTitle(info->title);
  } else {
    window = new QWidget();
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(placeholderContent(info->title, window));
    window->setWindowTitle(info->title);
    window->resize(info->size);
  }
  window->setObjectName(id);
  // Ctrl+Q quits from whichever window is in front.
  window->addAction(quit_);
  // Every window is dark, whatever the system's appearance.
  QPalette pal = window->palette();
  pal.setColor(QPalette::Window, NCPalette::windowBackground.qcolor());
  pal.setColor(QPalette::WindowText, NCPalette::text.qcolor());
  window->setPalette(pal);
  keepOutOfTaskBar(*window, hideFromTaskBar_);
  return window;
}

QWidget* NCApplication::openWindow(const QString& id) {
  QWidget* window = this->window(id);
  if (!window) {
    window = makeWindow(id);
    if (!window) return nullptr;
    windows_[id] = window;
    if (!windowsPlacedByCompositor()) centreOnScreen(*window);
  }
  if (window->isMinimized()) window->showNormal();
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

QWidget* NCApplication::window(const QString& id) const {
  const auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.data();
}

void NCApplication::showMainWindow() {
  const bool setUp = options_.settings && options_.settings->hasSeenOnboarding();
  NCMainWindow::shared().show(
      [this](const std::string& id) { openWindow(QString::fromStdString(id)); }, setUp);
}

bool NCApplication::mainWindowIsKey() const {
  QWidget* main = window(window_id::main);
  return main && main->isVisible() && main->isActiveWindow();
}

void NCApplication::launch() {
  const bool setUp = options_.settings && options_.settings->hasSeenOnboarding();
  openWindow(setUp ? window_id::main : window_id::onboarding);
  if (options_.trayIcon && !tray_) {
    trayMenu_ = new QMenu();
    trayMenu_->addAction(toggle_);
    trayMenu_->addAction(showMain_);
    trayMenu_->addSeparator();
    trayMenu_->addAction(quit_);
    if (options_.ncController) {
      // The mark of the controller's flags; a click opens the panel under it.
      trayItem_ = std::make_unique<NCTrayIcon>(
          options_.ncController,
          MenuBarPanel::Environment{
              [this](const std::string& id) { openWindow(QString::fromStdString(id)); },
              [this] { showMainWindow(); }, [this] { requestQuit(); }});
      tray_ = &trayItem_->icon();
    } else {
      tray_ = new QSystemTrayIcon(trayIconImage(), this);
      tray_->setToolTip(QStringLiteral("Veyra NC"));
    }
    tray_->setContextMenu(trayMenu_);
    // Without a tray host this shows nothing; the icon embeds itself when one appears.
    tray_->show();
  }
}

void NCApplication::openTrayPanel() {
  if (trayItem_ && trayItem_->panel() && !trayItem_->panel()->isVisible()) trayItem_->togglePanel();
}

QWidget* NCApplication::trayPanel() const { return trayItem_ ? trayItem_->panel() : nullptr; }

void NCApplication::requestQuit() {
  // A quit held back for a model preparation ends the process itself when it is over.
  if (quitting_) return;
  const auto quit = options_.quit;
  if (!options_.delegate) {
    quit();
    return;
  }
  quitting_ = true;
  const auto reply =
      options_.delegate->applicationShouldTerminate([self = QPointer<NCApplication>(this), quit] {
        if (self) self->quitting_ = false;
        quit();
      });
  if (reply == NCAppDelegate::TerminateReply::now) {
    quitting_ = false;
    quit();
  }
}

bool NCApplication::canHideFromTaskBar() const {
  // A Wayland client cannot keep a window out of the task bar.
  return options_.trayAvailable() && !windowsPlacedByCompositor();
}

void NCApplication::applyActivationPolicy(NCSettings::ActivationPolicy policy) {
  hideFromTaskBar_ = policy == NCSettings::ActivationPolicy::accessory && canHideFromTaskBar();
  retypeWindows();
}

void NCApplication::retypeWindows() {
  const bool withWindowManager = QGuiApplication::platformName() == QLatin1String("xcb");
  bool waiting = false;
  for (auto& [id, window] : windows_) {
    if (!window) continue;
    // A window the window manager is still taking in (shown, not yet exposed)
    // is re-typed once it is: a re-show now can leave it unmapped for good.
    // Only a window system with a window manager has that race.
    const QWindow* handle = window->windowHandle();
    if (withWindowManager && window->isVisible() && !window->isMinimized() &&
        !(handle && handle->isExposed())) {
      waiting = true;
      continue;
    }
    keepOutOfTaskBar(*window, hideFromTaskBar_);
  }
  if (waiting && !retypePending_) {
    retypePending_ = true;
    QTimer::singleShot(50, this, [this] {
      retypePending_ = false;
      retypeWindows();
    });
  }
}

}  // namespace veyra::nc
