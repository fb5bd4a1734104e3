// The row that shows the driver status and installs, updates or stops installing the driver.
#include "VeyraNC/Driver/NCDriverRow.h"

#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Meters.h"
#include "VeyraNC/UI/Text.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLayout>

namespace veyra::nc {
namespace {

// The function-local static builds one style on the first call, and the buttons made here share it
// through the returned pointer.
std::shared_ptr<const NCButtonStyle> secondaryStyle() {
  static const auto style = std::make_shared<const NCSecondaryButtonStyle>();
  return style;
}

}  // namespace

// The key starts with texts from the driver's current state, then follow() brings the rest of the
// row in line. detail_ has to exist before that call, because follow() uses it without a null
// check.
NCDriverRow::NCDriverRow(NCDriver& driver, bool isFirst, QWidget* parent)
    : NCRow(isFirst, {}, parent), driver_(driver) {
  key_ = new NCKey(tr("Veyra Audio driver"), statusText(driver.state()), helpText(driver.state()));
  // Failure words and notes wrap under the title, so a command in them is read whole.
  detail_ = new NCWrappedText({}, NCTextStyles::keySub(), NCWrapping{0, false, true}, key_);
  key_->layout()->addWidget(detail_);
  addWidget(key_);
  // Called directly once, since observers hear only of later changes and the row would otherwise
  // have no accessory until the first one.
  follow();
  observer_ = driver_.addObserver([this] { follow(); });
}

// The observer's lambda holds a bare `this`, so it must be gone before the row is. driver_ is a
// reference, so the driver has to outlive the row.
NCDriverRow::~NCDriverRow() { driver_.removeObserver(observer_); }

QString NCDriverRow::statusText(const NCDriver::State& state) {
  using K = NCDriver::State::Kind;
  switch (state.kind()) {
    // How it came to work and which installed driver runs are in the help.
    case K::ready: return tr("Installed and working");
    case K::missing: return missingText(state);
    case K::outdated: return tr("A newer version comes with this app");
    case K::installing:
      switch (state.step()) {
        case NCDriver::State::Step::authenticating:
          return tr("Confirm in the system's authentication dialog");
        case NCDriver::State::Step::installing: return tr("Installing the driver…");
        case NCDriver::State::Step::startingService:
          return tr("Starting the driver's host service…");
      }
      return {};
    // The driver's words are shown as they come, without passing through tr().
    case K::failed: return QString::fromStdString(state.message());
  }
  return {};
}

QString NCDriverRow::missingText(const NCDriver::State& state) {
  // "Required" only where nothing is installed: otherwise only its host is not running.
  return state.bundleInstalled() ? tr("Installed, but veyra-audio-host is not running")
                                 : tr("Required — call apps use it as the microphone");
}

QString NCDriverRow::helpText(const NCDriver::State& state) {
  QString text =
      tr("Call apps pick “Veyra Audio” as their microphone, and this driver is what provides it. "
         "The system installer asks for an administrator password.");
  // Only a ready driver's message goes into the help; a failure's message is shown in the row
  // itself by follow().
  if (state.kind() != NCDriver::State::Kind::ready) return text;
  // How its host was started, and which installed driver runs.
  if (!state.message().empty())
    text += QStringLiteral(" ") + QString::fromStdString(state.message());
  // An inUse of "version 2 in /folder" is appended as " In use: version 2 in /folder."
  if (!state.inUse().empty())
    text += QStringLiteral(" ") + tr("In use: %1.").arg(QString::fromStdString(state.inUse()));
  return text;
}

QWidget* NCDriverRow::copyCommandButton(const std::string& command) {
  auto* button = new NCButton(NCButtonLabel::ofText(tr("Copy Command")), secondaryStyle());
  // The click handler captures this copy, so it doesn't depend on the state that `command` refers
  // to, which may be replaced while the button is still shown.
  const QString text = QString::fromStdString(command);
  connect(button, &QAbstractButton::clicked, button,
          [text] { QGuiApplication::clipboard()->setText(text); });
  return button;
}

NCDriverRow::Accessory NCDriverRow::accessory(const NCDriver::State& state) {
  using K = NCDriver::State::Kind;
  switch (state.kind()) {
    case K::ready: return Accessory::status;
    // An installed driver only needs its host started: no reinstall, no password.
    case K::missing: return state.bundleInstalled() ? Accessory::start : Accessory::install;
    case K::failed:
      // A command wins over bundleInstalled: when the user has to run something in a terminal,
      // neither Install nor Start is offered.
      if (!state.command().empty()) return Accessory::copyCommand;
      return state.bundleInstalled() ? Accessory::start : Accessory::install;
    case K::outdated: return Accessory::update;
    case K::installing: return Accessory::installing;
  }
  return Accessory::status;
}

void NCDriverRow::follow() {
  const NCDriver::State& state = driver_.state();
  // True only for a failure with a message: a ready driver's note belongs in the help, and the
  // other kinds are created without a message.
  const bool wraps = state.kind() != NCDriver::State::Kind::ready && !state.message().empty();
  if (key_->sub() != nullptr) {
    // The one-line sub text and the wrapped detail_ take turns: exactly one of them is left
    // visible, so a failure isn't written twice.
    key_->sub()->setText(statusText(state));
    key_->sub()->setVisible(!wraps);
  }
  if (key_->help() != nullptr) key_->help()->setText(helpText(state));
  detail_->setText(wraps ? statusText(state) : QString());
  detail_->setVisible(wraps);
  if (accessory_ != nullptr) {
    // Its button may be the one whose click brought this change.
    accessory_->hide();
    // Deletion waits for the event loop, so a button still emitting clicked() isn't destroyed
    // under its own handler. Until then the old accessory exists beside the new one, hence the
    // hide() first.
    accessory_->deleteLater();
  }
  // Rebuilt on every change, even when the kind stays the same: going from installing to
  // authenticating also replaces the indicator and the Cancel button.
  accessory_ = new QWidget(this);
  auto* layout = new QHBoxLayout(accessory_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->setAlignment(Qt::AlignVCenter);
  shown_ = accessory(state);
  switch (shown_) {
    case Accessory::status: layout->addWidget(new NCModelStatus(tr("OK"), true)); break;
    case Accessory::install:
    case Accessory::update: {
      const QString label =
          shown_ == Accessory::install ? tr("Install…") : tr("Update") + QStringLiteral("…");
      auto* button = new NCButton(NCButtonLabel::ofText(label), secondaryStyle());
      // The returned task handle is dropped on purpose, as progress and outcome reach the row
      // through the observer.
      connect(button, &QAbstractButton::clicked, this, [this] { (void)driver_.install(); });
      layout->addWidget(button);
      break;
    }
    case Accessory::start: {
      auto* button = new NCButton(NCButtonLabel::ofText(tr("Start")), secondaryStyle());
      connect(button, &QAbstractButton::clicked, this, [this] { driver_.startInstalledHost(); });
      layout->addWidget(button);
      break;
    }
    case Accessory::copyCommand: layout->addWidget(copyCommandButton(state.command())); break;
    // Chosen by kind alone, so Cancel is also shown while the host service is starting, not just
    // while the installer runs.
    case Accessory::installing: {
      layout->addWidget(new NCActivityIndicator);
      auto* button = new NCButton(NCButtonLabel::ofText(tr("Cancel")), secondaryStyle());
      connect(button, &QAbstractButton::clicked, this, [this] { driver_.cancelInstall(); });
      layout->addWidget(button);
      break;
    }
  }
  addWidget(accessory_);
}

}  // namespace veyra::nc
