#pragma once

// The settings that survive a restart of the application, kept in the user
// defaults store. They are read once at creation (nothing is written then);
// every assignment writes its key straight back, equal value or not, and the
// change signal fires only when the value changed. Changes made to the store
// by other means during a run are not seen. Main actor only.
//
// A store file that does not decode is set aside by the store (never
// overwritten) and the defaults below apply.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VeyraAudioPipeline/PipelineVADEnumerations.h"
#include "VeyraNC/EngineControl/EngineChoice.h"
#include "VeyraNC/Support/Signal.h"
#include "platform/foundation/UserDefaults.h"

namespace veyra::nc {

namespace settings_key {
inline constexpr std::string_view engine = "nc.engine";
inline constexpr std::string_view mode = "nc.mode";
inline constexpr std::string_view vadLevel = "nc.vad.level";
inline constexpr std::string_view vadVariant = "nc.vad.variant";
inline constexpr std::string_view dynamics = "nc.dynamics";
inline constexpr std::string_view incoming = "nc.incoming";
inline constexpr std::string_view inputUID = "nc.device.input.uid";
inline constexpr std::string_view speakerUID = "nc.device.speaker.uid";
inline constexpr std::string_view startOnLaunch = "nc.startOnLaunch";
inline constexpr std::string_view seenOnboarding = "nc.seenOnboarding";
inline constexpr std::string_view hideDockIcon = "nc.hideDockIcon";
inline constexpr std::string_view language = "nc.language";
inline constexpr std::string_view appleLanguages = "AppleLanguages";
}  // namespace settings_key

class NCSettings final {
 public:
  using PipelineVADModelVariant = veyra::pipeline::PipelineVADModelVariant;

  // The observable fields, as the change signal names them.
  enum class Field {
    language,
    hideDockIcon,
    hasSeenOnboarding,
    mode,
    engineID,
    vadAggressiveness,
    vadVariant,
    dynamicsEnabled,
    incomingNCEnabled,
    inputUID,
    speakerUID,
    startOnLaunch,
  };

  // Whether the application shows in the task bar (regular) or only in the
  // menu bar (accessory).
  enum class ActivationPolicy { regular, accessory };

  static constexpr std::string_view kDefaultEngineID = "dpdfnet2-ane";

  // Reads the settings from `defaults` (the standard store when null).
  explicit NCSettings(std::shared_ptr<platform::foundation::UserDefaults> defaults = nullptr);
  NCSettings(const NCSettings&) = delete;
  NCSettings& operator=(const NCSettings&) = delete;

  // The one instance, over the standard store, created on first use.
  static NCSettings& shared();
  // Forgets the instance so that the next shared() reads the store again (tests).
  static void resetShared();

  const std::shared_ptr<platform::foundation::UserDefaults>& defaults() const { return defaults_; }

  const std::optional<std::string>& language() const { return language_; }
  const std::optional<std::string>& launchLanguage() const { return launchLanguage_; }
  bool hideDockIcon() const { return hideDockIcon_; }
  bool hasSeenOnboarding() const { return hasSeenOnboarding_; }
  NCMode mode() const { return mode_; }
  const std::string& engineID() const { return engineID_; }
  VADAggressiveness vadAggressiveness() const { return vadAggressiveness_; }
  PipelineVADModelVariant vadVariant() const { return vadVariant_; }
  bool dynamicsEnabled() const { return dynamicsEnabled_; }
  bool incomingNCEnabled() const { return incomingNCEnabled_; }
  const std::optional<std::string>& inputUID() const { return inputUID_; }
  const std::optional<std::string>& speakerUID() const { return speakerUID_; }
  bool startOnLaunch() const { return startOnLaunch_; }

  // Also writes "AppleLanguages" (one-element list) or removes it.
  void setLanguage(std::optional<std::string> value);
  // Also applies the activation policy at once (accessory when hidden).
  void setHideDockIcon(bool value);
  void setHasSeenOnboarding(bool value);
  void setMode(NCMode value);
  void setEngineID(std::string value);
  void setVADAggressiveness(VADAggressiveness value);
  void setVADVariant(PipelineVADModelVariant value);
  void setDynamicsEnabled(bool value);
  void setIncomingNCEnabled(bool value);
  void setInputUID(std::optional<std::string> value);
  void setSpeakerUID(std::optional<std::string> value);
  void setStartOnLaunch(bool value);

  // True when `language` differs from its value at launch.
  bool languageChangePending() const { return language_ != launchLanguage_; }

  // Fires once per real change, after the store was written.
  Signal<Field>& changed() { return changed_; }

  // What applies the activation policy to the running application (the
  // application shell installs it; without one, nothing is applied).
  void setActivationPolicyHandler(std::function<void(ActivationPolicy)> handler);

 private:
  void writeText(std::string_view key, const std::optional<std::string>& value);
  void writeBool(std::string_view key, bool value);
  template <typename T>
  bool store(T& field, T value);

  std::shared_ptr<platform::foundation::UserDefaults> defaults_;
  std::optional<std::string> language_;
  std::optional<std::string> launchLanguage_;
  bool hideDockIcon_ = false;
  bool hasSeenOnboarding_ = false;
  NCMode mode_ = NCMode::auto_;
  std::string engineID_{kDefaultEngineID};
  VADAggressiveness vadAggressiveness_ = VADAggressiveness::relaxed;
  PipelineVADModelVariant vadVariant_ = PipelineVADModelVariant::silero32ms;
  bool dynamicsEnabled_ = true;
  bool incomingNCEnabled_ = false;
  std::optional<std::string> inputUID_;
  std::optional<std::string> speakerUID_;
  bool startOnLaunch_ = false;

  Signal<Field> changed_;
  std::function<void(ActivationPolicy)> activationPolicyHandler_;
};

}  // namespace veyra::nc
