// Where a reader node of the driver reads next: behind its cycle after a
// missed cycle, it comes back at the first quiet stretch, never in speech.
#include "VeyraAudioHost/ReaderPosition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace veyra::audiohost {
namespace {

constexpr std::uint32_t kQuantum = 256;
constexpr std::uint32_t kChannels = 2;

// What a writer left in the driver's ring, by sample time (stereo).
struct Written {
  std::vector<float> samples;  // interleaved, from sample time 0
  void read(double at, float* into, std::uint32_t n) const {
    const auto first = static_cast<std::size_t>(at) * kChannels;
    for (std::size_t k = 0; k < std::size_t{n} * kChannels; ++k)
      into[k] = first + k < samples.size() ? samples[first + k] : 0.0f;
  }
};

// `frames` frames at `level` (a 1 kHz tone; 0: digital silence), both channels.
void append(Written& w, std::uint32_t frames, float level) {
  const auto start = w.samples.size() / kChannels;
  for (std::uint32_t k = 0; k < frames; ++k) {
    const auto v = level * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 *
                                                       static_cast<double>(start + k) / 48000.0));
    w.samples.push_back(v);
    w.samples.push_back(v);
  }
}

// Runs cycles of kQuantum from sample time 0, missing those in `missed`
// (their writer ran, the reader did not), and answers where each cycle read.
std::vector<double> readCycles(const Written& w, int cycles, const std::vector<int>& missed) {
  ReaderPosition position;
  std::vector<float> buffer(kQuantum * kChannels);
  std::vector<double> from;
  for (int c = 0; c < cycles; ++c) {
    if (std::find(missed.begin(), missed.end(), c) != missed.end()) continue;
    from.push_back(
        position.start(static_cast<double>(c) * kQuantum, kQuantum, kChannels, buffer.data(), true,
                       [&](double at, float* into, std::uint32_t n) { w.read(at, into, n); }));
  }
  return from;
}

