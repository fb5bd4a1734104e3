#include "testsupport/WindowMap.h"

#include <algorithm>
#include <tuple>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

namespace testsupport::live {

namespace {

class Correlator {
 public:
  Correlator(const std::vector<float>& out, const std::vector<float>& in, std::size_t window)
      : out_(out), in_(in), w_(window), energy_(in.size() + 1, 0.0) {
    for (std::size_t k = 0; k < in.size(); ++k) {
      const double x = std::isfinite(in[k]) ? in[k] : 0.0;
      energy_[k + 1] = energy_[k] + x * x;
    }
  }

  // The input window at `m` exists.
  bool inside(std::int64_t m) const {
    return m >= 0 && static_cast<std::size_t>(m) + w_ <= in_.size();
  }
  double inputMeanSquare(std::int64_t m) const {
    if (!inside(m)) return 0;
    const auto k = static_cast<std::size_t>(m);
    return (energy_[k + w_] - energy_[k]) / static_cast<double>(w_);
  }

  // Output window at `at`: its energy, or nothing when it holds a sample that
  // is not a number (garbage correlates with nothing).
  double outputEnergy(std::size_t at) const {
    double e = 0;
    for (std::size_t j = 0; j < w_; ++j) {
      const float x = out_[at + j];
      if (!std::isfinite(x)) return -1;
      e += static_cast<double>(x) * x;
    }
    return e;
  }

  // Normalised correlation of output[at, at + w) with input[at - lag, ...).
  float correlation(std::size_t at, std::int64_t lag, double outEnergy) const {
    const auto m = static_cast<std::int64_t>(at) - lag;
    if (!(outEnergy > 0) || !inside(m)) return 0.0f;
    const auto k = static_cast<std::size_t>(m);
    const double inEnergy = energy_[k + w_] - energy_[k];
    if (!(inEnergy > 0)) return 0.0f;
    // Eight partial sums: the loop vectorises, and the order is fixed.
    float part[8] = {};
    const float* o = out_.data() + at;
    const float* i = in_.data() + k;
    std::size_t j = 0;
    for (; j + 8 <= w_; j += 8)
      for (std::size_t p = 0; p < 8; ++p) part[p] += o[j + p] * i[j + p];
    double dot = 0;
    for (float p : part) dot += p;
    for (; j < w_; ++j) dot += static_cast<double>(o[j]) * i[j];
    return static_cast<float>(dot / std::sqrt(outEnergy * inEnergy));
  }

  // Normalised correlation of output[at, at + n) with input[at - lag, ...).
  float partCorrelation(std::size_t at, std::size_t n, std::int64_t lag) const {
    const auto m = static_cast<std::int64_t>(at) - lag;
    if (m < 0 || static_cast<std::size_t>(m) + n > in_.size() || at + n > out_.size()) return 0.0f;
    double dot = 0, oo = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const double o = out_[at + j], i = in_[static_cast<std::size_t>(m) + j];
      if (!std::isfinite(o)) return 0.0f;
      dot += o * i;
      oo += o * o;
    }
    const auto k = static_cast<std::size_t>(m);
    const double ii = energy_[k + n] - energy_[k];
    return oo > 0 && ii > 0 ? static_cast<float>(dot / std::sqrt(oo * ii)) : 0.0f;
  }

  // The best lag in [from, to] for the window at `at`, and its correlation.
  std::pair<std::int64_t, float> best(std::size_t at, std::int64_t from, std::int64_t to) const {
    const double e = outputEnergy(at);
    std::pair<std::int64_t, float> found{from, -1.0f};
    if (!(e > 0)) return found;
    for (std::int64_t lag = from; lag <= to; ++lag)
      if (const float c = correlation(at, lag, e); c > found.second) found = {lag, c};
    return found;
  }

  // How well the windows from `at` on fit at `lag`: the sum of four windows'
  // correlations (those past the output's end add nothing).
  double blockFit(std::size_t at, std::int64_t lag) const {
    double sum = 0;
    for (std::size_t b = 0; b < 4 && at + (b + 1) * w_ <= out_.size(); ++b) {
      const auto a = at + b * w_;
      sum += correlation(a, lag, outputEnergy(a));
    }
    return sum;
  }

