// Reads the 16 kHz Silero VAD v6 weights out of the upstream ONNX file.
#include "SileroWeights.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

namespace silero {

namespace {

// Walks the protobuf wire format by hand to pull a fixed set of named float tensors out of an ONNX
// model. Reader steps through one message field by field, and a nested message is read by opening
// another Reader on the bytes of its field. readWeights descends this way from model to graph to
// If node to branch, then checks each wanted Constant before copying its data. Until that copy,
// everything is a view into the caller's buffer, which must stay alive throughout the parse.
// Malformed or unexpected input ends in WeightsError, so no partial result is returned.
constexpr std::string_view kPrefix = "If_0_then_branch__Inline_0__";

// A protobuf message as a cursor over its bytes.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool done() const { return p_ >= end_; }

  // Each byte carries seven bits, lowest group first, and a set high bit means another byte
  // follows. Bytes AC 02 give 44 + (2 << 7) = 300. Ten bytes cover 64 bits, so a tenth byte that
  // still asks for more is an error.
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) throw WeightsError("truncated varint");
      const uint8_t b = *p_++;
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    throw WeightsError("varint too long");
  }

  struct Field {
    uint32_t number;
    uint32_t wire;
    uint64_t value;                  // wire 0
    std::span<const uint8_t> bytes;  // wire 2
  };

  // The key packs the field number above a three-bit wire type: 0x3A is 58, so number 7, wire 2.
  // Fixed-width values are stepped over without being stored, leaving value and bytes empty.
  Field next() {
    const uint64_t key = varint();
    Field f{uint32_t(key >> 3), uint32_t(key & 7), 0, {}};
    switch (f.wire) {
      case 0: f.value = varint(); break;
      case 1: skip(8); break;
      case 5: skip(4); break;
      case 2: {
        const uint64_t n = varint();
        // Compared as a length before the pointer moves, because a huge n could overflow p_ + n.
        // This keeps p_ at or before end_.
        if (n > uint64_t(end_ - p_)) throw WeightsError("field runs past the end of its message");
        f.bytes = {p_, size_t(n)};
        p_ += n;
        break;
      }
      default: throw WeightsError("unsupported wire type " + std::to_string(f.wire));
    }
    return f;
  }

 private:
  void skip(size_t n) {
    if (n > size_t(end_ - p_)) throw WeightsError("truncated field");
    p_ += n;
  }
  const uint8_t* p_;
  const uint8_t* end_;
};

std::string_view text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// First length-delimited field with the given number.
std::optional<std::span<const uint8_t>> bytesField(std::span<const uint8_t> msg, uint32_t number) {
  Reader r(msg);
  while (!r.done()) {
    auto f = r.next();
    // A field with the right number but another wire type is passed over, and the search goes on.
    if (f.number == number && f.wire == 2) return f.bytes;
  }
  return std::nullopt;
}

struct RawTensor {
  std::vector<int64_t> dims;
  int64_t dataType = 0;
  std::span<const uint8_t> raw;
  // Tells an absent data field from one that is present but empty.
  bool hasRaw = false;
};

RawTensor parseTensor(std::span<const uint8_t> msg) {
  RawTensor t;
  Reader r(msg);
  while (!r.done()) {
    auto f = r.next();
    if (f.number == 1 && f.wire == 0) {
      // Repeated integers may arrive one per field or packed into a single field; both forms
      // append, so dimension order is kept.
      t.dims.push_back(int64_t(f.value));
    } else if (f.number == 1 && f.wire == 2) {  // packed dims
      Reader packed(f.bytes);
      while (!packed.done()) t.dims.push_back(int64_t(packed.varint()));
    } else if (f.number == 2 && f.wire == 0) {
      t.dataType = int64_t(f.value);
    } else if (f.number == 9 && f.wire == 2) {
      t.raw = f.bytes;
      t.hasRaw = true;
    }
  }
  return t;
}

}  // namespace

const std::vector<TensorSpec>& requiredTensors() {
  static const std::vector<TensorSpec> specs = {
      {"stft.forward_basis_buffer", {258, 1, 256}},
      {"encoder.0.reparam_conv.weight", {128, 129, 3}},
      {"encoder.0.reparam_conv.bias", {128}},
      {"encoder.1.reparam_conv.weight", {64, 128, 3}},
      {"encoder.1.reparam_conv.bias", {64}},
      {"encoder.2.reparam_conv.weight", {64, 64, 3}},
      {"encoder.2.reparam_conv.bias", {64}},
      {"encoder.3.reparam_conv.weight", {128, 64, 3}},
      {"encoder.3.reparam_conv.bias", {128}},
      {"decoder.rnn.weight_ih", {512, 128}},
      {"decoder.rnn.weight_hh", {512, 128}},
      {"decoder.rnn.bias_ih", {512}},
      {"decoder.rnn.bias_hh", {512}},
      {"decoder.decoder.2.weight", {1, 128, 1}},
      {"decoder.decoder.2.bias", {1}},
  };
  return specs;
}

