// The Test Lab's noise generators: filtered noise beds, babble, clicks, barks,
// meows, cries, chimes and rail clacks, each one period of a periodic signal.

#include "VeyraNC/TestLab/NoiseSynthesis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>

namespace veyra::nc::testlab {
namespace {

// A double, so that dividing a sample index by it gives fractional seconds and not a truncated
// integer.
constexpr double kRate = kNoiseClipSampleRate;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The SplitMix64 generator. Its sequence depends on the seed alone, so a noise draws the same
// numbers in every build, which the standard library's distributions do not promise. The
// generators share one instance by reference, so adding or removing a draw changes everything
// drawn after it.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The top 53 bits times 2^-53: evenly spaced doubles from 0 up to, but not including, 1.
  double uniform() { return (next() >> 11) * (1.0 / 9007199254740992.0); }
  double between(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  // Box-Muller transform: two uniform draws make one normal value with mean 0 and deviation 1. The
  // floor of 1e-300 keeps the logarithm finite when the first draw is 0.
  double gauss() {
    const double u = std::max(uniform(), 1e-300);
    return std::sqrt(-2.0 * std::log(u)) * std::cos(kTwoPi * uniform());
  }

 private:
  std::uint64_t state_;
};

using Signal = std::vector<double>;

Signal white(std::size_t n, Random& rng) {
  Signal s(n);
  for (auto& v : s) v = rng.gauss();
  return s;
}

// RBJ cookbook biquads.
struct Biquad {
  // The defaults pass a signal through unchanged. a0 is not stored, because make() divides it out
  // of the other coefficients.
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;

