// Counts heap allocations and mutex acquisitions made inside the audio
// server's real-time sections (IO cycles), on whatever thread they run, using
// the counters of testsupport.
#pragma once

#include <cstdint>

namespace platform::coreaudio::testing {

class RealtimeCounting {
 public:
  RealtimeCounting();  // installs the section hook and zeroes the counts
  ~RealtimeCounting();
  RealtimeCounting(const RealtimeCounting&) = delete;
  RealtimeCounting& operator=(const RealtimeCounting&) = delete;

  std::uint64_t allocations() const;
  std::uint64_t lockAcquisitions() const;
  std::uint64_t sections() const;
};

}  // namespace platform::coreaudio::testing