Weights readWeights(std::span<const uint8_t> onnx) {
  auto graph = bytesField(onnx, 7);
  if (!graph) throw WeightsError("no graph in the model");

  // The top-level If node and its then_branch graph.
  std::optional<std::span<const uint8_t>> branch;
  Reader nodes(*graph);
  // An If node that yields no then_branch graph leaves branch empty, so the search moves on to the
  // next node.
  while (!nodes.done() && !branch) {
    auto f = nodes.next();
    if (f.number != 1 || f.wire != 2) continue;
    auto op = bytesField(f.bytes, 4);
    if (!op || text(*op) != "If") continue;
    Reader attrs(f.bytes);
    while (!attrs.done()) {
      auto a = attrs.next();
      if (a.number != 5 || a.wire != 2) continue;
      auto name = bytesField(a.bytes, 1);
      if (name && text(*name) == "then_branch") {
        branch = bytesField(a.bytes, 6);
        break;
      }
    }
  }
  if (!branch) throw WeightsError("no then_branch graph under an If node");

  std::map<std::string, std::vector<int64_t>> wanted;
  for (const auto& s : requiredTensors()) wanted[s.name] = s.shape;

  Weights out;
  Reader branchNodes(*branch);
  while (!branchNodes.done()) {
    auto f = branchNodes.next();
    if (f.number != 1 || f.wire != 2) continue;
    std::optional<std::string_view> op, output;
    std::optional<std::span<const uint8_t>> attribute;
    Reader node(f.bytes);
    // Fields are gathered first and judged after the loop, so their order within the node doesn't
    // matter.
    while (!node.done()) {
      auto n = node.next();
      if (n.wire != 2) continue;
      if (n.number == 4)
        op = text(n.bytes);
      else if (n.number == 2 && !output)
        output = text(n.bytes);
      else if (n.number == 5 && !attribute)
        attribute = n.bytes;
    }
    if (!op || *op != "Constant" || !output || !output->starts_with(kPrefix)) continue;
    // "If_0_then_branch__Inline_0__decoder.rnn.bias_ih" becomes "decoder.rnn.bias_ih". The prefix
    // test above guarantees substr a valid start.
    const std::string name(output->substr(kPrefix.size()));
    auto it = wanted.find(name);
    if (it == wanted.end()) continue;
    if (!attribute) throw WeightsError(name + ": Constant without a value");
    auto tensorBytes = bytesField(*attribute, 5);
    if (!tensorBytes) throw WeightsError(name + ": Constant value is not a tensor");
    RawTensor raw = parseTensor(*tensorBytes);
    // 1 is FLOAT in ONNX's tensor data types.
    if (raw.dataType != 1)
      throw WeightsError(name + ": data type " + std::to_string(raw.dataType) + ", expected float");
    // Must come before the product below: once the dimensions match the required ones, count is
    // positive and small. For {128, 129, 3} it is 49536, so 198144 bytes are expected.
    if (raw.dims != it->second) throw WeightsError(name + ": unexpected shape");
    int64_t count = 1;
    for (auto d : raw.dims) count *= d;
    if (!raw.hasRaw || raw.raw.size() != size_t(count) * 4)
      throw WeightsError(name + ": raw data of " + std::to_string(raw.raw.size()) +
                         " bytes, expected " + std::to_string(count * 4));
    Tensor t;
    t.shape = raw.dims;
    t.values.resize(size_t(count));
    // Copied rather than cast, since the bytes may not be aligned for float. The size check above
    // makes source and destination equal in length.
    std::memcpy(t.values.data(), raw.raw.data(), raw.raw.size());  // little-endian host
    // emplace would silently keep the first tensor, so a repeat has to be caught here.
    if (out.count(name)) throw WeightsError(name + ": defined twice");
    out.emplace(name, std::move(t));
  }
  for (const auto& s : requiredTensors())
    if (!out.count(s.name)) throw WeightsError(std::string("missing tensor ") + s.name);
  return out;
}

Weights readWeightsFile(const std::filesystem::path& onnxFile) {
  std::ifstream in(onnxFile, std::ios::binary);
  if (!in) throw WeightsError("cannot open " + onnxFile.string());
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // The buffer dies on return, which is fine because the tensors own their values.
  return readWeights(bytes);
}

}  // namespace silero