  static Biquad make(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
  }
  // The default q of 0.7071 is the Butterworth value: no peak before the cutoff, and 3 dB down at
  // f.
  static Biquad lowpass(double f, double q = 0.7071) {
    const double w = kTwoPi * f / kRate, alpha = std::sin(w) / (2 * q), c = std::cos(w);
    return make((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha);
  }
  static Biquad highpass(double f, double q = 0.7071) {
    const double w = kTwoPi * f / kRate, alpha = std::sin(w) / (2 * q), c = std::cos(w);
    return make((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
  }
  // The gain is 1 at f whatever the q, and the band is about f / q wide: 900 Hz with a q of 1.2
  // passes roughly 750 Hz.
  static Biquad bandpass(double f, double q) {
    const double w = kTwoPi * f / kRate, alpha = std::sin(w) / (2 * q), c = std::cos(w);
    return make(alpha, 0, -alpha, 1 + alpha, -2 * c, 1 - alpha);
  }
};

// Filters a signal as if it had been repeating forever: the filter runs over
// one period to settle, then its output over the next period is kept, so the
// result joins its own start without a step.
Signal circular(const Signal& x, const std::vector<Biquad>& chain) {
  Signal y = x;
  for (const auto& f : chain) {
    // Declared outside the two passes on purpose: the second pass starts from the state the first
    // one ended with. Each filter of the chain settles this way before the next one reads its
    // output.
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    Signal out(y.size());
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < y.size(); ++i) {
        const double v = f.b0 * y[i] + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
        x2 = x1;
        x1 = y[i];
        y2 = y1;
        y1 = v;
        out[i] = v;
      }
    }
    y = std::move(out);
  }
  return y;
}

// Filters a short event once from rest (events start and end silent).
Signal filtered(Signal x, const std::vector<Biquad>& chain) {
  // The result is as long as the input, so any ringing beyond the end is cut off. The callers fade
  // the end out with an envelope.
  for (const auto& f : chain) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (auto& s : x) {
      const double v = f.b0 * s + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
      x2 = x1;
      x1 = s;
      y2 = y1;
      y1 = v;
      // Written back last, because x1 above needs the sample as it was before filtering.
      s = v;
    }
  }
  return x;
}

double rmsOf(const Signal& s) {
  double sum = 0;
  for (double v : s) sum += v * v;
  return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

Signal scaledTo(Signal s, double rms) {
  const double r = rmsOf(s);
  if (r > 0)
    for (auto& v : s) v *= rms / r;
  return s;
}

// Stops at the shorter of the two, so the target keeps its length and the rest of a longer source
// is dropped.
void mixInto(Signal& out, const Signal& s, double gain = 1.0) {
  for (std::size_t i = 0; i < out.size() && i < s.size(); ++i) out[i] += gain * s[i];
}

// Adds an event starting at `at` seconds, wrapping past the end to the start.
void place(Signal& out, const Signal& event, double at, double gain = 1.0) {
  const auto n = out.size();
  // At 48 kHz a 4 s clip has 192000 samples. An event of 0.3 s placed at 3.9 s starts at 187200
  // and is 14400 long, so its last 9600 samples land at the beginning. The target must not be
  // empty and the time not negative.
  const auto start = static_cast<std::size_t>(at * kRate) % n;
  for (std::size_t i = 0; i < event.size(); ++i) out[(start + i) % n] += gain * event[i];
}

std::size_t frames(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

// Attack and release ramps (raised cosine) over a length in samples.
double envelope(std::size_t i, std::size_t n, double attack, double release) {
  const double t = i / kRate, total = n / kRate;
  double g = 1.0;
  // Rises from 0 through 0.5 at half the attack to 1, with a level slope at both ends, so an event
  // starts without a click. The release mirrors it, and where the two overlap their gains
  // multiply.
  if (t < attack) g *= 0.5 - 0.5 * std::cos(std::numbers::pi * t / attack);
  if (t > total - release) g *= 0.5 - 0.5 * std::cos(std::numbers::pi * (total - t) / release);
  return g;
}

// A harmonic voice: f0(t) in Hz, weight(k, f) of harmonic k at frequency f.
Signal harmonicTone(double seconds, const std::function<double(double)>& f0,
                    const std::function<double(int, double, double)>& weight, double attack,
                    double release) {
  const auto n = frames(seconds);
  Signal s(n, 0.0);
  // Counted in cycles and summed sample by sample, so a gliding pitch bends the wave without
  // jumps, which sin(2 pi f t) with a changing f would not do.
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = i / kRate;
    const double f = f0(t);
    phase += f / kRate;
    // Keeps the phase between 0 and 1 for precision. The harmonics do not notice, because k times
    // a whole cycle is still whole cycles.
    phase -= std::floor(phase);
    double v = 0;
    // Stops below 16 kHz, under half the sample rate, so no harmonic folds back: 500 Hz gets 31 of
    // them. f0 has to stay positive, or the loop would not end.
    for (int k = 1; k * f < 16000.0; ++k) v += weight(k, k * f, t) * std::sin(kTwoPi * k * phase);
    s[i] = v * envelope(i, n, attack, release);
  }
  return s;
}

// A formant bump around `centre` Hz, `width` Hz wide.
double formant(double f, double centre, double width) {
  const double d = (f - centre) / width;
  return std::exp(-0.5 * d * d);
}

// Filtered white noise that falls to about 37 % every `decay` seconds. The short ramps of 0.5 ms
// and 2 ms remove the steps at its edges.
Signal noiseBurst(double seconds, Random& rng, double decay, const std::vector<Biquad>& chain) {
  auto s = filtered(white(frames(seconds), rng), chain);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] *= std::exp(-(i / kRate) / decay) * envelope(i, s.size(), 0.0005, 0.002);
  return s;
}

// Partial k has the amplitude 1 / (k + 1), so the first frequency dominates. They need not be
// multiples of one another. All start at phase zero and fade together.
Signal decayingPartials(double seconds, const std::vector<double>& freqs, double decay) {
  const auto n = frames(seconds);
  Signal s(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = i / kRate;
    double v = 0;
    for (std::size_t k = 0; k < freqs.size(); ++k)
      v += std::sin(kTwoPi * freqs[k] * t) / static_cast<double>(k + 1);
    s[i] = v * std::exp(-t / decay) * envelope(i, n, 0.001, 0.01);
  }
  return s;
}

Signal pinkBed(std::size_t n, Random& rng) {
  // Three first-order sections spaced a decade apart approximate 1/f.
  auto w = white(n, rng);
  // The three sections all filter the same white noise, and their outputs are summed.
  Signal out(n, 0.0);
  const double poles[] = {0.99886, 0.99332, 0.96900}, gains[] = {0.0555179, 0.0750759, 0.1538520};
  for (int k = 0; k < 3; ++k) {
    // Carried from the first pass into the second, as in circular(), so the section has settled
    // and the bed joins its own start.
    double y = 0;
    Signal part(n);
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t i = 0; i < n; ++i) part[i] = y = poles[k] * y + gains[k] * w[i];
    mixInto(out, part);
  }
  // A little unfiltered noise keeps the top of the spectrum from falling away.
  mixInto(out, w, 0.1);
  return out;
}

Signal brownBed(std::size_t n, Random& rng) {
  // The lowpass leaves a rumble below about 90 Hz; the highpass removes the slow drift under 20
  // Hz, which would use up level without being heard.
  return circular(white(n, rng), {Biquad::lowpass(90, 0.6), Biquad::highpass(20)});
}

// Murmur of `talkers` voices: speech-band noise, each voice switched on and
// off at syllable rate. Modulation rates are whole cycles per clip.
Signal babble(std::size_t n, Random& rng, int talkers) {
  const double period = n / kRate;
  Signal out(n, 0.0);
  for (int v = 0; v < talkers; ++v) {
    const double centre = rng.between(450, 1100);
    auto voice = circular(white(n, rng), {Biquad::bandpass(centre, 1.2), Biquad::lowpass(3200),
                                          Biquad::highpass(160)});
    // Rounded to whole cycles per clip so that the modulation meets itself at the seam: 4.3 Hz
    // over 4 s is 17.2 cycles, which becomes 17, or 4.25 Hz. The phrase rate gives at least one
    // cycle for the clip lengths used here.
    const double syllable = std::round(rng.between(3.5, 5.5) * period) / period;
    const double phrase = std::round(rng.between(0.3, 0.6) * period) / period;
    const double p1 = rng.uniform(), p2 = rng.uniform();
    for (std::size_t i = 0; i < n; ++i) {
      const double t = i / kRate;
      // The absolute sine touches zero once per syllable, since its period is half that of the
      // sine. The power of 1.5 widens the gaps.
      const double syl = std::pow(std::abs(std::sin(std::numbers::pi * (syllable * t + p1))), 1.5);
      const double phr = 0.5 + 0.5 * std::sin(kTwoPi * (phrase * t + p2));
      // The phrase gain moves between 0.25 and 1, so a voice recedes between phrases but does not
      // drop out.
      voice[i] *= syl * (0.25 + 0.75 * phr);
    }
    // Brought to equal level after the modulation, so no voice stands out because of its band. The
    // sum grows with the number of talkers, and callers scale it again.
    mixInto(out, scaledTo(std::move(voice), 1.0));
  }
  return out;
}

// A bright click over a low thock. The two are levelled separately, so the 0.6 sets their balance
// whatever the filters let through. The space bar is deeper and its click decays more slowly.
Signal keyClick(Random& rng, bool spacebar) {
  auto click = noiseBurst(0.03, rng, spacebar ? 0.006 : 0.003,
                          {Biquad::highpass(spacebar ? 900 : 1800), Biquad::lowpass(9000)});
  auto thock = decayingPartials(0.05, {spacebar ? 140.0 : rng.between(220, 320)}, 0.008);
  Signal s(std::max(click.size(), thock.size()), 0.0);
  mixInto(s, scaledTo(click, 1.0));
  mixInto(s, scaledTo(thock, 1.0), 0.6);
  return s;
}

void typing(Signal& out, Random& rng, double level) {
  const double period = out.size() / kRate;
  double t = 0.05;
  int inWord = 0;
  // A key sound lasts 0.05 s, so stopping 0.1 s before the end keeps it from running over the
  // seam.
  while (t < period - 0.1) {
    // The threshold is drawn anew for every key and truncated to 3, 4, 5 or 6, so a space comes
    // after at least three letters and at most six.
    const bool space = inWord >= static_cast<int>(rng.between(3, 7));
    place(out, keyClick(rng, space), t, level * rng.between(0.6, 1.0) * (space ? 1.3 : 1.0));
    inWord = space ? 0 : inWord + 1;
    t += space ? rng.between(0.2, 0.35) : rng.between(0.08, 0.2);
  }
}

Signal keyboard(Random& rng) {
  Signal out = scaledTo(pinkBed(frames(4.0), rng), 0.004);
  typing(out, rng, 0.5);
  return out;
}

Signal baby(Random& rng) {
  Signal out = scaledTo(pinkBed(frames(4.0), rng), 0.003);
  // The cries run from 0.1 to 1.2 s, 1.45 to 2.45 s and 2.75 to 3.8 s. The last breath starts at
  // 3.83 s and lasts 0.18 s, so its final 0.01 s wraps to the start of the clip.
  const double starts[] = {0.1, 1.45, 2.75}, lengths[] = {1.1, 1.0, 1.05};
  for (int c = 0; c < 3; ++c) {
    const double base = rng.between(420, 500), len = lengths[c];
    auto cry = harmonicTone(
        len,
        [=](double t) {
          // Half a sine over the cry: with a base of 450 Hz the pitch goes from 382.5 up to 517.5
          // in the middle and back, with a vibrato of 3 % at 6.5 Hz on top.
          const double shape = std::sin(std::numbers::pi * t / len);
          return base * (0.85 + 0.3 * shape) * (1 + 0.03 * std::sin(kTwoPi * 6.5 * t));
        },
        [](int k, double f, double) {
          // The bumps stay at 1300 and 3200 Hz while the pitch moves, so harmonics grow and shrink
          // as they pass through them, as in a voice.
          return std::exp(-0.18 * k) * (0.3 + formant(f, 1300, 400) + 0.7 * formant(f, 3200, 700));
        },
        0.06, 0.18);
    place(out, scaledTo(cry, 1.0), starts[c], 0.3);
    // A gasp of breath before the next cry.
    auto breath = noiseBurst(0.18, rng, 0.12, {Biquad::bandpass(2500, 0.8)});
    place(out, scaledTo(breath, 1.0), starts[c] + len + 0.03, 0.03);
  }
  return out;
}

Signal bark(Random& rng) {
  // The pitch drops by 35 % over the bark, for example from 400 to 260 Hz.
  const double len = rng.between(0.16, 0.22), start = rng.between(360, 440);
  auto tone = harmonicTone(
      len, [=](double t) { return start * (1.0 - 0.35 * t / len); },
      [](int k, double f, double) { return (1.0 / k) * (0.3 + formant(f, 900, 350)); }, 0.004,
      0.08);
  // The same length as the tone, so the mix below cuts neither of them.
  auto rasp = noiseBurst(len, rng, 0.05, {Biquad::bandpass(1100, 0.9)});
  Signal s(tone.size(), 0.0);
  mixInto(s, scaledTo(tone, 1.0));
  mixInto(s, scaledTo(rasp, 1.0), 0.5);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] *= std::exp(-(i / kRate) / 0.09);
  return s;
}

