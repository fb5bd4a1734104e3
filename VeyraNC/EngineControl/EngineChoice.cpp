// How the engine is chosen: modes, aggressiveness, Auto's choice and its substitutions.
#include "VeyraNC/EngineControl/EngineChoice.h"

#include "VeyraNC/EngineControl/Localized.h"

namespace veyra::nc {

namespace {
// Decides which engine a mode asks for, with a localised reason, and converts the enums to fixed
// text and back. resolve is the entry: Auto goes through autoEngineChoice and then
// substituteSlowANEChoice, while the other modes answer directly. None of this looks at which
// models are installed; installedChoice in the catalogue does that with the result. Reading text
// back searches the enum's cases through the same rawValue that writes it, so each spelling is
// kept in one place.
template <typename E, std::size_t N>
std::optional<E> fromRaw(const std::array<E, N>& all, std::string_view text) noexcept {
  for (E value : all) {
    if (rawValue(value) == text) return value;
  }
  return std::nullopt;
}
}  // namespace

// These texts are fixed and not localised, so they read back the same in any language; title gives
// the wording for display.
std::string_view rawValue(NCMode mode) noexcept {
  switch (mode) {
    case NCMode::auto_: return "auto";
    case NCMode::quietest: return "quietest";
    case NCMode::battery: return "battery";
    case NCMode::off: return "off";
    case NCMode::manual: return "manual";
  }
  // Reached only by a value that is none of the enumerators. Leaving out a default case lets
  // compilers warn when a new mode is not handled above.
  return "";
}

std::optional<NCMode> NCModeFromRawValue(std::string_view text) noexcept {
  // The match is exact, including case: "auto" gives auto_, while "Auto" gives nothing.
  return fromRaw(kNCModeAllCases, text);
}

std::string title(NCMode mode) {
  switch (mode) {
    case NCMode::auto_: return localized("Auto");
    case NCMode::quietest: return localized("Quietest");
    case NCMode::battery: return localized("Battery");
    case NCMode::off: return localized("Off");
    case NCMode::manual: return localized("Manual");
  }
  return {};
}

std::string summary(NCMode mode) {
  switch (mode) {
    case NCMode::auto_:
      return localized(
          "Picks a model from this computer's hardware, power source and how noisy your microphone "
          "actually is. The choice and the reason are shown below.");
    case NCMode::quietest:
      return localized(
          "Strongest suppression available, at the cost of CPU and battery. The first run of the "
          "largest model compiles for a few minutes.");
    case NCMode::battery:
      return localized(
          "Lightest models that still sound good. Use it when you are away from power for a long "
          "call.");
    case NCMode::off:
      return localized(
          "No processing at all — your microphone passes through untouched. Useful as the "
          "reference "
          "point when comparing.");
    case NCMode::manual:
      return localized("A specific model chosen in Settings › Models. Auto will not override it.");
  }
  return {};
}

std::string_view rawValue(VADAggressiveness level) noexcept {
  switch (level) {
    case VADAggressiveness::off: return "off";
    case VADAggressiveness::relaxed: return "relaxed";
    case VADAggressiveness::balanced: return "balanced";
    case VADAggressiveness::strict: return "strict";
  }
  return "";
}

std::optional<VADAggressiveness> VADAggressivenessFromRawValue(std::string_view text) noexcept {
  return fromRaw(kVADAggressivenessAllCases, text);
}

std::string_view rawValue(EngineSection section) noexcept {
  switch (section) {
    case EngineSection::ane: return "Neural Engine";
    case EngineSection::cpu: return "CPU";
  }
  return "";
}

std::optional<EngineSection> EngineSectionFromRawValue(std::string_view text) noexcept {
  return fromRaw(kEngineSectionAllCases, text);
}

const std::map<std::string, std::string, std::less<>>& slowANESubstitutes() {
  // Built once, on first use, and never changed, so the returned reference stays valid. The
  // transparent std::less<> lets find take a string_view without building a string.
  static const std::map<std::string, std::string, std::less<>> substitutes = {
      {std::string(engine_id::dpdfnet2ANE), std::string(engine_id::dpdfnet2CPU)},
      {std::string(engine_id::dpdfnet4ANE), std::string(engine_id::dpdfnet4CPU)},
      {std::string(engine_id::dfnANE), std::string(engine_id::dfnCPU)},
  };
  return substitutes;
}

// The tests run from most to least pressing, and the first that holds decides; moving one changes
// which engine wins when several hold.
EngineChoice autoEngineChoice(const NCEnvironment& environment) {
  auto choice = [](std::string_view id, std::string_view reason) {
    return EngineChoice{std::string(id), localized(reason)};
  };
  // Low power and heat come before everything else, so even a plugged-in machine with a Neural
  // Engine gets the lightest FastEnhancer model.
  if (environment.lowPowerMode) return choice(engine_id::feTiny, "Low Power Mode is on");
  if (environment.thermallyStressed)
    return choice(engine_id::feTiny, "this computer is running hot");
  // Has to precede the power tests, whose branches can answer a Neural Engine row. Here mains and
  // battery give the same engine.
  if (!environment.hasNeuralEngine)
    return choice(engine_id::feSmall, "lowest delay for calls on this computer");
  // Empty until there is an estimate; then neither noise test below applies and the general answer
  // for the power source is used.
  const auto& snr = environment.estimatedSNR;
  if (!environment.onBattery) {
    // Noise changes only the reason here, not the engine. An estimate of exactly 0 still counts as
    // very noisy.
    if (snr && *snr <= 0.0f)
      return choice(engine_id::dpdfnet2ANE, "plugged in, and it is very noisy");
    return choice(engine_id::dpdfnet2ANE, "plugged in, balanced choice");
  }
  // The bound is exclusive: an estimate of 12 gives FE Base, while exactly 10 stays with DPDFNet2
  // on the Neural Engine.
  if (snr && *snr > 10.0f)
    return choice(engine_id::feBase, "on battery, and it is quiet around you");
  return choice(engine_id::dpdfnet2ANE, "on battery, Neural Engine keeps it cheap");
}

EngineChoice substituteSlowANEChoice(std::string_view engineID, std::string_view reason,
                                     bool prefersANEFreeDefault) {
  if (prefersANEFreeDefault) {
    const auto& substitutes = slowANESubstitutes();
    if (const auto it = substitutes.find(engineID); it != substitutes.end()) {
      // The incoming reason is dropped, because it explained the Neural Engine row and could
      // contradict the CPU row, as "Neural Engine keeps it cheap" would.
      return {it->second, localized("the Neural Engine is slow to start on this computer")};
    }
  }
  // An engine without a substitute, such as FE Tiny, passes through unchanged. The reason is
  // already localised by the caller and is not localised again.
  return {std::string(engineID), std::string(reason)};
}

EngineChoice resolve(NCMode mode, std::string_view manualEngineID,
                     const NCEnvironment& environment) {
  switch (mode) {
    case NCMode::auto_: {
      // Only Auto gives way to prefersANEFreeDefault; a Neural Engine row chosen by hand is kept.
      const auto choice = autoEngineChoice(environment);
      return substituteSlowANEChoice(choice.engineID, choice.reason,
                                     environment.prefersANEFreeDefault);
    }
    case NCMode::quietest:
      return {std::string(engine_id::dpdfnet8), localized("strongest model, ignores power cost")};
    case NCMode::battery:
      if (environment.lowPowerMode || environment.thermallyStressed) {
        return {std::string(engine_id::feTiny), localized("Low Power Mode — lightest model")};
      }
      return {std::string(engine_id::feBase), localized("light model to spare the battery")};
    case NCMode::off: return {std::string(engine_id::passthrough), localized("no processing")};
    // The identifier is passed on unchecked, even if empty or unknown; installedChoice turns one
    // that no installed row has into Auto's choice.
    case NCMode::manual: return {std::string(manualEngineID), localized("chosen manually")};
  }
  // A value outside the enumerators is treated like a manual choice.
  return {std::string(manualEngineID), localized("chosen manually")};
}

}  // namespace veyra::nc
