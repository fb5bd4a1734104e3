#pragma once

// The Test Lab's everyday noises, made in code: each is a few seconds of mono
// audio built as one period of a periodic signal (beds filtered in circular
// steady state, events wrapped around the end), so the clip loops without a
// click. The build encodes them into the application's resources.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace veyra::nc::testlab {

inline constexpr int kNoiseClipSampleRate = 48000;

// The names the clips are shipped under, in the Test Lab's menu order.
inline constexpr std::string_view kNoiseClipNames[] = {
    "keyboard", "baby", "dog", "cat", "office", "cafe", "airport", "train", "metro"};

// The clip's samples at 48 kHz, RMS about 0.1 and peaks below 0.9; nothing
// for a name that is not one of kNoiseClipNames. The same every time.
std::optional<std::vector<float>> synthesizeNoise(std::string_view name);

}  // namespace veyra::nc::testlab