Signal dog(Random& rng) {
  Signal out = scaledTo(pinkBed(frames(4.0), rng), 0.003);
  // Each bark is made afresh, so the five differ in pitch, length and rasp.
  for (double t : {0.2, 0.52, 2.1, 2.38, 2.7}) place(out, scaledTo(bark(rng), 1.0), t, 0.35);
  return out;
}

Signal cat(Random& rng) {
  Signal out = scaledTo(pinkBed(frames(4.0), rng), 0.003);
  const double starts[] = {0.3, 2.2}, lengths[] = {0.95, 0.8};
  for (int m = 0; m < 2; ++m) {
    const double len = lengths[m];
    auto meow = harmonicTone(
        len,
        [=](double t) {
          const double x = t / len;
          // Starts at 480 Hz, peaks near 711 Hz about 36 % of the way in and ends at 400 Hz. The
          // min() holds the sine at its zero from x = 0.71 on, where it would otherwise turn
          // negative and drag the pitch down.
          return 480 + 260 * std::sin(std::numbers::pi * std::min(1.0, x * 1.4)) - 80 * x;
        },
        [=](int k, double f, double t) {
          // "mi" (bright) sliding into "aow" (dark).
          const double x = t / len;
          // The two bumps trade places as x goes from 0 to 1, while the constant 0.2 keeps the
          // other harmonics present.
          return std::exp(-0.25 * k) *
                 (0.2 + (1 - x) * formant(f, 2600, 500) + x * formant(f, 850, 300));
        },
        0.05, 0.2);
    place(out, scaledTo(meow, 1.0), starts[m], 0.3);
  }
  return out;
}