// After a missed cycle in speech the reader stays a quantum behind (nothing
// is lost) while speech goes on, and comes back to the cycle's own time as
// soon as what it would pass over is quiet: digital silence, or a noise
// floor below -50 dBFS (before, only digital silence: behind a leg whose
// output never falls to zero the delay grew by a quantum per missed cycle,
// up to 170 ms). Speech at -40 dBFS counts as speech.
TEST(ReaderPosition, ABehindReaderComesBackAtTheFirstQuietStretchNeverInSpeech) {
  struct Case {
    const char* name;
    float pause;  // the level after the speech
    bool comesBack;
  };
  const Case cases[] = {
      {"digital silence", 0.0f, true},
      {"a noise floor near -70 dBFS", 0.0004f, true},
      {"just below -50 dBFS", 0.0040f, true},
      {"quiet speech at -40 dBFS", 0.0141f, false},
      {"a non-finite sample", std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Speech (-10 dBFS) for 8 cycles, then the pause for 8.
    Written w;
    append(w, 8 * kQuantum, 0.45f);
    append(w, 8 * kQuantum, c.pause);
    const auto from = readCycles(w, 16, {3});
    ASSERT_EQ(from.size(), 15u);
    // Cycles 0..2 on time; from cycle 4 on, a quantum behind while the
    // skipped quantum holds speech (cycles 4..8 read 3..7 then 8).
    for (int c2 = 0; c2 < 3; ++c2) EXPECT_EQ(from[c2], c2 * kQuantum);
    for (int c2 = 4; c2 <= 8; ++c2)
      EXPECT_EQ(from[c2 - 1], (c2 - 1) * kQuantum) << "cycle " << c2 << " skipped speech";
    // Cycle 9 would pass over sample times of cycle 8: the pause.
    const double atEnd = from.back();
    if (c.comesBack)
      EXPECT_EQ(atEnd, 15.0 * kQuantum) << "the reader stayed behind over a quiet stretch";
    else
      EXPECT_EQ(atEnd, 14.0 * kQuantum) << "the reader passed over speech";
  }
}

// Several cycles behind, the reader would pass over several quanta: it comes
// back only when every one of them is quiet, in one step, and a quiet quantum
// with speech after it inside what it would pass over keeps it behind.
TEST(ReaderPosition, SeveralCyclesBehindItComesBackOnlyWhenAllItWouldPassOverIsQuiet) {
  struct Case {
    const char* name;
    // What each quantum of the ring holds: 'S' speech (-10 dBFS), '.' digital
    // silence, 'n' a noise floor near -70 dBFS.
    const char* quanta;
    std::vector<int> missed;
    // By how many quanta each cycle reads behind its own time ('-': missed).
    const char* behind;
  };
  const Case cases[] = {
      {"three missed in speech, then a noise floor",
       "SSSSSSSSnnnnnnnnnnnn",
       {2, 3, 4},
       "00---333333000000000"},
      {"two missed in a row, then one quiet quantum between speech",
       "SSSSSSSS.SSS........",
       {3, 4},
       "000--222222222000000"},
      {"two missed apart add up, then one quiet quantum between speech",
       "SSSSSSSSSS.SSS........",
       {3, 6},
       "000-11-222222222000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string quanta = c.quanta;
    ASSERT_EQ(quanta.size(), std::string(c.behind).size());
    Written w;
    for (const char q : quanta) append(w, kQuantum, q == 'S' ? 0.45f : q == 'n' ? 0.0004f : 0.0f);
    const int cycles = static_cast<int>(quanta.size());
    const auto from = readCycles(w, cycles, c.missed);
    std::string behind;
    auto read = from.begin();
    for (int cycle = 0; cycle < cycles; ++cycle) {
      if (std::find(c.missed.begin(), c.missed.end(), cycle) != c.missed.end()) {
        behind += '-';
        continue;
      }
      ASSERT_NE(read, from.end());
      const double lag = (cycle * kQuantum - *read++) / kQuantum;
      behind += lag >= 0 && lag <= 9 && lag == std::floor(lag) ? static_cast<char>('0' + lag) : '?';
    }
    EXPECT_EQ(behind, c.behind) << "ring by quantum: " << quanta;
  }
}

// Ahead of its cycle (nothing there yet), too far behind, never started or
// forgotten (the graph resumed): the reader reads at the cycle's own time.
// Zero frames answer at once.
TEST(ReaderPosition, AheadTooFarBehindOrForgottenReadsAtTheCyclesOwnTime) {
  Written loud;
  append(loud, 40000, 0.45f);
  const auto reader = [&](double at, float* into, std::uint32_t n) { loud.read(at, into, n); };
  std::vector<float> buffer(8192 * kChannels);
  ReaderPosition p;
  EXPECT_EQ(p.start(1000, kQuantum, kChannels, buffer.data(), true, reader), 1000);
  // Ahead: the cycle's time went back (a shorter cycle than read).
  EXPECT_EQ(p.start(1100, kQuantum, kChannels, buffer.data(), true, reader), 1100);
  // Behind by more than the largest quantum, in speech: the cycle's time.
  EXPECT_EQ(p.start(1100 + kQuantum + ReaderPosition::kMostLag + 1, kQuantum, kChannels,
                    buffer.data(), true, reader),
            1100 + kQuantum + ReaderPosition::kMostLag + 1);
  // Behind by one quantum in speech: stays behind.
  const double next = 1100 + 3 * kQuantum + ReaderPosition::kMostLag + 1;
  EXPECT_EQ(p.start(next, kQuantum, kChannels, buffer.data(), true, reader), next - kQuantum);
  p.forget();
  EXPECT_EQ(p.start(next + 5000, kQuantum, kChannels, buffer.data(), true, reader), next + 5000);
  // Not usable (no driver): it moves on without looking.
  EXPECT_EQ(p.start(next + 5000 + 2 * kQuantum, kQuantum, kChannels, buffer.data(), false, reader),
            next + 5000 + kQuantum);
  // A cycle of no frames: answers at once, where it stands.
  ReaderPosition empty;
  EXPECT_EQ(empty.start(0, 0, kChannels, buffer.data(), true, reader), 0);
  EXPECT_EQ(empty.start(512, 0, kChannels, buffer.data(), true, reader), 512);
}

// A writer node and its reader node (runWriterNode, runReaderNode: what each
// node of the host does in a graph cycle) over cycles in which the writer may
// run twice (a late run reads the next cycle's clock with the previous
// cycle's frames, then the cycle's own run follows at the same time) or not
// at all, and in which the graph may start the reader once more beside its
// writer. The writer hands on quanta 0, 1, 2, ... in order, each speech ('S',
// -10 dBFS), a noise floor ('n', about -70 dBFS) or speech at -40 dBFS ('s'),
// into a ring of sample times; the reader runs after each run of its writer
// and hands on what it read. Every quantum the writer had reaches the reader
// once and in order, quiet ones aside: a writer ahead of its cycle leaves one
// quiet quantum out to come back, and the reader then hands silence ('.')
// instead of reading anything twice; a reader run again in its cycle hands
// silence too. Written at the cycle's own time (before), the second run's
// quantum replaced the first's, which no one ever read; a reader not told how
// far its writer wrote reads a quantum twice, or where nothing was written.
TEST(WriterPosition, ASecondRunInOneCycleWritesAfterTheFirstAndComesBackInAQuietQuantum) {
  struct Case {
    const char* name;
    // Per cycle, how often the writer runs in it: '1', '2' (a late run then
    // the cycle's own), '0' (missed: no writer, no reader).
    const char* runs;
    const char* quanta;  // what the writer hands on, run by run
    const char* read;    // which quantum the reader hands on after each of its runs
    const char* ahead;   // by how many quanta each run writes ahead of its cycle ('x': left out)
    std::vector<int> readerAgain = {};  // cycles in which the reader runs once more
  };
  const Case cases[] = {
      {"a second run in speech, the writer back in the first quiet quantum", "11211111",
       "SSSSSSnnn", "012345.78", "000111x00"},
      {"speech at -40 dBFS is no pause", "1121111", "SSSsssnn", "012345.7", "000111x0"},
      {"a missed cycle overwrites nothing", "1101111", "SSSSSS", "012345", "000000"},
      {"two second runs, two quiet quanta to come back", "12121111", "SSSSSSnnnn", "012345..89",
       "001112xx00"},
      {"the reader run again in its cycle", "1111111", "SSSSSSS", "0123.456", "0000000", {3}},
      {"the reader run again after a second run of its writer",
       "1121111",
       "SSSSSSS",
       "0123.456",
       "0001111",
       {2}},
  };
  const auto level = [](char q) { return q == 'S' ? 0.45f : q == 's' ? 0.014f : 0.0004f; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string quanta = c.quanta;
    // Quantum i, frame k: at its level, and unlike every other quantum.
    const auto sample = [&](std::size_t i, std::uint32_t k) {
      return level(quanta[i]) *
             static_cast<float>(std::sin(0.3 * static_cast<double>(k) + static_cast<double>(i)));
    };
    // The driver's ring by sample time (interleaved); zeros where nothing was written.
    std::vector<float> ring(64 * kQuantum * kChannels, 0.0f);
    const auto inRing = [&](double at, std::uint32_t n) {
      return at >= 0 && (static_cast<std::size_t>(at) + n) * kChannels <= ring.size();
    };
    double wroteAt = -1;
    const auto writeRing = [&](double at, const float* from, std::uint32_t n) {
      wroteAt = at;
      ASSERT_TRUE(inRing(at, n)) << at;
      std::copy_n(from, std::size_t{n} * kChannels,
                  ring.begin() + static_cast<std::ptrdiff_t>(at) * kChannels);
    };
    const auto readRing = [&](double at, float* into, std::uint32_t n) {
      ASSERT_TRUE(inRing(at, n)) << at;
      std::copy_n(ring.begin() + static_cast<std::ptrdiff_t>(at) * kChannels,
                  std::size_t{n} * kChannels, into);
    };
    // Which quantum a reader run handed on: '.' silence, '?' none the writer had.
    const auto which = [&](const std::vector<float>& out) {
      if (std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; })) return '.';
      for (std::size_t i = 0; i < quanta.size(); ++i) {
        bool same = true;
        for (std::uint32_t k = 0; same && k < kQuantum; ++k)
          same = out[k * kChannels] == sample(i, k) && out[k * kChannels + 1] == sample(i, k);
        if (same) return static_cast<char>('0' + i);
      }
      return '?';
    };
    WriterPosition writer;
    ReaderPosition reader;
    std::string read, wrote;
    std::size_t next = 0;
    std::vector<float> buffer(kQuantum * kChannels), out(kQuantum * kChannels);
    const auto runReader = [&](double t) {
      std::fill(out.begin(), out.end(), 1.0f);
      runReaderNode(reader, writer, t, kQuantum, kChannels, out.data(), true, readRing);
      read += which(out);
    };
    for (std::size_t cycle = 0; c.runs[cycle] != '\0'; ++cycle) {
      const double t = static_cast<double>(cycle * kQuantum);
      for (int run = 0; run < c.runs[cycle] - '0' && next < quanta.size(); ++run) {
        const std::size_t index = next++;
        for (std::uint32_t k = 0; k < kQuantum; ++k)
          buffer[k * kChannels] = buffer[k * kChannels + 1] = sample(index, k);
        wroteAt = -1;
        runWriterNode(writer, t, kQuantum, kChannels, buffer.data(), writeRing);
        wrote += wroteAt < 0 ? 'x' : static_cast<char>('0' + (wroteAt - t) / kQuantum);
        runReader(t);
      }
      if (std::find(c.readerAgain.begin(), c.readerAgain.end(), cycle) != c.readerAgain.end())
        runReader(t);
    }
    EXPECT_EQ(wrote, c.ahead);
    EXPECT_EQ(read, c.read);
  }
}

// Behind its cycle, more than the largest quantum ahead, or forgotten (the
// graph resumed): the writer writes at the cycle's own time.
TEST(WriterPosition, BehindFarAheadOrForgottenWritesAtTheCyclesOwnTime) {
  std::vector<float> loud(kQuantum * kChannels, 0.45f);
  WriterPosition w;
  EXPECT_EQ(w.start(1000, kQuantum, kChannels, loud.data()), 1000);
  EXPECT_EQ(w.start(1000, kQuantum, kChannels, loud.data()), 1000 + kQuantum);
  // Behind (a cycle missed): the cycle's own time.
  EXPECT_EQ(w.start(5000, kQuantum, kChannels, loud.data()), 5000);
  // The clock went back by more than the largest quantum: the cycle's own time.
  EXPECT_EQ(w.start(5000 - ReaderPosition::kMostLag - 1, kQuantum, kChannels, loud.data()),
            5000 - ReaderPosition::kMostLag - 1);
  w.forget();
  EXPECT_EQ(w.start(20000, kQuantum, kChannels, loud.data()), 20000);
}

}  // namespace
}  // namespace veyra::audiohost
