// A detector of a shared machine's stalls for tests that run in real time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace testsupport {

// Wake-ups of a real-time thread on every processor of this process (or of
// one thread free to run on any of them), each due every 2 ms. One that
// comes more than the threshold late (15 ms unless told otherwise) means the
// processor itself was taken away (this machine is a virtual one, shared):
// the graph then skips cycles whatever its clients do, and the leg's worker
// falls behind. The probe runs above the priority of PipeWire's data
// threads, so nothing in the session delays it. Without real-time scheduling
// it counts nothing.
class StallProbe {
 public:
  static constexpr std::int64_t kPeriodNs = 2'000'000;
  static constexpr std::int64_t kStallNs = 15'000'000;
  // The first this many stalls are kept with their times.
  static constexpr std::size_t kKeptStalls = 4096;

  // One late wake-up: when it came (CLOCK_MONOTONIC), how late, and on which
  // processor (-1 for the one thread free to run anywhere).
  struct Stall {
    std::int64_t wokeNs = 0;
    std::int64_t lateNs = 0;
    int cpu = -1;
  };

  enum class Threads { everyProcessor, one };
  explicit StallProbe(std::int64_t thresholdNs = kStallNs,
                      Threads threads = Threads::everyProcessor);
  ~StallProbe() { stop(); }
  /// Starts one probe thread per processor this process may use (or the one thread).
  void start();
  /// Stops and joins them.
  void stop();
  int stalls() const { return stalls_.load(); }
  double worstMs() const { return static_cast<double>(worstNs_.load()) / 1e6; }
  bool realtime() const { return realtime_.load(); }
  /// The stalls seen, in the order they were noted (the first kKeptStalls);
  /// complete once stop() has returned.
  std::vector<Stall> stallTimes() const;

 private:
  void run(int cpu);

  const std::int64_t thresholdNs_;
  const Threads threadsKind_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> realtime_{true};
  std::atomic<int> stalls_{0};
  std::atomic<std::int64_t> worstNs_{0};
  std::unique_ptr<Stall[]> kept_{new Stall[kKeptStalls]};
};

}  // namespace testsupport
