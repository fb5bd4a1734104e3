// SHA-256 digests over OpenSSL.
#include "platform/foundation/SHA256.h"

#include "platform/foundation/Files.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace platform::foundation {

namespace {
// Computes SHA-256 digests through an OpenSSL context that each hasher owns from construction to
// destruction. The class holds it as a void pointer, which keeps OpenSSL types out of the header,
// and ctx casts it back for the library calls. Data enters through update, directly or in blocks
// read from a file, and finalize ends the computation. The one-shot functions build a local
// hasher, feed it one input and finalize it.
EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

SHA256::SHA256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(ctx(context_), EVP_sha256(), nullptr) != 1) {
    // A destructor does not run for an object whose constructor throws, so the context is freed
    // here. EVP_MD_CTX_free accepts null, which covers a failed allocation.
    EVP_MD_CTX_free(ctx(context_));
    throw std::runtime_error("SHA-256 unavailable");
  }
}

SHA256::~SHA256() { EVP_MD_CTX_free(ctx(context_)); }

void SHA256::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(ctx(context_), data, size);
}

void SHA256::update(std::span<const std::byte> bytes) { update(bytes.data(), bytes.size()); }
void SHA256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void SHA256::updateWithFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError::fromErrno(errno, "read", file);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read error is saved first.
      const int error = errno;
      ::close(fd);
      throw FileError::fromErrno(error, "read", file);
    }
    if (n == 0) break;
    update(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

SHA256Digest SHA256::finalize() {
  SHA256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx(context_), digest.data(), &length);
  return digest;
}

std::string SHA256::finalizeHex() {
  const auto digest = finalize();
  return hexString(digest);
}

std::string hexString(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // High four bits first: 0xA7 gives "a", then "7".
    text += digits[b >> 4];
    text += digits[b & 0x0f];
  }
  return text;
}

SHA256Digest sha256(std::span<const std::byte> bytes) {
  SHA256 hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

std::string sha256Hex(std::span<const std::byte> bytes) {
  SHA256 hasher;
  hasher.update(bytes);
  return hasher.finalizeHex();
}

std::string sha256Hex(std::string_view bytes) {
  SHA256 hasher;
  hasher.update(bytes);
  return hasher.finalizeHex();
}

std::string sha256HexOfFile(const std::filesystem::path& file) {
  SHA256 hasher;
  hasher.updateWithFile(file);
  return hasher.finalizeHex();
}

}  // namespace platform::foundation
