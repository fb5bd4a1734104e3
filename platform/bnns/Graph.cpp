// The BNNS Graph stand-in: a program compiled into one blob, run from a read-only map.
#include "platform/bnns/Graph.h"

#include <cstring>
#include <fstream>
#include <limits>
#include <set>

#include "platform/coreml/ModelError.h"
#include "platform/coreml/Program.h"
#include "platform/coreml/detail/Half.h"
#include "platform/coreml/detail/ModelFiles.h"

namespace platform::bnns {

namespace cm = platform::coreml;

namespace {

// Packs a validated model into one byte blob and runs such a blob over the caller's buffers.
// compileFromFile lays out a 64-byte header, the program text, the weight table, then names and
// data, all located by offsets from the blob's start. parseBlob checks those offsets and turns the
// table into pointers into the blob; the free argument queries and Context::make both start from
// it. Context::make compiles the parsed program and records one slot per argument, which execute
// uses to copy values into and out of a float arena. Writer and parser share the constants below,
// so a layout change must reach both.
constexpr char kMagic[8] = {'V', 'Y', 'B', 'N', 'N', 'S', 'G', '1'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 64;
constexpr size_t kEntrySize = 32;
constexpr uint32_t kMaxWeights = 1u << 20;

// Header field offsets.
constexpr size_t kOffVersion = 8, kOffFlags = 12, kOffTotal = 16, kOffChecksum = 24,
                 kOffProgram = 32, kOffProgramSize = 40, kOffTable = 48, kOffCount = 56;

// Copies through memcpy because a field may sit at an address not aligned for T. There is no
// bounds check, so the caller must have proved that sizeof(T) bytes are there.
template <class T>
T get(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// The blob must already be resized to cover at + sizeof(T); this overwrites bytes and never grows
// the vector.
template <class T>
void put(std::vector<std::byte>& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof(T));
}

// 64-bit hash over whole words; any change confined to one word changes it.
uint64_t checksum(const std::byte* p, size_t n) {
  // The length goes into the seed. Xor with a word, multiplication by an odd constant and the
  // final shift-xor are all reversible steps, so two different states never merge when the
  // remaining words agree.
  uint64_t h = 0xcbf29ce484222325ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) h = (h ^ get<uint64_t>(p + i)) * 0x100000001b3ull;
  // The last 0 to 7 bytes are padded with zeros to a full word. When n is a multiple of 8 the tail
  // is zero but is still mixed in, and rehash in the tests must do the same.
  uint64_t tail = 0;
  std::memcpy(&tail, p + i, n - i);
  h = (h ^ tail) * 0x100000001b3ull;
  return h ^ (h >> 29);
}

// Subtracts instead of adding so that a huge size cannot wrap. With offset 10, size 2^64-1 and
// total 100, the sum would wrap to 9 and pass, while size <= 90 fails.
bool inBounds(uint64_t offset, uint64_t size, uint64_t total) {
  return offset <= total && size <= total - offset;
}

struct Parsed {
  cm::ProgramText text;
  struct Weight {
    std::string name;
    cm::ElementType type;
    const std::byte* data;
    size_t size;
  };
  // The data pointers lead into the blob itself, so they are valid only as long as the blob's
  // bytes are.
  std::vector<Weight> weights;
  bool singleThread = false;
};

// Validates the blob's layout and parses its program; throws std::runtime_error.
Parsed parseBlob(Graph graph) {
  // Throws every time, so the code after a failed check never runs and later lines may rely on all
  // earlier checks.
  auto fail = [](const std::string& what) -> void {
    throw std::runtime_error("invalid BNNS graph: " + what);
  };
  if (!graph.data) fail("no data");
  const std::byte* b = static_cast<const std::byte*>(graph.data);
  const uint64_t n = graph.size;
  // Must precede the field reads below, which use fixed offsets within the first 64 bytes.
  if (n < kHeaderSize) fail("truncated header");
  if (std::memcmp(b, kMagic, 8) != 0) fail("bad magic");
  if (get<uint32_t>(b + kOffVersion) != kVersion) fail("unsupported version");
  if (get<uint64_t>(b + kOffTotal) != n) fail("size mismatch (truncated or extended)");
  // Covers only the bytes after the header. Header fields are therefore checked one by one, here
  // and below.
  if (get<uint64_t>(b + kOffChecksum) != checksum(b + kHeaderSize, n - kHeaderSize))
    fail("checksum mismatch");
  uint32_t flags = get<uint32_t>(b + kOffFlags);
  // Bit 0 is the only flag in use; any other bit is refused rather than ignored.
  if (flags & ~1u) fail("unknown flags");
  uint64_t progOff = get<uint64_t>(b + kOffProgram), progSize = get<uint64_t>(b + kOffProgramSize);
  if (progOff < kHeaderSize || !inBounds(progOff, progSize, n)) fail("program outside the blob");
  uint64_t tableOff = get<uint64_t>(b + kOffTable);
  uint32_t count = get<uint32_t>(b + kOffCount);
  if (get<uint32_t>(b + kOffCount + 4) != 0) fail("reserved field set");
  // The count is widened to 64 bits before it is multiplied, and is capped before the loop below
  // trusts it.
  if (count > kMaxWeights || tableOff < kHeaderSize ||
      !inBounds(tableOff, uint64_t(count) * kEntrySize, n))
    fail("weight table outside the blob");
  Parsed parsed;
  parsed.singleThread = flags & 1u;
  std::string_view program(reinterpret_cast<const char*>(b + progOff), size_t(progSize));
  parsed.text = cm::parseProgramText(program, "graph");
  std::set<std::string, std::less<>> names;
  for (uint32_t i = 0; i < count; ++i) {
    const std::byte* e = b + tableOff + uint64_t(i) * kEntrySize;
    uint64_t nameOff = get<uint64_t>(e);
    uint32_t nameSize = get<uint32_t>(e + 8);
    uint32_t type = get<uint32_t>(e + 12);
    uint64_t dataOff = get<uint64_t>(e + 16), dataSize = get<uint64_t>(e + 24);
    if (!inBounds(nameOff, nameSize, n) || nameSize == 0) fail("weight name outside the blob");
    if (type != 1 && type != 2) fail("unknown weight element type");
    if (!inBounds(dataOff, dataSize, n) || dataOff < kHeaderSize)
      fail("weight data outside the blob");
    std::string name(reinterpret_cast<const char*>(b + nameOff), nameSize);
    // insert reports false for a name already seen, so a lookup by name has exactly one possible
    // entry.
    if (!cm::isValidName(name) || !names.insert(name).second) fail("bad or repeated weight name");
    // Type codes 1 and 2 are the ones compileFromFile writes for float16 and float32.
    parsed.weights.push_back({name, type == 1 ? cm::ElementType::float16 : cm::ElementType::float32,
                              b + dataOff, size_t(dataSize)});
  }
  return parsed;
}

// Serves weights to the program compiler straight from the blob. It keeps a reference to the
// Parsed object, which must outlive it; Context::make holds both as locals for the duration of the
// compile.
class BlobWeights final : public cm::WeightSource {
 public:
  explicit BlobWeights(const Parsed& p) : p_(p) {}
  std::optional<std::span<const std::byte>> weightBytes(std::string_view name) override {
    for (const auto& w : p_.weights)
      if (w.name == name) {
        // The table's element type must be the declared one.
        for (const auto& d : p_.text.weights)
          if (d.name == name && d.type != w.type) return std::nullopt;
        return std::span<const std::byte>(w.data, w.size);
      }
    return std::nullopt;
  }
  std::string describe(std::string_view name) const override {
    return "graph weight " + std::string(name);
  }