  // The lag in [from, to] at which a block of `windows` windows from `at`
  // correlates best as a whole (the first finding of the delay).
  std::int64_t bestForBlock(std::size_t at, std::size_t windows, std::int64_t from,
                            std::int64_t to) const {
    std::int64_t bestLag = from;
    double bestScore = -1;
    for (std::int64_t lag = from; lag <= to; ++lag) {
      double score = 0;
      for (std::size_t b = 0; b < windows; ++b) {
        const auto a = at + b * w_;
        if (a + w_ > out_.size()) break;
        const double e = outputEnergy(a);
        score += e > 0 ? correlation(a, lag, e) * std::sqrt(e) : 0.0;
      }
      if (score > bestScore) {
        bestScore = score;
        bestLag = lag;
      }
    }
    return bestLag;
  }

 private:
  const std::vector<float>& out_;
  const std::vector<float>& in_;
  const std::size_t w_;
  std::vector<double> energy_;  // prefix sums of the input's squares
};

}  // namespace

float WindowMap::correlationAtInput(std::int64_t m) const {
  float found = -1.0f;
  std::int64_t nearest = std::numeric_limits<std::int64_t>::max();
  const auto half = static_cast<std::int64_t>(windowFrames / 2);
  for (const auto& w : judged) {
    const auto d = std::abs(static_cast<std::int64_t>(w.at) - w.lag - m);
    if (d <= half && d < nearest) {
      nearest = d;
      found = w.correlation;
    }
  }
  return found;
}

// How well each part of a keeper's cut seam fits.
constexpr float kSeamFit = 0.9f;

