// Process and system facts.
#include "platform/foundation/System.h"

#include <malloc.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace platform::foundation {

std::string randomUUIDString() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // getrandom is the kernel's source; it blocks only before the pool is initialised.
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
      if (n <= 0) throw std::runtime_error("no source of randomness");
      filled += static_cast<std::size_t>(n);
    }
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0f];
  }
  return text;
}

int processIdentifier() noexcept { return static_cast<int>(::getpid()); }

std::size_t pageSize() noexcept {
  static const std::size_t size = [] {
    const long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
  }();
  return size;
}

bool mapLargeAllocationsApart(std::size_t bytes) noexcept {
  if (bytes == 0 || bytes > static_cast<std::size_t>(INT_MAX)) return false;
  // A fixed threshold also ends glibc's raising of it (and of the trim threshold) as mapped
  // blocks are freed.
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)) == 1;
}

std::size_t residentBytes() noexcept {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * pageSize();
}

}  // namespace platform::foundation