 private:
  const Parsed& p_;
};

// Fixes the public argument order: outputs, inputs, states. Context::make must push its slots in
// the same order, or the free argumentPosition and the member would disagree.
std::vector<std::string> argumentNames(const cm::ProgramText& t) {
  std::vector<std::string> names;
  for (const auto& d : t.outputs) names.push_back(d.name);
  for (const auto& d : t.inputs) names.push_back(d.name);
  for (const auto& d : t.states) names.push_back(d.name);
  return names;
}

}  // namespace

std::shared_ptr<const CompiledGraph> compileFromFile(const std::filesystem::path& model,
                                                     const CompileOptions& options,
                                                     std::string* error) {
  try {
    auto files = cm::detail::ModelFiles::read(model);
    cm::ProgramText text = cm::parseProgramText(files.programText, files.name);
    cm::CompiledProgram::compile(text, files.name, files, false);  // full validation
    // The blob stores the text formatted from the parsed program, not the file's own bytes;
    // parseBlob reads it back with the same parser.
    std::string program = cm::formatProgramText(text);

    std::vector<std::byte> blob(kHeaderSize);
    // Pads the blob with zero bytes up to a multiple of a, so a size of 70 with a = 8 becomes 72.
    auto align = [&](size_t a) { blob.resize((blob.size() + a - 1) / a * a); };
    size_t progOff = blob.size();
    blob.resize(blob.size() + program.size());
    std::memcpy(blob.data() + progOff, program.data(), program.size());
    align(8);
    size_t tableOff = blob.size();
    // The whole table is reserved first and each entry filled in once its name and data have
    // offsets. Positions are kept as offsets because a resize may move the blob's storage.
    blob.resize(blob.size() + text.weights.size() * kEntrySize);
    for (size_t i = 0; i < text.weights.size(); ++i) {
      const auto& w = text.weights[i];
      size_t nameOff = blob.size();
      blob.resize(blob.size() + w.name.size());
      std::memcpy(blob.data() + nameOff, w.name.data(), w.name.size());
      // Weight data starts at a multiple of 64 from the blob's start.
      align(64);
      // Validated above, and read again: the compile let each weight's bytes go once copied.
      auto bytes = files.weightBytes(w.name);
      if (!bytes)
        throw cm::ModelError(cm::ModelErrorKind::io,
                             "model '" + files.name + "': cannot read " + files.describe(w.name));
      size_t dataOff = blob.size();
      blob.resize(blob.size() + bytes->size());
      if (!bytes->empty()) std::memcpy(blob.data() + dataOff, bytes->data(), bytes->size());
      size_t e = tableOff + i * kEntrySize;
      put<uint64_t>(blob, e, nameOff);
      put<uint32_t>(blob, e + 8, uint32_t(w.name.size()));
      put<uint32_t>(blob, e + 12, w.type == cm::ElementType::float16 ? 1u : 2u);
      put<uint64_t>(blob, e + 16, dataOff);
      put<uint64_t>(blob, e + 24, bytes->size());
    }
    // The padding has to come before the total size and checksum are written, since both take it
    // into account.
    align(8);
    std::memcpy(blob.data(), kMagic, 8);
    put<uint32_t>(blob, kOffVersion, kVersion);
    put<uint32_t>(blob, kOffFlags, options.targetSingleThread ? 1u : 0u);
    put<uint64_t>(blob, kOffTotal, blob.size());
    put<uint64_t>(blob, kOffProgram, progOff);
    put<uint64_t>(blob, kOffProgramSize, program.size());
    put<uint64_t>(blob, kOffTable, tableOff);
    put<uint32_t>(blob, kOffCount, uint32_t(text.weights.size()));
    put<uint32_t>(blob, kOffCount + 4, 0u);
    put<uint64_t>(blob, kOffChecksum,
                  checksum(blob.data() + kHeaderSize, blob.size() - kHeaderSize));

    if (options.outputPath) {
      std::ofstream out(*options.outputPath, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
      // Flushing before the test brings out write errors that would otherwise stay hidden in the
      // stream's buffer. A failed open also ends up in this test.
      out.flush();
      if (!out) {
        if (error) *error = "cannot write " + options.outputPath->string();
        return nullptr;
      }
    }
    return std::make_shared<const CompiledGraph>(std::move(blob));
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
}

int64_t argumentPosition(Graph graph, std::string_view name) {
  try {
    // Each call parses and checksums the entire blob, so repeated lookups are cheaper through a
    // Context.
    auto names = argumentNames(parseBlob(graph).text);
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return int64_t(i);
  } catch (const std::exception&) {
  }
  return -1;
}

int64_t argumentCount(Graph graph) {
  try {
    return int64_t(argumentNames(parseBlob(graph).text).size());
  } catch (const std::exception&) {
    return -1;
  }
}

std::unique_ptr<Context> Context::make(Graph graph, std::string* error) {
  try {
    Parsed parsed = parseBlob(graph);
    BlobWeights weights(parsed);
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<Context> context(new Context());
    context->singleThread_ = parsed.singleThread;
    context->program_ = cm::CompiledProgram::compile(parsed.text, "graph", weights, true);
    const auto& p = *context->program_;
    // Slot offsets count floats from the arena's start, not bytes. The second field is the kind
    // that execute branches on.
    for (const auto& b : p.outputs())
      context->slots_.push_back(
          {b.name, 0, b.type == cm::ElementType::float16, size_t(b.count), b.offset});
    for (const auto& b : p.inputs())
      context->slots_.push_back(
          {b.name, 1, b.type == cm::ElementType::float16, size_t(b.count), b.offset, !b.read});
    for (const auto& b : p.states())
      context->slots_.push_back(
          {b.name, 2, b.type == cm::ElementType::float16, size_t(b.count), b.offset});
    return context;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
}

Context::~Context() = default;

int Context::setArgumentType(ArgumentType) { return kStatusOK; }

int64_t Context::argumentPosition(std::string_view name) const {
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].name == name) return int64_t(i);
  return -1;
}

size_t Context::argumentCount() const { return slots_.size(); }

// The view points into the slot's own string and is valid only while the context lives.
std::string_view Context::argumentName(size_t position) const {
  return position < slots_.size() ? std::string_view(slots_[position].name) : std::string_view();
}

size_t Context::argumentByteSize(size_t position) const {
  if (position >= slots_.size()) return 0;
  // Four half values take 4 * 2 = 8 bytes; four floats take 16.
  return slots_[position].count * (slots_[position].half ? 2 : 4);
}

// The extra 64 bytes pay for the rounding in execute, which can skip up to 63 bytes at the front.
size_t Context::workspaceSize() const { return program_->arenaFloats() * sizeof(float) + 64; }

int Context::execute(size_t count, const Argument* arguments, size_t workspaceBytes,
                     void* workspace) const noexcept {
  // A null table is accepted only for a graph without arguments.
  if (count != slots_.size() || (count && !arguments)) return kStatusArgumentCount;
  // Inputs that no op reads still need a valid pointer and size, although they are skipped when
  // copying in.
  for (size_t i = 0; i < count; ++i)
    if (!arguments[i].data || arguments[i].size < argumentByteSize(i)) return kStatusArgument;
  if (!workspace || workspaceBytes < workspaceSize()) return kStatusWorkspace;
  auto base = reinterpret_cast<uintptr_t>(workspace);
  // Rounds up to the next multiple of 64: a base of 100 becomes 128, and a base of 128 stays.
  float* arena = reinterpret_cast<float*>((base + 63) / 64 * 64);

  for (size_t i = 0; i < count; ++i) {
    const Slot& s = slots_[i];
    // Outputs have nothing to bring in. The arena holds floats throughout, so half arguments are
    // widened here and narrowed again after the run.
    if (s.kind == 0 || s.unread) continue;
    if (s.half)
      cm::detail::halfToFloat(static_cast<const uint16_t*>(arguments[i].data), arena + s.offset,
                              s.count);
    else
      std::memcpy(arena + s.offset, arguments[i].data, s.count * sizeof(float));
  }
  // Returning before the copy-out leaves the caller's outputs and states as they were when an op
  // fails.
  if (program_->run(arena)) return kStatusFailed;
  for (size_t i = 0; i < count; ++i) {
    const Slot& s = slots_[i];
    // Inputs are never written back; a state goes back to the buffer it was read from.
    if (s.kind == 1) continue;
    if (s.half)
      cm::detail::floatToHalf(arena + s.offset, static_cast<uint16_t*>(arguments[i].data), s.count);
    else
      std::memcpy(arguments[i].data, arena + s.offset, s.count * sizeof(float));
  }
  return kStatusOK;
}

}  // namespace platform::bnns
