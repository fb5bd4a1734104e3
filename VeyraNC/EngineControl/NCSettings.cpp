// The settings that survive a restart, kept in the user defaults store.
#include "VeyraNC/EngineControl/NCSettings.h"

namespace veyra::nc {

namespace pf = platform::foundation;
namespace key = settings_key;
using veyra::pipeline::PipelineVADModelVariant;

namespace {

// A stored Boolean, and nothing for any other stored type.
std::optional<bool> storedBool(const pf::UserDefaults& defaults, std::string_view k) {
  // A missing key and a value of another type both give nothing, so each caller can supply its own
  // default. Dynamics relies on this, as its default is true.
  const auto value = defaults.object(k);
  if (!value) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&*value)) return *b;
  return std::nullopt;
}

// Holds a pointer instead of the object itself so that resetShared() can destroy the instance.
// References taken from shared() before that are then no longer valid.
std::unique_ptr<NCSettings>& sharedInstance() {
  static std::unique_ptr<NCSettings> instance;
  return instance;
}

}  // namespace

// Fields are set directly and not through the setters, so loading writes nothing and emits no
// signal.
NCSettings::NCSettings(std::shared_ptr<pf::UserDefaults> defaults)
    : defaults_(defaults ? std::move(defaults) : pf::UserDefaults::standard()) {
  const auto& d = *defaults_;
  engineID_ = d.stringForKey(key::engine).value_or(std::string(kDefaultEngineID));
  vadAggressiveness_ = VADAggressivenessFromRawValue(d.stringForKey(key::vadLevel).value_or(""))
                           .value_or(VADAggressiveness::relaxed);
  // Only two texts select another model. A missing key or any other text gives silero32ms.
  const auto variant = d.stringForKey(key::vadVariant);
  if (variant == "ten-vad") {
    vadVariant_ = PipelineVADModelVariant::tenVad;
  } else if (variant == "256ms") {
    vadVariant_ = PipelineVADModelVariant::silero256ms;
  } else {
    vadVariant_ = PipelineVADModelVariant::silero32ms;
  }
  dynamicsEnabled_ = storedBool(d, key::dynamics).value_or(true);
  incomingNCEnabled_ = storedBool(d, key::incoming).value_or(false);
  inputUID_ = d.stringForKey(key::inputUID);
  speakerUID_ = d.stringForKey(key::speakerUID);
  startOnLaunch_ = storedBool(d, key::startOnLaunch).value_or(false);
  mode_ = NCModeFromRawValue(d.stringForKey(key::mode).value_or("")).value_or(NCMode::auto_);
  hasSeenOnboarding_ = d.boolForKey(key::seenOnboarding);
  hideDockIcon_ = d.boolForKey(key::hideDockIcon);
  language_ = d.stringForKey(key::language);
  // No setter touches this copy, so languageChangePending() can compare against it. Launched with
  // "de", a change to "fr" is pending, and a change back to "de" no longer is.
  launchLanguage_ = language_;
}

NCSettings& NCSettings::shared() {
  auto& instance = sharedInstance();
  // Creation takes no lock, which relies on the main actor rule.
  if (!instance) instance = std::make_unique<NCSettings>();
  return *instance;
}

void NCSettings::resetShared() { sharedInstance().reset(); }

void NCSettings::setActivationPolicyHandler(std::function<void(ActivationPolicy)> handler) {
  // Installing a handler does not call it; it first runs at the next setHideDockIcon().
  activationPolicyHandler_ = std::move(handler);
}

void NCSettings::writeText(std::string_view k, const std::optional<std::string>& value) {
  // No value removes the key, so the next launch finds it absent and not as an empty text.
  if (value) {
    defaults_->setString(k, *value);
  } else {
    defaults_->removeObject(k);
  }
}

void NCSettings::writeBool(std::string_view k, bool value) { defaults_->setBool(k, value); }

