#pragma once

// SHA-256 digests (OpenSSL), as raw bytes or lower-case hexadecimal text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace platform::foundation {

using SHA256Digest = std::array<std::uint8_t, 32>;

// Incremental hasher: feed any number of pieces, then finalize once.
class SHA256 {
 public:
  SHA256();
  ~SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;

  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // Feeds a whole file's content; throws FileError when it cannot be read.
  void updateWithFile(const std::filesystem::path& file);

  SHA256Digest finalize();
  std::string finalizeHex();

 private:
  void* context_;
};

std::string hexString(std::span<const std::uint8_t> bytes);

SHA256Digest sha256(std::span<const std::byte> bytes);
std::string sha256Hex(std::span<const std::byte> bytes);
std::string sha256Hex(std::string_view bytes);
// Throws FileError when the file cannot be read.
std::string sha256HexOfFile(const std::filesystem::path& file);

}  // namespace platform::foundation
