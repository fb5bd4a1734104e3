#pragma once

// Whether the virtual device's driver is usable, and its installation. One
// instance per process, on the main actor (the executor given at
// construction); every read and write of its state happens there.

#include "VeyraNC/Driver/DriverInstallation.h"

#include "platform/concurrency/Task.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veyra::nc {

class NCDriver {
 public:
  class State {
   public:
    enum class Kind { failed, ready, missing, outdated, installing };
    static State failed(std::string message) { return State(Kind::failed, std::move(message)); }
    static State ready() { return State(Kind::ready); }
    static State missing() { return State(Kind::missing); }
    static State outdated() { return State(Kind::outdated); }
    static State installing() { return State(Kind::installing); }

    Kind kind() const noexcept { return kind_; }
    // The failure message; empty for the other states.
    const std::string& message() const noexcept { return message_; }
    bool operator==(const State&) const = default;

   private:
    explicit State(Kind kind, std::string message = {})
        : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
  };

  struct EmbeddedPackage {
    std::filesystem::path url;
    std::string version;
    // The package and manifest in the application's resource folder;
    // nothing when either is absent or the manifest is unreadable.
    static std::optional<EmbeddedPackage> fromResources(const std::filesystem::path& resources);
    bool operator==(const EmbeddedPackage&) const = default;
  };

  using InstallTask = platform::concurrency::TaskHandle<void>;

  struct Collaborators {
    std::optional<EmbeddedPackage> package;
    std::function<bool()> companionPresent;
    std::function<std::optional<std::string>()> installedVersion;
    SystemDriverPackageInstaller packageInstaller;
    std::function<platform::concurrency::Task<void>(platform::concurrency::Duration)> sleep;
  };

  // Computes the first state at once (refresh).
  NCDriver(platform::concurrency::Executor& mainActor, Collaborators collaborators);
  NCDriver(const NCDriver&) = delete;
  NCDriver& operator=(const NCDriver&) = delete;

  const State& state() const noexcept { return state_; }
  const std::optional<InstallTask>& installTask() const noexcept { return installTask_; }
  const std::optional<EmbeddedPackage>& package() const noexcept { return c_.package; }
  // Observers are called on the main actor after every real change of state
  // or installTask.
  using ObserverId = int;
  ObserverId addObserver(std::function<void()> onChange);
  void removeObserver(ObserverId id);

  // Never failed or installing.
  State computeState() const;
  // Recomputes the state unless an installation runs; a failure stays while
  // the driver is still missing.
  void refresh();
  // Starts an installation, or answers the one that runs; nothing when the
  // application carries no package.
  std::optional<InstallTask> install();
  void cancelInstall();

 private:
  platform::concurrency::Task<void> runInstallation();
  void setState(State state);
  void setInstallTask(std::optional<InstallTask> task);

  platform::concurrency::Executor& mainActor_;
  Collaborators c_;
  State state_ = State::ready();
  std::optional<InstallTask> installTask_;
  std::vector<std::pair<ObserverId, std::function<void()>>> observers_;
  ObserverId nextObserver_ = 0;
  void notify();
};

}  // namespace veyra::nc