// Tells the setter whether to emit. Each setter calls this first, then writes the store from the
// field, and emits last, so a listener finds the new value in both places.
template <typename T>
bool NCSettings::store(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

void NCSettings::setLanguage(std::optional<std::string> value) {
  // The argument is moved from here, so the lines below read the field instead.
  const bool changed = store(language_, std::move(value));
  writeText(key::language, language_);
  if (language_) {
    // The system's frameworks take an application's preferred languages from this key. Removing it
    // lets the user's system-wide order apply again.
    defaults_->setStringArray(key::appleLanguages, {*language_});
  } else {
    defaults_->removeObject(key::appleLanguages);
  }
  if (changed) changed_.emit(Field::language);
}

void NCSettings::setHideDockIcon(bool value) {
  const bool changed = store(hideDockIcon_, value);
  writeBool(key::hideDockIcon, hideDockIcon_);
  // Runs on every call, even with an equal value, and before the signal. The check is needed
  // because calling an empty std::function throws.
  if (activationPolicyHandler_) {
    activationPolicyHandler_(hideDockIcon_ ? ActivationPolicy::accessory
                                           : ActivationPolicy::regular);
  }
  if (changed) changed_.emit(Field::hideDockIcon);
}

void NCSettings::setHasSeenOnboarding(bool value) {
  const bool changed = store(hasSeenOnboarding_, value);
  writeBool(key::seenOnboarding, hasSeenOnboarding_);
  if (changed) changed_.emit(Field::hasSeenOnboarding);
}

void NCSettings::setMode(NCMode value) {
  const bool changed = store(mode_, value);
  // Saved as its raw text, which the constructor turns back through NCModeFromRawValue().
  writeText(key::mode, std::string(rawValue(mode_)));
  if (changed) changed_.emit(Field::mode);
}

void NCSettings::setEngineID(std::string value) {
  const bool changed = store(engineID_, std::move(value));
  writeText(key::engine, engineID_);
  if (changed) changed_.emit(Field::engineID);
}

void NCSettings::setVADAggressiveness(VADAggressiveness value) {
  const bool changed = store(vadAggressiveness_, value);
  writeText(key::vadLevel, std::string(rawValue(vadAggressiveness_)));
  if (changed) changed_.emit(Field::vadAggressiveness);
}

void NCSettings::setVADVariant(PipelineVADModelVariant value) {
  const bool changed = store(vadVariant_, value);
  // The raw texts must stay in step with the "ten-vad" and "256ms" compared in the constructor; a
  // variant saved under another text would load as silero32ms.
  writeText(key::vadVariant, std::string(rawValue(vadVariant_)));
  if (changed) changed_.emit(Field::vadVariant);
}

void NCSettings::setDynamicsEnabled(bool value) {
  const bool changed = store(dynamicsEnabled_, value);
  // Once written, a stored false wins over the default of true at the next launch.
  writeBool(key::dynamics, dynamicsEnabled_);
  if (changed) changed_.emit(Field::dynamicsEnabled);
}

void NCSettings::setIncomingNCEnabled(bool value) {
  const bool changed = store(incomingNCEnabled_, value);
  writeBool(key::incoming, incomingNCEnabled_);
  if (changed) changed_.emit(Field::incomingNCEnabled);
}

// Passing nothing forgets the stored microphone, as its key is then removed.
void NCSettings::setInputUID(std::optional<std::string> value) {
  const bool changed = store(inputUID_, std::move(value));
  writeText(key::inputUID, inputUID_);
  if (changed) changed_.emit(Field::inputUID);
}

void NCSettings::setSpeakerUID(std::optional<std::string> value) {
  const bool changed = store(speakerUID_, std::move(value));
  writeText(key::speakerUID, speakerUID_);
  if (changed) changed_.emit(Field::speakerUID);
}

// The stored value is read back at the next creation; here it is only saved and announced, and
// nothing is started.
void NCSettings::setStartOnLaunch(bool value) {
  const bool changed = store(startOnLaunch_, value);
  writeBool(key::startOnLaunch, startOnLaunch_);
  if (changed) changed_.emit(Field::startOnLaunch);
}

}  // namespace veyra::nc
