// Whether the virtual device's driver is usable, and its installation.
#include "VeyraNC/Driver/NCDriver.h"

#include "VeyraNC/Driver/DriverPackage.h"

#include "platform/foundation/Log.h"

namespace veyra::nc {
namespace fs = std::filesystem;
namespace cc = platform::concurrency;

namespace {
const platform::foundation::Logger& driverLog() {
  static const platform::foundation::Logger log("app.zelk.veyra.nc", "driver");
  return log;
}
}  // namespace

std::optional<NCDriver::EmbeddedPackage> NCDriver::EmbeddedPackage::fromResources(
    const fs::path& resources) {
  const auto manifest = EmbeddedDriverManifest::load(resources, false);
  if (!manifest) return std::nullopt;
  const fs::path package = resources / kDriverPackageFileName;
  std::error_code error;
  if (!fs::is_regular_file(package, error)) return std::nullopt;
  return EmbeddedPackage{package, manifest->version};
}

NCDriver::NCDriver(cc::Executor& mainActor, Collaborators collaborators)
    : mainActor_(mainActor), c_(std::move(collaborators)) {
  refresh();
}

NCDriver::State NCDriver::computeState() const {
  if (!c_.companionPresent()) return State::missing();
  if (c_.package) {
    if (const auto installed = c_.installedVersion();
        installed && DriverVersionComparator::compare(*installed, c_.package->version) < 0) {
      return State::outdated();
    }
  }
  return State::ready();
}

void NCDriver::refresh() {
  if (installTask_) return;
  State computed = computeState();
  if (state_.kind() == State::Kind::failed && computed.kind() == State::Kind::missing) return;
  setState(std::move(computed));
}

std::optional<NCDriver::InstallTask> NCDriver::install() {
  if (installTask_) return installTask_;
  if (!c_.package) {
    driverLog().error("install: the bundle carries no driver pkg");
    setState(
        State::failed("This copy of Veyra NC has no driver to install. Download Veyra NC again."));
    return std::nullopt;
  }
  setState(State::installing());
  setInstallTask(cc::spawn(mainActor_, runInstallation()));
  return installTask_;
}

void NCDriver::cancelInstall() {
  if (installTask_) installTask_->cancel();
}

cc::Task<void> NCDriver::runInstallation() {
  auto installing = c_.packageInstaller.install(c_.package->url, c_.package->version, std::nullopt);
  const DriverInstallResult result = co_await std::move(installing);
  if (cc::Executor::current() != &mainActor_) co_await cc::switchTo(mainActor_);

  if (result.succeeded) {
    // Wait for the audio server to publish the new driver: at most 20 pauses.
    for (int pause = 0; pause < 20 && !c_.companionPresent(); ++pause) {
      try {
        auto sleeping = c_.sleep(std::chrono::milliseconds(500));
        co_await std::move(sleeping);
      } catch (...) {
        // A cancelled pause still counts as one.
      }
      if (cc::Executor::current() != &mainActor_) co_await cc::switchTo(mainActor_);
    }
  } else {
    driverLog().errorf("install: %s", result.message.value_or("").c_str());
  }
  const cc::CancellationToken token = co_await cc::currentCancellationToken();
  setInstallTask(std::nullopt);
  State computed = computeState();
  if (!result.succeeded && !token.isCancelled() && computed.kind() == State::Kind::missing) {
    computed = State::failed(
        "The driver was not installed. Finish the system installer, or run it again.");
  }
  setState(std::move(computed));
}

NCDriver::ObserverId NCDriver::addObserver(std::function<void()> onChange) {
  observers_.emplace_back(++nextObserver_, std::move(onChange));
  return nextObserver_;
}

void NCDriver::removeObserver(ObserverId id) {
  std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

void NCDriver::notify() {
  const auto observers = observers_;  // an observer may remove itself
  for (const auto& [id, onChange] : observers) onChange();
}

void NCDriver::setState(State state) {
  if (state == state_) return;
  state_ = std::move(state);
  notify();
}

void NCDriver::setInstallTask(std::optional<InstallTask> task) {
  const bool changed = task.has_value() != installTask_.has_value() || task.has_value();
  installTask_ = std::move(task);
  if (changed) notify();
}

}  // namespace veyra::nc
