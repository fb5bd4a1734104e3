#include "testsupport/SampleMap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace testsupport::live {

namespace {

constexpr std::size_t kWindow = 4;  // samples whose bits find a place in the input
constexpr std::int64_t kNoLag = std::numeric_limits<std::int64_t>::min();

std::uint32_t bitsOf(float x) {
  std::uint32_t b = 0;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Whether every sample of a window sits at full scale: clipped speech has
// such flat tops at every loud peak, so their bits tell no place.
bool atFullScale(const std::uint32_t* b) {
  const auto up = bitsOf(1.0f), down = bitsOf(-1.0f);
  for (std::size_t j = 0; j < kWindow; ++j)
    if (b[j] != up && b[j] != down) return false;
  return true;
}

std::uint64_t windowHash(const std::uint32_t* b) {
  std::uint64_t h = 0;
  for (std::size_t j = 0; j < kWindow; ++j) h = (h * 0x9E3779B97F4A7C15ull) ^ b[j];
  return h;
}

double meanSquare(const std::vector<float>& x, std::size_t from, std::size_t to) {
  to = std::min(to, x.size());
  if (from >= to) return 0;
  double sum = 0;
  for (std::size_t k = from; k < to; ++k) sum += static_cast<double>(x[k]) * x[k];
  return sum / static_cast<double>(to - from);
}

// Whether a millisecond of x[from, to) is at `rms` or above.
bool anyWindowAbove(const std::vector<float>& x, std::size_t from, std::size_t to, float rms,
                    std::size_t window) {
  to = std::min(to, x.size());
  const double floor = static_cast<double>(rms) * rms;
  // Not a number counts as sound: garbage is never quiet.
  for (std::size_t at = from; at < to; at += window)
    if (!(meanSquare(x, at, std::min(at + window, to)) < floor)) return true;
  return false;
}

}  // namespace

SampleMap mapSamples(const std::vector<float>& output, const std::vector<float>& input,
                     const SampleMapOptions& o, const std::vector<std::uint8_t>& unobserved) {
  SampleMap map;
  const auto observed = [&](std::size_t n) { return n >= unobserved.size() || !unobserved[n]; };
  // What the input becomes on the way: scaled, clipped to full scale.
  std::vector<std::uint32_t> ref(input.size());
  for (std::size_t k = 0; k < input.size(); ++k)
    ref[k] = bitsOf(std::clamp(input[k] * o.gain, -1.0f, 1.0f));
  std::vector<std::uint32_t> out(output.size());
  for (std::size_t k = 0; k < output.size(); ++k) out[k] = bitsOf(output[k]);

  // Every window of the input that is not digital silence, by its bits.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> index;
  if (ref.size() >= kWindow) {
    index.reserve(ref.size());
    for (std::size_t m = 0; m + kWindow <= ref.size(); ++m) {
      bool silent = true;
      for (std::size_t j = 0; j < kWindow; ++j) silent = silent && (ref[m + j] << 1) == 0;
      if (!silent && !atFullScale(&ref[m]))
        index.emplace_back(windowHash(&ref[m]), static_cast<std::uint32_t>(m));
    }
    std::sort(index.begin(), index.end());
  }
  // Where the window at output sample n lies in the input, nearest to where the map stands.
  const auto place = [&](std::size_t n, std::int64_t lag) -> std::int64_t {
    if (n + kWindow > out.size()) return kNoLag;
    for (std::size_t j = 0; j < kWindow; ++j)
      if (!observed(n + j)) return kNoLag;
    if (atFullScale(&out[n])) return kNoLag;
    const auto h = windowHash(&out[n]);
    auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(h, std::uint32_t{0}));
    std::int64_t best = kNoLag;
    std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
    const auto expected =
        lag == kNoLag ? static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n) - lag;
    for (; it != index.end() && it->first == h; ++it) {
      const auto m = static_cast<std::int64_t>(it->second);
      if (std::memcmp(&ref[static_cast<std::size_t>(m)], &out[n],
                      kWindow * sizeof(std::uint32_t)) != 0)
        continue;
      const auto distance = std::abs(m - expected);
      if (lag != kNoLag && distance > static_cast<std::int64_t>(o.searchFrames)) continue;
      if (distance < bestDistance) {
        bestDistance = distance;
        best = static_cast<std::int64_t>(n) - m;
      }
    }
    return best;
  };

  std::vector<std::uint8_t> matched(out.size(), 0);
  std::int64_t lag = kNoLag;
  for (std::size_t n = 0; n < out.size();) {
    const auto m = lag == kNoLag ? -1 : static_cast<std::int64_t>(n) - lag;
    if (lag != kNoLag && observed(n) && m >= 0 && m < static_cast<std::int64_t>(ref.size()) &&
        out[n] == ref[static_cast<std::size_t>(m)] && (out[n] << 1) != 0) {
      matched[n] = 1;
      // Unmatched output before it (zeros, a seam, something foreign) ends the run.
      if (map.runs.back().outEnd == n)
        map.runs.back().outEnd = n + 1;
      else
        map.runs.push_back({n, n + 1, lag});
      ++n;
      continue;
    }
    if ((out[n] << 1) != 0) {
      if (const auto found = place(n, lag); found != kNoLag) {
        lag = found;
        map.runs.push_back({n, n, lag});
        continue;  // the run takes sample n in the next round
      }
    }
    ++n;
  }

  // Between runs: what the map passed over, or played again. Zeros played
  // where input was due carry none of it: input that came out as zeros in
  // place of itself is lost as surely as input passed over (a gap inserted
  // before the input, the delay stepping by its length, loses nothing).
  for (std::size_t r = 1; r < map.runs.size(); ++r) {
    const auto& a = map.runs[r - 1];
    const auto& b = map.runs[r];
    const auto aEnd = static_cast<std::int64_t>(a.outEnd) - a.lag;  // input after a
    const auto bBegin = static_cast<std::int64_t>(b.outBegin) - b.lag;
    const auto passed = a.lag - b.lag;  // net: input samples passed over
    if (bBegin < aEnd) {
      map.repeats.push_back(
          {b.outBegin, bBegin - aEnd, static_cast<std::size_t>(std::max<std::int64_t>(bBegin, 0))});
      continue;
    }
    std::int64_t zeros = 0;
    for (std::size_t n = a.outEnd; n < b.outBegin; ++n) zeros += observed(n) && (out[n] << 1) == 0;
    const auto notCarried = passed + zeros;
    if (notCarried < static_cast<std::int64_t>(o.lostFrames)) continue;
    const auto from = static_cast<std::size_t>(std::max<std::int64_t>(aEnd, 0));
    const auto to = static_cast<std::size_t>(std::max<std::int64_t>(bBegin, 0));
    const SampleMap::Step step{b.outBegin, notCarried, from, std::max(to - from, std::size_t{1})};
    const bool sound = anyWindowAbove(input, from, to, o.quietRms, o.millisecondFrames);
    if (passed < static_cast<std::int64_t>(o.lostFrames)) {
      // Zeros in place of the input: lost when it had sound; the keeper never does this.
      if (sound) map.lost.push_back(step);
      continue;
    }
    const bool quietCut = passed <= static_cast<std::int64_t>(o.quietCutFrames) &&
                          meanSquare(input, from, to) * o.gain * o.gain <
                              static_cast<double>(o.quietRms) * o.quietRms;
    (quietCut || !sound ? map.cuts : map.lost).push_back(step);
  }

  // Unmatched, observed output: foreign stretches (not silent) and zero stretches.
  const auto lagAt = [&](std::size_t n) {
    // The run before n, else the first one.
    auto it =
        std::upper_bound(map.runs.begin(), map.runs.end(), n,
                         [](std::size_t v, const SampleMap::Run& r) { return v < r.outBegin; });
    if (it != map.runs.begin()) --it;
    return it == map.runs.end() ? std::int64_t{0} : it->lag;
  };
  for (std::size_t n = 0; n < out.size();) {
    if (matched[n] || !observed(n)) {
      ++n;
      continue;
    }
    const bool zero = (out[n] << 1) == 0;
    std::size_t end = n;
    while (end < out.size() && !matched[end] && observed(end) && ((out[end] << 1) == 0) == zero)
      ++end;
    const auto length = end - n;
    const auto from = map.runs.empty() ? 0 : static_cast<std::int64_t>(n) - lagAt(n);
    if (zero && length >= o.zeroFrames && !map.runs.empty()) {
      if (from >= 0 && meanSquare(input, static_cast<std::size_t>(from),
                                  static_cast<std::size_t>(from) + length) >=
                           static_cast<double>(o.speechRms) * o.speechRms)
        map.zeros.push_back({n, length, from});
    }
    if (!zero && length > o.seamFrames &&
        anyWindowAbove(output, n, end, o.quietRms, o.millisecondFrames))
      map.foreign.push_back({n, length, from});
    n = end;
  }

  markCarried(map, input.size());
  return map;
}

void markCarried(SampleMap& map, std::size_t inputFrames) {
  map.carried.assign(inputFrames, 0);
  for (const auto& r : map.runs)
    for (std::size_t n = r.outBegin; n < r.outEnd; ++n) {
      const auto m = static_cast<std::int64_t>(n) - r.lag;
      if (m >= 0 && m < static_cast<std::int64_t>(inputFrames))
        map.carried[static_cast<std::size_t>(m)] = 1;
    }
}

}  // namespace testsupport::live