Signal office(Random& rng) {
  const auto n = frames(4.0);
  // Levelled after the lowpass, so 0.05 is the RMS of the bed as it is heard, not of the noise
  // before filtering.
  Signal out = scaledTo(circular(pinkBed(n, rng), {Biquad::lowpass(1200)}), 0.05);
  mixInto(out, scaledTo(babble(n, rng, 3), 0.025));
  Signal keys(n, 0.0);
  typing(keys, rng, 0.08);
  mixInto(out, keys);
  // A distant desk phone: two short rings.
  for (double t : {1.2, 1.6}) {
    // Each ring lasts 0.3 s and they start 0.4 s apart, which leaves a gap of 0.1 s.
    auto ring = decayingPartials(0.3, {1400, 1750}, 0.2);
    place(out, scaledTo(ring, 1.0), t, 0.01);
  }
  return out;
}

Signal cafe(Random& rng) {
  const auto n = frames(4.0);
  Signal out = scaledTo(babble(n, rng, 8), 0.08);
  mixInto(out, scaledTo(pinkBed(n, rng), 0.02));
  for (double t : {0.7, 1.9, 2.05, 3.3}) {
    const double f = rng.between(2200, 3000);
    // The ratios 1.7 and 2.6 are not whole multiples, so the ear hears struck crockery and not a
    // musical note. The clinks at 1.9 and 2.05 s overlap, each being 0.4 s long.
    place(out, scaledTo(decayingPartials(0.4, {f, f * 1.7, f * 2.6}, 0.09), 1.0), t,
          rng.between(0.03, 0.06));
  }
  return out;
}