WindowMap mapWindows(const std::vector<float>& output, const std::vector<float>& input,
                     const WindowMapOptions& o, const std::vector<std::uint8_t>& unobserved) {
  WindowMap result;
  auto& map = result.map;
  const std::size_t w = std::max<std::size_t>(o.windowFrames, 8);
  result.windowFrames = w;
  result.fit = o.fit;
  if (output.size() < w || input.size() < w) return result;
  const Correlator c(output, input, w);
  const double speech = static_cast<double>(o.speechRms) * o.speechRms;
  const double held =
      o.heldDownBelow > 0 ? static_cast<double>(o.heldDownBelow) * o.heldDownBelow : 0.0;
  const auto search = static_cast<std::int64_t>(o.searchFrames);
  const auto track = static_cast<std::int64_t>(o.trackFrames);
  const auto stepFrames = static_cast<std::int64_t>(o.quantum * 7 / 8);
  const auto near = static_cast<std::int64_t>(o.quantum / 4);
  const auto keeperReach = static_cast<std::int64_t>(4 * o.cutFrames);
  const auto quantum = static_cast<std::int64_t>(std::max<std::size_t>(o.quantum, 1));
  const std::size_t blockWindows = 8;
  const auto observed = [&](std::size_t from, std::size_t to) {
    for (std::size_t n = from; n < std::min(to, unobserved.size()); ++n)
      if (unobserved[n]) return false;
    return true;
  };
  const auto zerosIn = [&](std::size_t at) {
    std::size_t n = 0;
    for (std::size_t j = 0; j < w; ++j) n += output[at + j] == 0.0f;
    return n;
  };

  // The delay, first: where the first loud stretch of output fits best (a
  // fourth of the loudest block's energy; what comes later may have stepped).
  std::vector<double> blocks;
  for (std::size_t at = 0; at + w <= output.size(); at += w) {
    double e = 0;
    for (std::size_t b = 0; b < blockWindows && at + (b + 1) * w <= output.size(); ++b)
      e += std::max(c.outputEnergy(at + b * w), 0.0);
    blocks.push_back(e);
  }
  const double most = blocks.empty() ? 0 : *std::max_element(blocks.begin(), blocks.end());
  if (!(most > 0)) return result;
  const auto first = static_cast<std::size_t>(
      std::find_if(blocks.begin(), blocks.end(), [&](double e) { return e * 4 >= most; }) -
      blocks.begin());
  const std::size_t loudest = first * w;
  const auto wide = [&](std::size_t at) {
    return c.bestForBlock(at, blockWindows, 0,
                          std::min<std::int64_t>(search, static_cast<std::int64_t>(at)));
  };
  std::int64_t lag = wide(loudest);

  struct Fit {
    std::size_t judged = 0;  // index in result.judged
    std::int64_t lag = 0;
  };
  std::optional<Fit> last;
  bool neighbours = false;              // every window since the last fit judged, none in a pause
  std::vector<std::size_t> foundAgain;  // where a delay was taken up with no step counted
  std::vector<std::size_t> poor;        // judged windows since the last fit that fit nowhere
  std::size_t patience = o.lostTrackWindows;
  const auto garbled = [&](const std::vector<std::size_t>& windows) {
    // Neighbouring poor windows make one stretch.
    for (std::size_t k = 0; k < windows.size(); ++k) {
      const auto& begin = result.judged[windows[k]];
      std::size_t length = w;
      while (k + 1 < windows.size() && result.judged[windows[k + 1]].at == begin.at + length) {
        length += w;
        ++k;
      }
      map.foreign.push_back({begin.at, length, static_cast<std::int64_t>(begin.at) - begin.lag});
    }
  };

  // Whether the window at `at` holds one of the keeper's cuts with the
  // delay `before` it: it splits into a part that plays on at that delay and
  // one at most `cutFrames` further on, each fitting well.
  const auto cutSeam = [&](std::size_t at, std::int64_t before) {
    const auto cut = static_cast<std::int64_t>(o.cutFrames);
    for (std::size_t split = w / 4; cut > 0 && split <= 3 * w / 4; split += w / 8) {
      if (c.partCorrelation(at, split, before) < kSeamFit) continue;
      for (std::int64_t after = before - cut; after < before; ++after)
        if (c.partCorrelation(at + split, w - split, after) >= kSeamFit) return true;
    }
    return false;
  };

  for (std::size_t at = 0; at + w <= output.size(); at += w) {
    const bool inSpeech = c.inputMeanSquare(static_cast<std::int64_t>(at) - lag) >= speech;
    // A pause, or what a recorder missed: not judged, and no neighbour of
    // what comes after. A window mostly of exact zeros (a zero stretch, told
    // apart) is not judged either; a delay step across it counts.
    if (!inSpeech || !observed(at, at + w)) {
      neighbours = false;
      continue;
    }
    if (zerosIn(at) * 4 >= w) continue;
    const double e = c.outputEnergy(at);
    if (e >= 0 &&
        e < held * c.inputMeanSquare(static_cast<std::int64_t>(at) - lag) * static_cast<double>(w))
      continue;
    float r = c.correlation(at, lag, e);
    std::int64_t newLag = lag;
    // A window one of the keeper's cuts lies in may fit neither delay as a
    // whole, and the next one still the delay before it (a voice fits a few
    // samples off): it is that cut's seam. (A new delay is confirmed by a
    // next window that holds such a cut, too.) Looked at before any delay
    // further off: in a voice, a window that is a cut's seam may fit a pitch
    // period away better than either side of the cut, and the voice's next
    // window fits there nearly as well as at the delay.
    if (r < o.fit && last && neighbours && result.judged[last->judged].at + w == at &&
        cutSeam(at, lag))
      r = kSeamFit;
    if (r < o.fit) {
      // Near the delay first: the keeper's cuts move it a few samples a hop,
      // and in a voice a pitch period away fits nearly as well, which is no
      // step. What fits best further off (a gap played before the input, or
      // a quantum passed over) is taken instead only where it fits clearly
      // better over the next few windows: a pitch period away from the true
      // delay fits one window, not the voice's changes after it.
      auto [l, best] = c.best(at, lag - near, lag + near);
      const auto [far, farBest] = c.best(at, lag - track, lag + track);
      if (best < o.fit ||
          (far != l && farBest >= o.fit && c.blockFit(at, far) > c.blockFit(at, l) + 0.05)) {
        l = far;
        best = farBest;
      }
      // A new delay holds only when the next window, if in speech, fits
      // there too; but within the keeper's reach (its cuts of two hops), which
      // it may cut again within the next window: its cuts are no step,
      // whatever the next window holds. (A window where speech begins after a
      // gap, half a converter's ringing, may fit well enough a few hundred
      // samples off.) A next window whose input at the new delay is a pause
      // confirms it only if the output is quiet there too: in the decay of a
      // word, where a denoiser's output departs from its input, one window
      // may fit far off at a delay whose next input happens to be a pause.
      const auto next = at + w;
      const bool quietThere = c.inputMeanSquare(static_cast<std::int64_t>(next) - l) < speech &&
                              c.outputEnergy(next) >= 0 &&
                              c.outputEnergy(next) < speech * static_cast<double>(w);
      const bool confirmed = std::abs(l - lag) <= keeperReach || next + w > output.size() ||
                             quietThere || c.correlation(next, l, c.outputEnergy(next)) >= o.fit ||
                             cutSeam(next, l);
      if (best >= o.fit && confirmed) {
        newLag = l;
        r = best;
      }
    }
    result.judged.push_back({at, newLag, r});
    const auto index = result.judged.size() - 1;
    if (r < o.fit) {
      poor.push_back(index);
      if (poor.size() >= patience) {
        // Lost track: the delay moved further than a window is looked for.
        const auto again = wide(at);
        const auto e2 = c.outputEnergy(at);
        if (c.correlation(at, again, e2) >= o.fit) {
          lag = again;
          patience = o.lostTrackWindows;
          foundAgain.push_back(at + w);
        } else {
          patience *= 2;
        }
        garbled(poor);
        poor.clear();
        neighbours = false;
      }
      continue;
    }
    // The window fits. What lies between it and the last fit? Zeros played
    // there in place of input carry none of it: they count as passed over
    // (a gap inserted before the input steps the delay by its own length).
    std::int64_t zeroed = 0;
    if (last && neighbours)
      for (auto n = result.judged[last->judged].at + w; n < at; ++n) zeroed += output[n] == 0.0f;
    // A new delay taken up without a step counted (across a pause, a miss or
    // windows that fit nowhere) may be a held vowel's alias of the true one.
    if (last && newLag != last->lag && !(neighbours && poor.size() <= 2)) foundAgain.push_back(at);
    if (last && neighbours && (newLag != last->lag || zeroed > 0) && poor.size() <= 2) {
      const auto d = last->lag - newLag + zeroed;  // input passed over (back: negative)
      const auto& before = result.judged[last->judged];
      const auto inputAfter = static_cast<std::int64_t>(before.at + w) - before.lag;
      const auto stepAt = poor.empty() ? at : result.judged[poor.front()].at;
      // The input passed over lies between the two fitting windows' input;
      // where in it, the windows between them do not tell.
      const auto inputBefore = static_cast<std::int64_t>(at) - newLag;
      const auto from = std::max<std::int64_t>(inputAfter, 0);
      if (d >= stepFrames)
        map.lost.push_back({stepAt, d, static_cast<std::size_t>(from),
                            static_cast<std::size_t>(std::max(inputBefore - from, d))});
      else if (-d >= stepFrames)
        map.repeats.push_back({stepAt, d,
                               static_cast<std::size_t>(std::max<std::int64_t>(
                                   static_cast<std::int64_t>(at) - newLag, 0))});
      // The windows the step itself garbled are its seam.
    } else if (!(last && !neighbours && newLag > last->lag && poor.size() <= 2)) {
      // Across a pause the delay may step too: where it grew (a gap or a
      // stretch played before input that came late; a gap in speech is a
      // zero stretch), the window or two where the output goes over to the
      // later delay are that step's seam. Where it shrank, input may have
      // been passed over at the start of speech, and what fits nowhere is
      // garbled.
      garbled(poor);
    }
    poor.clear();
    patience = o.lostTrackWindows;
    lag = newLag;
    last = Fit{index, lag};
    neighbours = true;
    map.runs.push_back({at, at + w, lag});
  }
  garbled(poor);

  // Exact zeros in speech, at the delay of the window before them.
  const auto lagAt = [&](std::size_t n) {
    const auto& j = result.judged;
    if (j.empty()) return lag;
    auto it = std::upper_bound(j.begin(), j.end(), n,
                               [](std::size_t v, const WindowMap::Window& x) { return v < x.at; });
    return it == j.begin() ? j.front().lag : std::prev(it)->lag;
  };
  for (std::size_t n = 0; n < output.size();) {
    if (output[n] != 0.0f) {
      ++n;
      continue;
    }
    std::size_t end = n;
    while (end < output.size() && output[end] == 0.0f) ++end;
    const auto length = end - n;
    const auto from = length >= o.zeroFrames ? static_cast<std::int64_t>(n) - lagAt(n) : -1;
    if (from >= 0 && observed(n, end) && static_cast<std::size_t>(from) < input.size()) {
      double sum = 0;
      const auto to = std::min(input.size(), static_cast<std::size_t>(from) + length);
      for (auto k = static_cast<std::size_t>(from); k < to; ++k)
        sum += static_cast<double>(input[k]) * input[k];
      if (sum / static_cast<double>(to - static_cast<std::size_t>(from)) >= speech)
        map.zeros.push_back({n, length, from});
    }
    n = end;
  }

  // A step one way and, within ten windows, one back by about as much (an
  // eighth either way), where every window between them fits the delay
  // before them too (within the keeper's reach), is a voice fitting a few
  // pitch periods away while the keeper cuts a few samples a hop: it held
  // its delay, and neither step counts. (Input really played again or passed
  // over does not fit the delay it left.)
  const auto lagBefore = [&](std::size_t n) {
    const auto& j = result.judged;
    auto it = std::lower_bound(j.begin(), j.end(), n,
                               [](const WindowMap::Window& x, std::size_t v) { return x.at < v; });
    while (it != j.begin()) {
      --it;
      if (it->correlation >= o.fit) return std::optional<std::int64_t>(it->lag);
    }
    return std::optional<std::int64_t>();
  };
  const auto heldItsDelay = [&](std::size_t from, std::size_t to) {
    const auto before = lagBefore(from);
    if (!before) return false;
    for (const auto& j : result.judged) {
      if (j.at < from || j.at >= to) continue;
      const double e = c.outputEnergy(j.at);
      bool fits = false;
      for (auto d = *before - keeperReach; d <= *before + keeperReach && !fits; ++d)
        fits = c.correlation(j.at, d, e) >= o.fit;
      if (!fits) return false;
    }
    return true;
  };
  std::vector<std::uint8_t> aliasLost(map.lost.size(), 0), aliasRepeat(map.repeats.size(), 0);
  for (std::size_t i = 0; i < map.lost.size(); ++i)
    for (std::size_t k = 0; k < map.repeats.size(); ++k) {
      const auto& a = map.lost[i];
      const auto& b = map.repeats[k];
      const auto from = std::min(a.at, b.at), to = std::max(a.at, b.at);
      const auto size = std::max(a.frames, -b.frames);
      if (aliasLost[i] || aliasRepeat[k] || to - from > 10 * w ||
          std::abs(a.frames + b.frames) * 8 > size || !heldItsDelay(from, to))
        continue;
      aliasLost[i] = aliasRepeat[k] = 1;
    }
  // A step one way and, within ten windows, one the other way, that come to
  // whole quanta passed over (or played again), where every window between
  // them fits whole quanta on that way from the delay before them: the graph
  // moved the delay by whole quanta, and a held vowel fitted some pitch
  // periods off in between. One step of what they come to. (Input really
  // played again and passed over fits a delay that steps of whole quanta one
  // way never reach.)
  const auto wholeQuanta = [&](std::int64_t frames) {
    const auto q = (std::abs(frames) + quantum / 2) / quantum;
    return q > 0 && std::abs(std::abs(frames) - q * quantum) <= keeperReach ? q : 0;
  };
  const auto onWholeSteps = [&](std::size_t from, std::size_t to, std::int64_t quanta,
                                std::int64_t way) {
    const auto before = lagBefore(from);
    if (!before) return false;
    for (const auto& j : result.judged) {
      if (j.at <= from || j.at >= to) continue;
      const double e = c.outputEnergy(j.at);
      bool fits = false;
      for (std::int64_t q = 0; q <= quanta && !fits; ++q) {
        const auto around = *before - way * q * quantum;
        for (auto d = around - keeperReach; d <= around + keeperReach && !fits; ++d)
          fits = c.correlation(j.at, d, e) >= o.fit;
      }
      if (!fits) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < map.lost.size(); ++i)
    for (std::size_t k = 0; k < map.repeats.size(); ++k) {
      auto& a = map.lost[i];
      auto& b = map.repeats[k];
      const auto from = std::min(a.at, b.at), to = std::max(a.at, b.at);
      if (aliasLost[i] || aliasRepeat[k] || to - from > 10 * w) continue;
      const auto net = a.frames + b.frames;
      const auto quanta = wholeQuanta(net);
      if (quanta == 0 || !onWholeSteps(from, to, quanta, net > 0 ? 1 : -1)) continue;
      if (net > 0) {
        a.frames = net;
        a.span = std::max<std::size_t>(a.span, static_cast<std::size_t>(net));
        aliasRepeat[k] = 1;
      } else {
        b.frames = net;
        aliasLost[i] = 1;
      }
    }
  // Cycles the recorder missed move everything it records by whole quanta
  // at once, and a step across them is no one's doing. In a held vowel the
  // delay before the miss may still fit a window or two after it, some pitch
  // periods off, and so may any delay taken up with no step counted (after
  // a pause, or where the map lost track): a step back of whole quanta (give
  // or take a few pitch periods) within ten windows after a miss or such a
  // delay, where every window between them and the step fits the delay
  // after the step too, is no step.
  const auto fitsNear = [&](std::size_t at, std::int64_t lagThere) {
    const double e = c.outputEnergy(at);
    for (auto d = lagThere - keeperReach; d <= lagThere + keeperReach; ++d)
      if (c.correlation(at, d, e) >= o.fit) return true;
    return false;
  };
  for (std::size_t k = 0; k < map.repeats.size(); ++k) {
    const auto& b = map.repeats[k];
    if (aliasRepeat[k]) continue;
    const auto quanta = (-b.frames + quantum / 2) / quantum;
    if (quanta == 0 || std::abs(-b.frames - quanta * quantum) > near) continue;
    std::optional<std::size_t> broke;
    for (auto n = std::min(b.at, unobserved.size()); n > 0 && n + 10 * w > b.at; --n)
      if (unobserved[n - 1]) {
        broke = n;
        break;
      }
    const auto found = std::upper_bound(foundAgain.begin(), foundAgain.end(), b.at);
    if (found != foundAgain.begin() && *std::prev(found) + 10 * w > b.at)
      broke = std::max(broke.value_or(0), *std::prev(found));
    if (!broke) continue;
    // The first window that fits after the step: the delay it stepped to.
    auto after =
        std::lower_bound(result.judged.begin(), result.judged.end(), b.at,
                         [](const WindowMap::Window& x, std::size_t v) { return x.at < v; });
    while (after != result.judged.end() && after->correlation < o.fit) ++after;
    if (after == result.judged.end()) continue;
    bool noStep = true;
    for (auto j = result.judged.begin(); j != after && noStep; ++j)
      if (j->at >= *broke) noStep = fitsNear(j->at, after->lag);
    if (noStep) aliasRepeat[k] = 1;
  }
  // A step back held by one window only: a pause follows it, and speech
  // after the pause (within ten windows) fits the delay before the step
  // before any window fits the one after it again.
  // What fitted there was a quiet window's chance likeness (the decay of a
  // word, where a denoiser's output departs from its input), not input
  // played again: that would hold its delay after the pause too.
  for (std::size_t k = 0; k < map.repeats.size(); ++k) {
    const auto& b = map.repeats[k];
    if (aliasRepeat[k]) continue;
    auto after =
        std::lower_bound(result.judged.begin(), result.judged.end(), b.at,
                         [](const WindowMap::Window& x, std::size_t v) { return x.at < v; });
    while (after != result.judged.end() && after->correlation < o.fit) ++after;
    if (after == result.judged.end() || std::next(after) == result.judged.end() ||
        std::next(after)->at == after->at + w)
      continue;
    const auto before = after->lag + b.frames;
    for (auto j = std::next(after); j != result.judged.end() && j->at <= after->at + 10 * w; ++j) {
      if (fitsNear(j->at, after->lag)) break;
      if (fitsNear(j->at, before)) {
        aliasRepeat[k] = 1;
        break;
      }
    }
  }
  const auto keep = [](std::vector<SampleMap::Step>& steps, const std::vector<std::uint8_t>& drop) {
    std::size_t out = 0;
    for (std::size_t k = 0; k < steps.size(); ++k)
      if (!drop[k]) steps[out++] = steps[k];
    steps.resize(out);
  };
  keep(map.lost, aliasLost);
  keep(map.repeats, aliasRepeat);

  markCarried(map, input.size());
  return result;
}

void excuseStepsTheEngineMade(WindowMap& map, const std::vector<float>& output,
                              const std::vector<const std::vector<float>*>& references,
                              const WindowMapOptions& options) {
  const auto w = map.windowFrames;
  const auto reach = static_cast<std::int64_t>(4 * options.cutFrames);
  if (w == 0) return;
  std::vector<Correlator> byEngine;
  for (const auto* r : references)
    if (r != nullptr && r->size() >= w) byEngine.emplace_back(output, *r, w);
  if (byEngine.empty()) return;
  const auto theEngines = [&](const SampleMap::Step& step) {
    // The first window that fits after the step, and the delay before it.
    auto after =
        std::lower_bound(map.judged.begin(), map.judged.end(), step.at,
                         [](const WindowMap::Window& x, std::size_t v) { return x.at < v; });
    while (after != map.judged.end() && after->correlation < map.fit) ++after;
    if (after == map.judged.end() || after->at + w > output.size()) return false;
    const auto before = after->lag + step.frames;
    const auto fitsTheEngine = [&](std::size_t at, std::int64_t lag) {
      for (const auto& c : byEngine) {
        const double e = c.outputEnergy(at);
        for (auto d = lag - reach; d <= lag + reach; ++d)
          if (c.correlation(at, d, e) >= map.fit) return true;
      }
      return false;
    };
    if (fitsTheEngine(after->at, before)) return true;
    // Or the last window before the step, at the delay after it: the step
    // back from such a likeness.
    auto last = std::make_reverse_iterator(after);
    while (last != map.judged.rend() && (last->at >= step.at || last->correlation < map.fit))
      ++last;
    return last != map.judged.rend() && fitsTheEngine(last->at, after->lag);
  };
  const auto drop = [&](std::vector<SampleMap::Step>& steps) {
    steps.erase(std::remove_if(steps.begin(), steps.end(), theEngines), steps.end());
  };
  drop(map.map.lost);
  drop(map.map.repeats);
}

std::size_t garbledBeside(const WindowMap& a, const WindowMap& b, float clean,
                          const std::vector<const WindowMap*>& references) {
  std::size_t n = 0;
  const auto w = static_cast<std::int64_t>(std::max<std::size_t>(a.windowFrames, 1));
  // Where each reference's map found the output's windows fitting, and at
  // which delay (windows begin at the same output samples in every map of
  // that output).
  constexpr std::int64_t kNoFit = std::numeric_limits<std::int64_t>::min();
  std::vector<std::vector<std::int64_t>> fits;
  for (const auto* r : references) {
    if (r == nullptr || r->windowFrames != a.windowFrames) continue;
    auto& f = fits.emplace_back();
    for (const auto& j : r->judged) {
      const auto k = j.at / a.windowFrames;
      if (f.size() <= k) f.resize(k + 1, kNoFit);
      f[k] = j.correlation >= r->fit ? j.lag : kNoFit;
    }
  }
  // A stretch is the engine's where it fits a reference throughout at the
  // delay the output stood at there: the same output a quantum or a few
  // milliseconds later fits the engine too, and is garbling all the same.
  // (A reference is aligned with the input, so the delay it fits at is the
  // output's own; a fifth of a window allows for the hop phases' alignment.)
  const auto tolerance = static_cast<std::int64_t>(a.windowFrames / 5);
  const auto fitsAReference = [&](const SampleMap::Stretch& s) {
    const auto own = static_cast<std::int64_t>(s.at) - s.inputAt;
    for (const auto& f : fits) {
      bool all = true;
      for (auto at = s.at; at < s.at + s.length && all; at += a.windowFrames) {
        const auto k = at / a.windowFrames;
        all = k < f.size() && f[k] != kNoFit && std::abs(f[k] - own) <= tolerance;
      }
      if (all) return true;
    }
    return false;
  };
  for (const auto& s : a.map.foreign) {
    bool cleanBeside = false;
    for (std::int64_t m = s.inputAt;
         m < s.inputAt + static_cast<std::int64_t>(s.length) && !cleanBeside; m += w)
      cleanBeside = b.correlationAtInput(m) > clean;
    n += cleanBeside && !fitsAReference(s);
  }
  return n;
}

}  // namespace testsupport::live
