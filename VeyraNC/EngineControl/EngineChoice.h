#pragma once

// How the engine is chosen: the modes, the voice-gate setting, the engine
// identifiers, the Auto rule with the reason it shows, the substitution of
// CPU twins on machines whose Neural Engine is slow to start, and the
// resolution of a mode into one engine identifier. Pure computation.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "VeyraNC/EngineControl/NCEnvironment.h"

namespace veyra::nc {

// Engine identifiers (compared as exact, case-sensitive texts).
namespace engine_id {
inline constexpr std::string_view dpdfnet2ANE = "dpdfnet2-ane";
inline constexpr std::string_view dfnANE = "dfn-ane";
inline constexpr std::string_view dpdfnet4ANE = "dpdfnet4-ane";
inline constexpr std::string_view dpdfnet2CPU = "dpdfnet2-cpu";
inline constexpr std::string_view dfnCPU = "dfn-cpu";
inline constexpr std::string_view dpdfnet4CPU = "dpdfnet4-cpu";
inline constexpr std::string_view dpdfnet8 = "dpdfnet8";
inline constexpr std::string_view feSmall = "fe-small";
inline constexpr std::string_view feBase = "fe-base";
inline constexpr std::string_view feTiny = "fe-tiny";
inline constexpr std::string_view rnnoise = "rnnoise";
inline constexpr std::string_view passthrough = "passthrough";
}  // namespace engine_id

// ---- NCMode ---------------------------------------------------------------

enum class NCMode { auto_, quietest, battery, off, manual };
inline constexpr std::array<NCMode, 5> kNCModeAllCases{
    NCMode::auto_, NCMode::quietest, NCMode::battery, NCMode::off, NCMode::manual};
std::string_view rawValue(NCMode mode) noexcept;  // "auto", "quietest", "battery", "off", "manual"
std::optional<NCMode> NCModeFromRawValue(std::string_view text) noexcept;
std::string title(NCMode mode);    // localised
std::string summary(NCMode mode);  // localised

// ---- VADAggressiveness ----------------------------------------------------

enum class VADAggressiveness { off, relaxed, balanced, strict };
inline constexpr std::array<VADAggressiveness, 4> kVADAggressivenessAllCases{
    VADAggressiveness::off, VADAggressiveness::relaxed, VADAggressiveness::balanced,
    VADAggressiveness::strict};
std::string_view rawValue(VADAggressiveness level) noexcept;  // the case names
std::optional<VADAggressiveness> VADAggressivenessFromRawValue(std::string_view text) noexcept;

// ---- EngineSection ----------------------------------------------------------

enum class EngineSection { ane, cpu };
inline constexpr std::array<EngineSection, 2> kEngineSectionAllCases{EngineSection::ane,
                                                                     EngineSection::cpu};
std::string_view rawValue(EngineSection section) noexcept;  // "Neural Engine", "CPU"
std::optional<EngineSection> EngineSectionFromRawValue(std::string_view text) noexcept;

// ---- the choice -------------------------------------------------------------

// An engine identifier with the (localised) reason it was chosen.
struct EngineChoice {
  std::string engineID;
  std::string reason;
  bool operator==(const EngineChoice&) const = default;
};

// Neural Engine identifier -> its CPU twin.
const std::map<std::string, std::string, std::less<>>& slowANESubstitutes();

EngineChoice autoEngineChoice(const NCEnvironment& environment);
EngineChoice substituteSlowANEChoice(std::string_view engineID, std::string_view reason,
                                     bool prefersANEFreeDefault);
// The engine a mode runs; the manual identifier is passed on as stored.
EngineChoice resolve(NCMode mode, std::string_view manualEngineID,
                     const NCEnvironment& environment);

}  // namespace veyra::nc