Signal airport(Random& rng) {
  const auto n = frames(6.0);
  Signal out = scaledTo(babble(n, rng, 10), 0.05);
  mixInto(out, scaledTo(brownBed(n, rng), 0.05));
  mixInto(out, scaledTo(circular(pinkBed(n, rng), {Biquad::lowpass(2500)}), 0.02));
  // The public-address chime, high then low.
  const double notes[] = {659.25, 523.25};
  for (int k = 0; k < 2; ++k) {
    const double f = notes[k];
    // The second note enters at 1.45 s while the first, 0.9 s long, is still fading. Whole
    // multiples of f give a definite pitch here.
    place(out, scaledTo(decayingPartials(0.9, {f, 2 * f, 3 * f}, 0.35), 1.0), 1.0 + 0.45 * k, 0.05);
  }
  // A rolling suitcase: soft periodic clicks.
  for (double t = 3.0; t < 5.2; t += 0.11)
    place(out, scaledTo(noiseBurst(0.015, rng, 0.003, {Biquad::bandpass(1500, 1.5)}), 1.0), t,
          0.01);
  return out;
}

// The double clack of a bogie crossing a rail joint.
void clacks(Signal& out, Random& rng, double every, double gain) {
  const double period = out.size() / kRate;
  // The spacing has to divide the clip's length to stay even across the seam. Over 6 s at 0.75 s
  // the pairs start at 0.2, 0.95 and so on to 5.45; the next would fall at 6.2, which is 0.2 of
  // the following round.
  for (double t = 0.2; t < period; t += every)
    for (double d : {0.0, 0.11}) {
      auto thump = noiseBurst(0.08, rng, 0.02, {Biquad::lowpass(400), Biquad::highpass(40)});
      place(out, scaledTo(thump, 1.0), t + d, gain);
    }
}

Signal train(Random& rng) {
  const auto n = frames(6.0);
  const double period = n / kRate;
  Signal out = scaledTo(brownBed(n, rng), 0.08);
  auto rush =
      scaledTo(circular(pinkBed(n, rng), {Biquad::highpass(600), Biquad::lowpass(7000)}), 0.06);
  // It swells as the cars pass and ebbs once per clip.
  for (std::size_t i = 0; i < n; ++i)
    rush[i] *= 0.55 - 0.45 * std::cos(kTwoPi * (i / kRate) / period);
  // The swell's gain goes from 0.1 at the seam to 1 in the middle. It is applied after the
  // scaling, so the rush ends up below an RMS of 0.06 over the whole clip.
  mixInto(out, rush);
  clacks(out, rng, 0.75, 0.12);
  return out;
}

