#pragma once

// Every user-visible text of engine control passes through localized() with its
// English source text. English is the only language supplied so far, so the
// lookup answers the source text.

#include <string>
#include <string_view>

namespace veyra::nc {

inline std::string localized(std::string_view source) { return std::string(source); }

}  // namespace veyra::nc
