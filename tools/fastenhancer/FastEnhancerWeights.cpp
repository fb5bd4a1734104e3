// Reads the FastEnhancer weight files.
#include "FastEnhancerWeights.h"

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tools::fastenhancer {

// Loads a weight file into a map of named tensors and gives up at the first check that fails.
// hyperFor turns a size name into the dimensions the rest depends on: expectedFloatCount derives
// the payload length from them, and readWeights uses them to check the header and to size the
// slices. Once header and checksum pass, a Slicer walks the payload from front to back, so the
// sequence of take calls is the file layout. That sequence, the formula in expectedFloatCount and
// the names looked up in buildModel have to change together.
Hyper hyperFor(const std::string& size) {
  if (size == "tiny") return {"tiny", 0, 24, 2, 20, 24, 2, 4};
  if (size == "base") return {"base", 1, 48, 2, 36, 36, 3, 4};
  if (size == "small") return {"small", 2, 64, 3, 48, 48, 3, 4};
  throw std::invalid_argument("unknown FastEnhancer size '" + size + "' (tiny, base or small)");
}

// Sums the segments in file order. In each of the r blocks the 11 square matrices are six for the
// GRU, one for fc and four for attention, and the 9 vectors split four, one and four. The lone f2
// * c2 is the pe table, held once. For tiny: 432 + 3552 + 3592 + 9160 + 480 + 3600 + 5952 + 1586 =
// 28354 floats.
std::size_t expectedFloatCount(const Hyper& h) {
  const std::size_t c1 = h.c1, c2 = h.c2, f2 = h.f2, e = h.e, r = h.r;
  return 18 * c1 + e * (3 * c1 * c1 + 2 * c1) + (128 * f2 + c1 * c2 + 2 * c2) +
         r * (11 * c2 * c2 + 9 * c2) + f2 * c2 + (c1 * c2 + 2 * c1 + 128 * f2) +
         e * (5 * c1 * c1 + 4 * c1) + (2 * c1 * c1 + 18 * c1 + 2);
}

// Bit-reflected CRC-32, one table lookup per byte; the table is built on the first call and kept.
// Empty input yields 0, since the initial and final inversions cancel.
std::uint32_t crc32(const unsigned char* data, std::size_t size) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

namespace {

// Builds the value by shifts, so header fields read the same on any host. Each byte is widened
// before shifting because it would otherwise promote to int, where << 24 can reach the sign bit.
// The caller guarantees that at + 3 is within bytes.
std::uint32_t u32At(const std::vector<unsigned char>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Hands out consecutive tensors of the payload.
class Slicer {
 public:
  Slicer(const std::vector<float>& payload, TensorMap& out) : payload_(payload), out_(out) {}
  // Copies the next product-of-shape floats and advances, so a call's position decides which data
  // a name receives. The count is taken before shape is moved into the tensor. A repeated name
  // would keep the first tensor yet still advance the offset.
  void take(const std::string& name, std::vector<int64_t> shape) {
    std::size_t count = 1;
    for (int64_t d : shape) count *= static_cast<std::size_t>(d);
    if (offset_ + count > payload_.size()) throw std::runtime_error("payload too short at " + name);
    Tensor t{std::move(shape),
             std::vector<float>(payload_.begin() + static_cast<std::ptrdiff_t>(offset_),
                                payload_.begin() + static_cast<std::ptrdiff_t>(offset_ + count))};
    out_.emplace(name, std::move(t));
    offset_ += count;
  }
  std::size_t offset() const { return offset_; }

 private:
  const std::vector<float>& payload_;
  TensorMap& out_;
  std::size_t offset_ = 0;
};

}  // namespace

TensorMap readWeights(const std::filesystem::path& file, const Hyper& h) {
  auto fail = [&](const std::string& what) {
    throw std::runtime_error(file.string() + ": " + what);
  };
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot open");
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  // Has to come first: the magic and the header fields below are read without bounds checks of
  // their own.
  if (bytes.size() < 20) fail("shorter than the 20-byte header");
  if (std::memcmp(bytes.data(), "FEW1", 4) != 0) fail("magic is not FEW1");
  if (u32At(bytes, 4) != 1) fail("version is not 1");
  if (u32At(bytes, 8) != h.sizeId)
    fail("size id " + std::to_string(u32At(bytes, 8)) + " is not the one of " + h.size);
  const std::size_t count = u32At(bytes, 12);
  // Pinning the count to the expected one also bounds the size arithmetic below, and the length
  // check after it keeps the CRC and the copy inside bytes.
  if (count != expectedFloatCount(h))
    fail("float count " + std::to_string(count) + ", expected " +
         std::to_string(expectedFloatCount(h)));
  if (bytes.size() != 20 + 4 * count) fail("file length does not match the float count");
  if (crc32(bytes.data() + 20, 4 * count) != u32At(bytes, 16)) fail("payload CRC-32 mismatch");

  std::vector<float> payload(count);
  std::memcpy(payload.data(), bytes.data() + 20, 4 * count);  // little-endian host
  for (float v : payload) {
    if (!std::isfinite(v)) fail("payload holds a value that is not finite");
  }

  TensorMap t;
  Slicer s(payload, t);
  const int64_t c1 = h.c1, c2 = h.c2, f2 = h.f2;
  s.take("enc_pre.w", {c1, 2, 8});
  s.take("enc_pre.s", {c1});
  s.take("enc_pre.b", {c1});
  for (int j = 1; j <= h.e; ++j) {
    const std::string p = "enc" + std::to_string(j);
    s.take(p + ".w", {c1, c1, 3});
    s.take(p + ".s", {c1});
    s.take(p + ".b", {c1});
  }
  s.take("rf_pre.fw", {f2, 128});
  s.take("rf_pre.w", {c2, c1});
  s.take("rf_pre.s", {c2});
  s.take("rf_pre.b", {c2});
  for (int i = 0; i < h.r; ++i) {
    const std::string p = "rf" + std::to_string(i) + ".";
    for (const char* g : {"z", "r"}) {
      s.take(p + "gru.W" + g, {c2, c2});
      s.take(p + "gru.U" + g, {c2, c2});
      s.take(p + "gru.b" + g, {c2});
    }
    s.take(p + "gru.Wn", {c2, c2});
    s.take(p + "gru.Un", {c2, c2});
    s.take(p + "gru.bin", {c2});
    s.take(p + "gru.bhn", {c2});
    s.take(p + "fc.W", {c2, c2});
    s.take(p + "fc.b", {c2});
    // Stored in block 0 alone, between its fc and attention tensors; buildModel likewise adds it
    // only there.
    if (i == 0) s.take(p + "pe", {f2, c2});
    for (const char* m : {"q", "k", "v", "o"}) {
      s.take(p + "att.W" + m, {c2, c2});
      s.take(p + "att.b" + m, {c2});
    }
    // These biases double as a sentinel: if an earlier take had the wrong size, nonzero weights
    // would most likely land here. The "o" bias is left out because it may hold real values.
    for (const char* m : {"q", "k", "v"}) {
      for (float v : t.at(p + "att.b" + m).values) {
        if (v != 0.0f) fail(p + "att.b" + m + " is not zero: the file is sliced wrongly");
      }
    }
  }
  // The matrix pair is stored in the opposite order to rf_pre, where fw comes first.
  s.take("rf_post.w", {c1, c2});
  s.take("rf_post.s", {c1});
  s.take("rf_post.b", {c1});
  s.take("rf_post.fw", {128, f2});
  for (int j = 0; j < h.e; ++j) {
    const std::string p = "dec" + std::to_string(j);
    s.take(p + ".w1", {c1, 2 * c1});
    s.take(p + ".s1", {c1});
    s.take(p + ".b1", {c1});
    s.take(p + ".w3", {c1, c1, 3});
    s.take(p + ".s3", {c1});
    s.take(p + ".b3", {c1});
  }
  s.take("dec_post.w1", {c1, 2 * c1});
  s.take("dec_post.s1", {c1});
  s.take("dec_post.b1", {c1});
  s.take("dec_post.wt", {c1, 2, 8});
  s.take("dec_post.bt", {2});
  // take already stops an overrun; this catches the opposite case, a tail left unread when the
  // calls and expectedFloatCount disagree.
  if (s.offset() != count) fail("segments do not cover the payload exactly");
  return t;
}

}  // namespace tools::fastenhancer