Signal metro(Random& rng) {
  const auto n = frames(4.0);
  const double period = n / kRate;
  Signal out = scaledTo(brownBed(n, rng), 0.08);
  mixInto(out, scaledTo(circular(pinkBed(n, rng), {Biquad::lowpass(1800)}), 0.04));
  // The motor's whine, gliding once per clip; its phase runs whole cycles.
  Signal whine(n);
  double phase = 0;
  // 760 Hz over 4 s is 3040 whole cycles, and the 40 Hz glide adds nothing over its full sine, so
  // the whine ends in the phase it began with. A new pitch or clip length must keep that product
  // whole.
  const double mean = 760.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = i / kRate;
    phase += (mean + 40 * std::sin(kTwoPi * t / period)) / kRate;
    whine[i] = std::sin(kTwoPi * phase) + 0.4 * std::sin(2 * kTwoPi * phase);
  }
  mixInto(out, scaledTo(whine, 1.0), 0.012);
  clacks(out, rng, 1.0, 0.07);
  return out;
}

// The clip is one period of a periodic signal, so it may start anywhere. It
// starts where the signal is nearest to silence and flattest: the encoder
// fades in from silence and out into it, and a clip that begins and ends
// near zero keeps its seam clean through the codec.
Signal rotatedToQuietSeam(const Signal& s) {
  const std::size_t n = s.size();
  std::size_t best = 0;
  double bestScore = 1e300;
  for (std::size_t i = 0; i < n; ++i) {
    // Indices wrap around the clip; adding n first keeps the unsigned subtraction from going below
    // zero at i = 0.
    const double prev = s[(i + n - 1) % n], next = s[(i + 1) % n];
    // s[i] would become the first sample and prev the last. The final term prefers a flat spot to
    // a steep zero crossing: 0.01, 0, -0.01 scores 0 + 0.01 + 0.02 = 0.03.
    const double score = std::abs(s[i]) + std::abs(prev) + std::abs(next - prev);
    // The strict comparison keeps the earliest of equally good places.
    if (score < bestScore) {
      bestScore = score;
      best = i;
    }
  }
  Signal out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = s[(best + i) % n];
  return out;
}

std::vector<float> finished(const Signal& unrotated) {
  const Signal s = rotatedToQuietSeam(unrotated);
  // RMS 0.1, but no peak above 0.89.
  double peak = 0;
  for (double v : s) peak = std::max(peak, std::abs(v));
  const double r = rmsOf(s);
  // With an RMS of 0.05 and a peak of 0.3 the gain is 2 and the peak 0.6, which stands. A peak of
  // 0.6 would reach 1.2, so the gain falls to 0.89 / 0.6, about 1.48, and the RMS ends near 0.074.
  // Silence gets a gain of 0 and skips the peak limit.
  double gain = r > 0 ? 0.1 / r : 0.0;
  if (peak * gain > 0.89) gain = 0.89 / peak;
  std::vector<float> out(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<float>(s[i] * gain);
  return out;
}

}  // namespace

std::optional<std::vector<float>> synthesizeNoise(std::string_view name) {
  // The name is hashed one character at a time, by XOR and then a multiplication that wraps, in
  // the manner of FNV-1a. Each noise thus has its own repeatable seed, and renaming one changes
  // how it sounds.
  std::uint64_t seed = 1469598103934665603ull;
  for (char c : name) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  Random rng(seed);
  if (name == "keyboard") return finished(keyboard(rng));
  if (name == "baby") return finished(baby(rng));
  if (name == "dog") return finished(dog(rng));
  if (name == "cat") return finished(cat(rng));
  if (name == "office") return finished(office(rng));
  if (name == "cafe") return finished(cafe(rng));
  if (name == "airport") return finished(airport(rng));
  if (name == "train") return finished(train(rng));
  if (name == "metro") return finished(metro(rng));
  // Names must match exactly, including case; others give nothing, which the command-line tool
  // reports as an unknown noise.
  return std::nullopt;
}

}  // namespace veyra::nc::testlab
