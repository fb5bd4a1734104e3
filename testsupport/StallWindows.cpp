/*
 * Cuts the parts of a recording that a stall may have spoilt out of the measurements and gathers
 * the remaining seconds over several runs. stallWindows turns each stall into a window,
 * secondsOutside picks the seconds no window covers, and KeptSpeech::add appends those to its
 * totals. Positions and lengths are in samples, with kRate samples to the second.
 */
#include "testsupport/StallWindows.h"

#include <algorithm>
#include <cstdio>

namespace testsupport::live {

std::optional<std::size_t> firstPauseAfter(const Phrases& phrases, std::size_t at,
                                           std::size_t minimum) {
  for (std::size_t k = 0; k < phrases.size(); ++k) {
    const std::size_t end = phrases[k].second;
    if (end < at) continue;
    // The last phrase has no successor, so its pause counts as endless and meets any minimum.
    const std::size_t next = k + 1 < phrases.size() ? phrases[k + 1].first : SIZE_MAX;
    if (next - end >= minimum) return end;
  }
  return std::nullopt;
}

std::vector<Window> stallWindows(const std::vector<TimelineStall>& stalls, const Phrases& phrases,
                                 std::size_t end) {
  std::vector<Window> out;
  for (const auto& stall : stalls) {
    const auto pause = firstPauseAfter(phrases, stall.at + stall.length);
    // A stall at 5 s, followed by a pause from 8 s, gives the window 4 s to 10 s. The start stops
    // at 0 and the end at `end`; with no pause after the stall, the window runs to `end`.
    out.push_back(
        {stall.at > kRate ? stall.at - kRate : 0, pause ? std::min(*pause + 2 * kRate, end) : end});
  }
  return out;
}

std::vector<std::size_t> secondsOutside(const Seconds& seconds,
                                        const std::vector<Window>& windows) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < seconds.starts.size(); ++k) {
    // `starts` holds positions in the timeline, which the windows use too; the result holds
    // indices into `starts`.
    const std::size_t begin = seconds.starts[k];
    if (std::none_of(windows.begin(), windows.end(),
                     [&](const Window& w) { return w.covers(begin, begin + kRate); }))
      out.push_back(k);
  }
  return out;
}

std::string describeStalls(const std::vector<TimelineStall>& stalls) {
  std::string out = std::to_string(stalls.size()) + (stalls.size() == 1 ? " stall" : " stalls");
  for (std::size_t k = 0; k < stalls.size(); ++k) {
    char item[64];
    // The first item follows a colon and later ones a comma, as in "2 stalls: at 1.50 s for 20.0
    // ms, at 9.00 s for 16.0 ms".
    std::snprintf(item, sizeof item, "%s at %.2f s for %.1f ms", k == 0 ? ":" : ",",
                  static_cast<double>(stalls[k].at) / kRate, ms(stalls[k].length));
    out += item;
  }
  return out;
}

std::vector<std::size_t> KeptSpeech::add(const Seconds& s, const std::vector<TimelineStall>& stalls,
                                         const Phrases& phrases) {
  // The end of the last measured second bounds the windows.
  const std::size_t end = s.starts.empty() ? 0 : s.starts.back() + kRate;
  const auto kept = secondsOutside(s, stallWindows(stalls, phrases, end));
  for (const auto k : kept) {
    // The sample vectors hold the measured seconds back to back, so second k is found by its index
    // and not by starts[k]: k = 3 covers 3 * kRate up to 4 * kRate.
    const auto from = static_cast<std::ptrdiff_t>(k * kRate);
    const auto to = from + static_cast<std::ptrdiff_t>(kRate);
    recorded.insert(recorded.end(), s.recorded.begin() + from, s.recorded.begin() + to);
    clean.insert(clean.end(), s.clean.begin() + from, s.clean.begin() + to);
    played.insert(played.end(), s.played.begin() + from, s.played.begin() + to);
    // The speech mask is optional; a measurement without one adds nothing to it.
    if (!s.inSpeech.empty())
      inSpeech.insert(inSpeech.end(), s.inSpeech.begin() + from, s.inSpeech.begin() + to);
  }
  seconds += kept.size();
  // Noted even when no second was kept, so that why() can account for each run added.
  runs.push_back(std::to_string(kept.size()) + " of " + std::to_string(s.starts.size()) + " s; " +
                 describeStalls(stalls));
  return kept;
}

std::string KeptSpeech::why() const {
  std::string out = "only " + std::to_string(seconds) +
                    " s of speech outside the stalls' windows (from 1 s before each stall to 2 s "
                    "after the first pause after it), " +
                    std::to_string(kMinimumSeconds) + " needed:";
  for (std::size_t k = 0; k < runs.size(); ++k)
    out += " run " + std::to_string(k + 1) + ": " + runs[k] + (k + 1 < runs.size() ? ";" : "");
  return out;
}

}  // namespace testsupport::live
