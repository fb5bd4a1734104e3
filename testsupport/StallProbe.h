// A detector of a shared machine's stalls for tests that run in real time.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace testsupport {

// Wake-ups of a real-time thread on every processor of this process, each
// due every 2 ms. One that comes more than 15 ms late means the processor
// itself was taken away (this machine is a virtual one, shared): the graph
// then skips cycles whatever its clients do, and the leg's worker falls
// behind. The probe runs above the priority of PipeWire's data threads, so
// nothing in the session delays it. Without real-time scheduling it counts
// nothing.
class StallProbe {
 public:
  static constexpr std::int64_t kPeriodNs = 2'000'000;
  static constexpr std::int64_t kStallNs = 15'000'000;

  ~StallProbe() { stop(); }
  /// Starts one probe thread per processor this process may use.
  void start();
  /// Stops and joins them.
  void stop();
  int stalls() const { return stalls_.load(); }
  double worstMs() const { return static_cast<double>(worstNs_.load()) / 1e6; }
  bool realtime() const { return realtime_.load(); }

 private:
  void run(int cpu);

  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> realtime_{true};
  std::atomic<int> stalls_{0};
  std::atomic<std::int64_t> worstNs_{0};
};

}  // namespace testsupport
