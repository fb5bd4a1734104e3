// Judging a live run around the machine's stalls: each stall leaves the
// delay and the output disturbed for a while (the worker or the graph lost
// its time, then the leg works the backlog off in the next pause), so the
// seconds from shortly before a stall to a little after the first pause that
// follows it are left out, and a run is judged on the seconds that remain.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/LivePath.h"

namespace testsupport::live {

using Phrases = std::vector<std::pair<std::size_t, std::size_t>>;

// Where the first pause between phrases of at least `minimum` samples
// begins at or after `at` (the end of a phrase); nothing when none follows.
std::optional<std::size_t> firstPauseAfter(const Phrases& phrases, std::size_t at,
                                           std::size_t minimum = kRate * 3 / 10);

// The stretch of a run a stall disturbs: from 1 s before it to 2 s after the
// first pause of at least 300 ms that begins after it (to `end` when no such
// pause follows).
struct Window {
  std::size_t from = 0, to = 0;
  bool covers(std::size_t begin, std::size_t end) const { return begin < to && end > from; }
};
std::vector<Window> stallWindows(const std::vector<TimelineStall>& stalls, const Phrases& phrases,
                                 std::size_t end);

// The seconds of `seconds` (by index) that no window touches.
std::vector<std::size_t> secondsOutside(const Seconds& seconds, const std::vector<Window>& windows);

// "3 stalls: at 4.20 s for 35.1 ms, ..." for a skip's message.
std::string describeStalls(const std::vector<TimelineStall>& stalls);

// The seconds with speech a test judges, gathered over its runs: those of
// each run that its stalls' windows leave alone, end to end as alignSeconds
// gives them, and which stalls cost the others. A test judges them once at
// least kMinimumSeconds are there, and skips (saying why) otherwise.
struct KeptSpeech {
  static constexpr std::size_t kMinimumSeconds = 10;
  std::vector<float> recorded, clean, played;
  std::vector<std::uint8_t> inSpeech;
  std::size_t seconds = 0;
  std::vector<std::string> runs;  // per run: what its stalls left

  // Adds the seconds of run `s` outside the windows of `stalls`; answers their indices in `s`.
  std::vector<std::size_t> add(const Seconds& s, const std::vector<TimelineStall>& stalls,
                               const Phrases& phrases);
  bool enough() const { return seconds >= kMinimumSeconds; }
  // "only 7 s of speech outside the stalls' windows (run 1: 7 of 12 s; 2 stalls: at ...)".
  std::string why() const;
};

}  // namespace testsupport::live
