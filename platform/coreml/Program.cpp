// The program of a model container: parsing, validation and compilation into ops.
#include "platform/coreml/Program.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

#include "platform/coreml/ModelError.h"
#include "platform/coreml/detail/Half.h"
#include "platform/coreml/detail/Ops.h"

namespace platform::coreml {

namespace {

constexpr std::string_view kMagic = "veyra-mil";
constexpr int kVersion = 1;
// Upper bounds that keep arithmetic on shapes far from overflow.
constexpr int64_t kMaxDim = int64_t(1) << 31;
// The limit is tested after each single multiplication, so a running count of at most 2^31 times a
// dimension of at most 2^31 is at most 2^62, which still fits int64_t. Raising either limit has to
// keep that product in range.
constexpr int64_t kMaxElements = int64_t(1) << 31;
constexpr size_t kMaxRank = 8;

// Errors in the program go through this function as ModelErrorKind::invalidModel, so a caller can
// catch one exception type for parsing and compiling. It does not return, which lets callers use a
// value straight after testing it.
[[noreturn]] void invalid(std::string message) {
  throw ModelError(ModelErrorKind::invalidModel, std::move(message));
}

// The words are views into the line, so they stay valid as long as the text behind it. A '#'
// starts a comment at the beginning of a word: "a #b" gives one word, while "a#b" stays a single
// word. Counting '\r' as a blank lets files with CRLF line ends parse.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size() || line[i] == '#') break;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// Empty items are kept, so the result has at least one item: "a,,b" gives three with an empty
// middle one, and "" gives one empty item. Callers rely on this to reject stray commas and empty
// lists, because neither isValidName nor parseInt accepts an empty item.
std::vector<std::string_view> splitList(std::string_view text) {
  std::vector<std::string_view> items;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    items.push_back(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

bool parseInt(std::string_view text, int64_t& value) {
  // std::from_chars does not accept a leading plus sign, so one is removed first.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12x" fails although 12 was read. A number too large for
  // int64_t fails through ec.
  return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

}  // namespace

std::string_view rawValue(ElementType type) {
  return type == ElementType::float16 ? "fp16" : "fp32";
}

// The inverse of rawValue. The match is exact and case-sensitive, and an unknown spelling gives
// nullopt so that the caller can report it with its own context.
std::optional<ElementType> elementTypeFromRawValue(std::string_view raw) {
  if (raw == "fp16") return ElementType::float16;
  if (raw == "fp32") return ElementType::float32;
  return std::nullopt;
}

// An empty shape gives 1. The multiplication has no overflow check of its own; checkShape runs
// before defineOutput and aliasOutput pass a new shape here.
int64_t elementCount(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// This form is meant for messages: {2, 3} becomes "[2, 3]", whereas the program text writes the
// same dimensions as "2,3" because a blank would split the word.
std::string formatShape(const Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// The allowed characters leave out blanks, ',', '=' and '#', which the text format uses as
// separators. A valid name therefore survives formatProgramText and parseProgramText unchanged.
bool isValidName(std::string_view name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reads the text line by line and throws at the first bad line, naming the model and the line
// number. It checks syntax, names and sizes; whether ops refer to existing tensors, and whether
// names or labels repeat, is left to ProgramCompiler.
ProgramText parseProgramText(std::string_view text, std::string_view modelName) {
  ProgramText program;
  std::string model(modelName);
  int lineNo = 0;
  bool sawHeader = false;
  size_t pos = 0;
  // The condition includes pos == text.size(), so an empty text still makes one pass and a text
  // ending in a newline yields one more empty line, which is skipped.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // After the last line pos goes one past text.size(), which ends the loop. For "a\n" (size 2)
    // pos takes the values 0, 2 and 3.
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    ++lineNo;
    auto where = [&] {
      return "model '" + model + "': model.mil line " + std::to_string(lineNo) + ": ";
    };
    if (line.find('\0') != std::string_view::npos) invalid(where() + "unexpected NUL byte");
    auto words = splitWords(line);
    if (words.empty()) continue;
    // The first line that holds any word must be the header; blank and comment lines may come
    // before it.
    if (!sawHeader) {
      int64_t version = 0;
      if (words.size() != 2 || words[0] != kMagic || !parseInt(words[1], version))
        invalid(where() + "expected header 'veyra-mil 1'");
      if (version != kVersion)
        invalid(where() + "unsupported program version " + std::string(words[1]));
      sawHeader = true;
      continue;
    }
    std::string_view keyword = words[0];
    if (keyword == "input" || keyword == "output" || keyword == "state" || keyword == "weight") {
      // Exactly four words are required, so the dimensions must be written without blanks, as in
      // "input x fp32 1,80".
      if (words.size() != 4)
        invalid(where() + "expected '" + std::string(keyword) + " <name> <fp16|fp32> <dims>'");
      TensorDecl decl;
      decl.name = std::string(words[1]);
      if (!isValidName(decl.name)) invalid(where() + "invalid name '" + decl.name + "'");
      auto type = elementTypeFromRawValue(words[2]);
      if (!type)
        invalid(where() + "unknown element type '" + std::string(words[2]) + "' of '" + decl.name +
                "'");
      decl.type = *type;
      // The count is checked after each dimension, which stops the product before it can overflow.
      // For "2,3,4" it goes 2, 6, 24. The rank is tested in the same place, so a ninth dimension
      // is refused as soon as it is read.
      int64_t count = 1;
      for (auto item : splitList(words[3])) {
        int64_t d = 0;
        if (!parseInt(item, d) || d < 1 || d > kMaxDim)
          invalid(where() + "invalid dimension '" + std::string(item) + "' of '" + decl.name + "'");
        decl.shape.push_back(d);
        count *= d;
        if (count > kMaxElements || decl.shape.size() > kMaxRank)
          invalid(where() + "tensor '" + decl.name + "' is too large");
      }
      // The keyword is one of four here, so the last branch can only be a weight. Order within
      // each list is the order in the text.
      auto& list = keyword == "input"    ? program.inputs
                   : keyword == "output" ? program.outputs
                   : keyword == "state"  ? program.states
                                         : program.weights;
      list.push_back(std::move(decl));
      continue;
    }
    if (keyword == "op") {
      // Five words are the least an op can have: the keyword, label, type, in= and out=. The last
      // two may stand anywhere among the attributes.
      if (words.size() < 5)
        invalid(where() + "expected 'op <label> <type> in=<names> out=<names> [key=value]...'");
      OpDecl op;
      // Kept with the op so that its place in the text is still known after parsing.
      op.line = lineNo;
      op.label = std::string(words[1]);
      op.type = std::string(words[2]);
      if (!isValidName(op.label)) invalid(where() + "invalid op label '" + op.label + "'");
      bool sawIn = false, sawOut = false;
      for (size_t i = 3; i < words.size(); ++i) {
        // Splitting happens at the first '=', so "k=a=b" has the key "k" and the value "a=b". A
        // position of 0 would mean an empty key and is refused.
        auto eq = words[i].find('=');
        if (eq == std::string_view::npos || eq == 0)
          invalid(where() + "op '" + op.label + "': expected key=value, got '" +
                  std::string(words[i]) + "'");
        std::string key(words[i].substr(0, eq));
        std::string_view value = words[i].substr(eq + 1);
        if (key == "in" || key == "out") {
          if ((key == "in" && sawIn) || (key == "out" && sawOut))
            invalid(where() + "op '" + op.label + "': repeated '" + key + "'");
          auto& names = key == "in" ? op.inputs : op.outputs;
          // An empty list gives one empty item, which isValidName refuses, so a parsed op has at
          // least one input and one output.
          for (auto item : splitList(value)) {
            if (!isValidName(item))
              invalid(where() + "op '" + op.label + "': invalid tensor name '" + std::string(item) +
                      "'");
            names.emplace_back(item);
          }
          (key == "in" ? sawIn : sawOut) = true;
        } else {
          // Repeated keys are refused because findAttr returns the first match; a second value
          // would otherwise be ignored without notice.
          for (const auto& a : op.attributes)
            if (a.key == key)
              invalid(where() + "op '" + op.label + "': repeated attribute '" + key + "'");
          // Attribute values are kept as raw text. They are interpreted during compilation, when
          // the op asks for them as an integer, list, number or text.
          op.attributes.push_back({key, std::string(value)});
        }
      }
      if (!sawIn || !sawOut) invalid(where() + "op '" + op.label + "': needs in= and out=");
      program.ops.push_back(std::move(op));
      continue;
    }
    invalid(where() + "unknown statement '" + std::string(keyword) + "'");
  }
  if (!sawHeader)
    invalid("model '" + model + "': model.mil is empty (expected header 'veyra-mil 1')");
  return program;
}

// Writes a normalised form: declarations grouped by kind, then ops in their order, with in= and
// out= ahead of the attributes. Comments and the original line numbers are lost. Nothing is
// validated here.
std::string formatProgramText(const ProgramText& program) {
  std::ostringstream out;
  out << kMagic << ' ' << kVersion << '\n';
  auto decls = [&](const char* keyword, const std::vector<TensorDecl>& list) {
    for (const auto& d : list) {
      out << keyword << ' ' << d.name << ' ' << rawValue(d.type) << ' ';
      for (size_t i = 0; i < d.shape.size(); ++i) out << (i ? "," : "") << d.shape[i];
      out << '\n';
    }
  };
  decls("input", program.inputs);
  decls("output", program.outputs);
  decls("state", program.states);
  decls("weight", program.weights);
  for (const auto& op : program.ops) {
    out << "op " << op.label << ' ' << op.type << " in=";
    for (size_t i = 0; i < op.inputs.size(); ++i) out << (i ? "," : "") << op.inputs[i];
    out << " out=";
    for (size_t i = 0; i < op.outputs.size(); ++i) out << (i ? "," : "") << op.outputs[i];
    for (const auto& a : op.attributes) out << ' ' << a.key << '=' << a.value;
    out << '\n';
  }
  return out.str();
}

// ---------------------------------------------------------------------------
// Compilation

namespace detail {

// Both bounds are inclusive; min == max asks for an exact number and changes the wording of the
// message.
void OpContext::expectInputs(size_t min, size_t max) const {
  if (inputCount() < min || inputCount() > max) {
    fail(min == max
             ? "expects " + std::to_string(min) + " inputs, got " + std::to_string(inputCount())
             : "expects " + std::to_string(min) + " to " + std::to_string(max) + " inputs, got " +
                   std::to_string(inputCount()));
  }
}

void OpContext::expectOutputs(size_t n) const {
  if (outputCount() != n)
    fail("expects " + std::to_string(n) + " outputs, got " + std::to_string(outputCount()));
}

// The role is the word the op uses for this input in the message. The index must be below
// inputCount(), so expectInputs belongs before this call.
void OpContext::expectShape(size_t i, const Shape& expected, const char* role) const {
  const Shape& got = input(i).shape;
  if (got != expected)
    fail(std::string(role) + " '" + inputName(i) + "' has shape " + formatShape(got) +
         ", expected " + formatShape(expected));
}

// Maps a negative axis to one counted from the end. For rank 3, -1 becomes 2 and -3 becomes 0,
// while 3 and -4 are errors.
int64_t OpContext::normAxis(int64_t axis, size_t rank) const {
  int64_t r = int64_t(rank);
  if (axis < -r || axis >= r)
    fail("axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
  return axis < 0 ? axis + r : axis;
}

}  // namespace detail

// The bytes of an op's weights fetched while the op before it runs: enough for the hardware's
// stream prefetcher to take over. In a live leg a model runs after others have filled the cache;
// fetching ahead measured 8 % less CPU per 10 ms for both DeepFilterNet3 and FastEnhancer-S
// (medians of ten runs each). VEYRA_MODEL_PREFETCH=0 turns it off to compare.
constexpr size_t kPrefetchBytes = size_t(16) << 10;

bool prefetchWanted() {
  // The variable is read once, on the first call, and the answer is kept for the life of the
  // process, so changing the environment later has no effect. Just the exact value "0" turns
  // prefetching off.
  static const bool wanted = [] {
    const char* v = std::getenv("VEYRA_MODEL_PREFETCH");
    return !(v && std::string_view(v) == "0");
  }();
  return wanted;
}

// Holds the state of one compilation; run() is meant to be called once per object. It validates
// the declarations, gives inputs and states their arena slots, records who reads each value, plans
// the relu fusion, then builds each op through a Context. The reader tables must be complete
// before the first op is built, because block lifetimes, fusion and the dropping of weight copies
// all depend on them.
struct ProgramCompiler {
  // Held by reference, and weightDecls and stateDecls point into it, so the caller's text must
  // stay in place during run(). The program gets its own copy of it.
  const ProgramText& text;
  std::string model;
  WeightSource& weights;
  // When set, weight pointers may lead straight into the source's bytes, which then have to
  // outlive the compiled program.
  bool borrow;
  std::shared_ptr<CompiledProgram> program;
  // Contexts keep pointers to the values in this map. That works because std::unordered_map leaves
  // its elements where they are when others are inserted; a container that moves its elements
  // would break them.
  std::unordered_map<std::string, detail::TensorInfo> tensors;
  std::map<std::string, const TensorDecl*> weightDecls;
  std::map<std::string, const TensorDecl*> stateDecls;
  // Weights some op has loaded. The others are loaded once at the end of run() just to check them.
  std::set<std::string> loadedWeights;
  // The size of the arena so far, in floats. Offsets throughout the compiler are in floats too,
  // not bytes.
  size_t arena = 0;
  // The largest shared scratch an op has asked for; one slot of this size serves them all.
  size_t sharedFloats = 0;
  // Copies of weights packed by kernels, by the key their maker gave (see OpContext::packed).
  std::map<std::string, std::shared_ptr<const void>> packedCopies;
  std::shared_ptr<foundation::ModelMemory> memory;
  // With a memory: the weights whose copies the program keeps (the rest go once packed). Only
  // those are placed in the memory, so that the copies a load makes and drops leave no holes
  // between the weights the kernels read.
  const std::set<std::string>* keptCopies = nullptr;

  // Meaningful after run(): an entry still in weightCopies then is a weight with at least one
  // reader that uses the program's copy.
  std::set<std::string> copiesKept() const {
    std::set<std::string> names;
    for (const auto& [name, copies] : weightCopies) names.insert(name);
    return names;
  }

  // Op outputs and op scratch live in blocks of the arena that are given back
  // once the last op reading them has run, and taken again by later ops, so
  // the arena (and what a prediction touches) stays near the largest set of
  // values alive at once instead of growing with every op. Inputs, states and
  // the shared scratch keep slots of their own.
  struct Block {
    // Offset and size are in floats. lastUse is an op index and may still grow while the block is
    // live, when a view or an unmade output extends it.
    size_t offset, floats, lastUse;
    bool released = false;
  };
  std::vector<Block> blocks;
  std::unordered_map<std::string, size_t> blockOf;   // tensor name -> block
  std::unordered_map<std::string, size_t> lastRead;  // tensor name -> last op reading it
  // tensor name -> (op, operand position) of every reader; model outputs as (none, none)
  std::unordered_map<std::string, std::vector<std::pair<size_t, size_t>>> readers;
  std::map<size_t, size_t> freeSpans;  // offset -> floats, coalesced
  // Ops that apply the ReLU of the one op reading their output themselves, and those relu ops,
  // which then pass their input on (see OpContext::fusedRelu).
  std::vector<bool> takesRelu, reluTakenOver;

  // Marks each convolution whose output only a relu op reads, with that relu op.
  void planReluFusion() {
    // Filled before any op is built, since the convolution needs to know of the fusion before its
    // relu is reached.
    takesRelu.assign(text.ops.size(), false);
    reluTakenOver.assign(text.ops.size(), false);
    for (size_t i = 0; i < text.ops.size(); ++i) {
      const OpDecl& op = text.ops[i];
      if (op.type != "conv1d" && op.type != "conv2d" && op.type != "conv_transpose1d" &&
          op.type != "conv_transpose2d")
        continue;
      // The relu must be able to stand for the convolution's whole result, so ops with several
      // outputs are left alone.
      if (op.outputs.size() != 1) continue;
      bool activated = false;
      // A convolution that already applies an activation of its own is skipped; "none" counts as
      // having no activation.
      for (const auto& a : op.attributes) activated |= a.key == "activation" && a.value != "none";
      if (activated) continue;
      auto it = readers.find(op.outputs[0]);
      // A second reader would need the values before the relu. Readers are counted per operand, so
      // one op reading the output twice also prevents the fusion.
      if (it == readers.end() || it->second.size() != 1) continue;
      const auto [reader, position] = it->second[0];
      // A model output is recorded with the largest size_t as its reader and stops here, because
      // the caller must get the values before the relu. The reader must also come later in the
      // program than the convolution.
      if (reader >= text.ops.size() || reader <= i || position != 0) continue;
      const OpDecl& next = text.ops[reader];
      if (next.type != "relu" || next.inputs.size() != 1 || reluTakenOver[reader]) continue;
      takesRelu[i] = true;
      reluTakenOver[reader] = true;
    }
  }

  // The program's own copies of a weight (its floats, and its halves when stored as float16),
  // how many op inputs read the weight, how many of those have been compiled and how many of
  // them read only a copy the kernel packed for itself: once every reader is compiled and none
  // reads the program's copies, they go (a packed float16 weight is then held once, not three
  // times).
  struct WeightCopies {
    ModelVector<float>* floats = nullptr;
    ModelVector<uint16_t>* halves = nullptr;
    size_t readers = 0, compiled = 0, ownCopy = 0;
  };
  std::unordered_map<std::string, WeightCopies> weightCopies;

  void weightReaderCompiled(const std::string& name, bool readsOwnCopy) {
    // Called for each operand of a finished op. Names without an entry pass through: tensors that
    // are not weights, and weights read straight from the source's bytes.
    auto it = weightCopies.find(name);
    if (it == weightCopies.end()) return;
    WeightCopies& w = it->second;
    w.compiled += 1;
    w.ownCopy += readsOwnCopy ? 1 : 0;
    // Both counts must reach the number of readers. With two readers that both packed their own
    // copy, the second call frees the data; if one of them reads the program's copy, ownCopy stops
    // at 1 and the data stays.
    if (w.compiled < w.readers || w.ownCopy < w.readers) return;
    // Swapping with an empty vector releases the storage, which clear() need not do. The emptied
    // vector stays in its list.
    if (w.floats) ModelVector<float>().swap(*w.floats);
    if (w.halves) ModelVector<uint16_t>().swap(*w.halves);
    weightCopies.erase(it);
  }

  // Rounds up to whole groups of 16 floats, or 64 bytes, so offsets stay multiples of 16: 1
  // becomes 16, 16 stays 16 and 17 becomes 32.
  static size_t rounded(int64_t floats) { return (size_t(floats) + 15) / 16 * 16; }

  // Adds a slot at the end of the arena that is not given back. Inputs, states and the shared
  // scratch use it directly, allocateBlock when no free span helps.
  size_t allocate(int64_t floats) {
    size_t offset = arena;
    arena += rounded(floats);
    return offset;
  }

  // A block for a value op `index` makes; it lives until op `lastUse` has run.
  size_t allocateBlock(int64_t floats, size_t lastUse) {
    const size_t n = rounded(floats);
    // Takes the smallest free span that fits, which leaves the large spans for large values.
    auto best = freeSpans.end();
    for (auto it = freeSpans.begin(); it != freeSpans.end(); ++it)
      if (it->second >= n && (best == freeSpans.end() || it->second < best->second)) best = it;
    size_t offset;
    if (best != freeSpans.end()) {
      offset = best->first;
      // The rest of the span stays free. Taking 32 floats from a span of 48 at offset 64 leaves 16
      // free at offset 96.
      const size_t left = best->second - n;
      freeSpans.erase(best);
      if (left > 0) freeSpans[offset + n] = left;
    } else if (!freeSpans.empty() &&
               std::prev(freeSpans.end())->first + std::prev(freeSpans.end())->second == arena) {
      // The last free span ends the arena: grow the arena by what it lacks.
      offset = std::prev(freeSpans.end())->first;
      freeSpans.erase(std::prev(freeSpans.end()));
      arena = offset + n;
    } else {
      offset = allocate(int64_t(n));
    }
    blocks.push_back({offset, n, lastUse});
    return blocks.size() - 1;
  }

  // The last op reading `name` (the end of the program for a model output; the
  // defining op itself for a value nobody reads).
  size_t lastUseOf(const std::string& name, size_t index) const {
    auto it = lastRead.find(name);
    // The maximum with the defining op covers a name whose recorded reader comes earlier in the
    // text; the block must live at least until its own op has run.
    return it == lastRead.end() ? index : std::max(it->second, index);
  }

  // Gives back every block whose last reader is op `index`.
  void releaseAfter(size_t index) {
    for (Block& b : blocks) {
      // Blocks of model outputs carry the largest size_t as lastUse, so they are not released and
      // still hold their values when the program ends.
      if (b.released || b.lastUse > index) continue;
      b.released = true;
      // Joins the block with the free spans that touch it on either side. Releasing 32 to 48 while
      // 0 to 32 and 48 to 64 are free leaves one span from 0 to 64. Without this, free space would
      // break into pieces too small for larger values.
      auto next = freeSpans.lower_bound(b.offset);
      size_t offset = b.offset, floats = b.floats;
      if (next != freeSpans.end() && next->first == offset + floats) {
        floats += next->second;
        next = freeSpans.erase(next);
      }
      if (next != freeSpans.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
          offset = prev->first;
          floats += prev->second;
          freeSpans.erase(prev);
        }
      }
      freeSpans[offset] = floats;
    }
  }

  [[noreturn]] void fail(const std::string& what) const {
    invalid("model '" + model + "': " + what);
  }

  // Inputs, states, op outputs and weights share one set of names. Weights are looked up
  // separately because they enter tensors when an op first reads them.
  void checkNewName(const std::string& name, const std::string& what) {
    if (tensors.count(name) || weightDecls.count(name))
      fail(what + " '" + name + "' is defined twice");
  }

  // Loads the named weight (throws naming `user` when given).
  detail::Operand loadWeight(const TensorDecl& decl, const std::string& user) {
    auto prefix = [&] { return user.empty() ? std::string() : user + ": "; };
    // The bytes come from the source and their size must match the declaration exactly. An fp16
    // weight of shape 2,3 needs 12 bytes, an fp32 one 24.
    auto bytes = weights.weightBytes(decl.name);
    if (!bytes)
      fail(prefix() + "weight '" + decl.name + "' is missing (" + weights.describe(decl.name) +
           ")");
    size_t expected = size_t(decl.count()) * elementSize(decl.type);
    if (bytes->size() != expected)
      fail(prefix() + "weight '" + decl.name + "' (" + weights.describe(decl.name) + ") has " +
           std::to_string(bytes->size()) + " bytes, expected " + std::to_string(expected) + " (" +
           std::string(rawValue(decl.type)) + " " + formatShape(decl.shape) + ")");
    const std::byte* data = bytes->data();
    // A suitably aligned float32 weight is used in place. It gets no entry in weightCopies, as the
    // program holds nothing it could drop.
    if (decl.type == ElementType::float32 && borrow &&
        reinterpret_cast<uintptr_t>(data) % alignof(float) == 0)
      return {reinterpret_cast<const float*>(data), nullptr, 0};
    // A copy the program drops once its readers are compiled lives in ordinary memory.
    std::optional<foundation::ModelMemory::Scope> dropped;
    if (keptCopies && !keptCopies->count(decl.name)) dropped.emplace(nullptr);
    const uint16_t* half = nullptr;
    if (decl.type == ElementType::float16) {
      // Matrix-vector kernels read float16 weights as halves (half the memory traffic).
      if (borrow && reinterpret_cast<uintptr_t>(data) % alignof(uint16_t) == 0) {
        half = reinterpret_cast<const uint16_t*>(data);
      } else {
        // The source's bytes may not be used in place here, either because borrowing is off or
        // because they are not aligned for uint16_t; memcpy has no alignment requirement.
        ModelVector<uint16_t> halves(size_t(decl.count()));
        std::memcpy(halves.data(), data, expected);
        program->ownedHalves_.push_back(std::move(halves));
        half = program->ownedHalves_.back().data();
        // Registered so that these halves are released together with the floats made below.
        weightCopies[decl.name].halves = &program->ownedHalves_.back();
      }
    }
    // A float16 weight gets a float copy even when its halves are borrowed, so the operand
    // returned at the end has a float pointer in each case.
    ModelVector<float> owned(size_t(decl.count()));
    if (decl.type == ElementType::float32) {
      std::memcpy(owned.data(), data, expected);
    } else {
      for (size_t i = 0; i < owned.size(); ++i) {
        uint16_t h;
        // Copied bytewise because data may be at an odd address.
        std::memcpy(&h, data + 2 * i, 2);
        owned[i] = detail::halfToFloat(h);
      }
    }
    program->ownedWeights_.push_back(std::move(owned));
    if (!borrow) weights.copied(decl.name);  // nothing points into the source's bytes
    WeightCopies& copies = weightCopies[decl.name];
    copies.floats = &program->ownedWeights_.back();
    // The number of operands reading this weight across the program, which was counted before any
    // op was built. A weight nobody reads gets 0, so the first call of weightReaderCompiled drops
    // its copies.
    const auto readersOf = readers.find(decl.name);
    copies.readers = readersOf == readers.end() ? 0 : readersOf->second.size();
    return {program->ownedWeights_.back().data(), half, 0};
  }

  // What an op function sees while one op is being built. The order is fixed: construction,
  // resolveInputs(), the op function, finish(); run() then moves the kernel out. The object lasts
  // for that one op, so kernels must not keep references to it.
  class Context final : public detail::OpContext {
   public:
    Context(ProgramCompiler& c, const OpDecl& d, size_t index) : c_(c), d_(d), index_(index) {
      // One flag per attribute, set by findAttr. finish() uses them to report attributes the op
      // did not ask for, such as misspelled ones.
      used_.resize(d.attributes.size(), false);
    }
    const OpDecl& decl() const override { return d_; }
    size_t inputCount() const override { return inputs_.size(); }
    const detail::TensorInfo& input(size_t i) const override { return *inputs_[i]; }
    std::string inputName(size_t i) const override { return d_.inputs[i]; }
    size_t outputCount() const override { return d_.outputs.size(); }

    [[noreturn]] void fail(const std::string& what) const override {
      // Adds the op's label and type; the compiler's fail() then puts the model name in front.
      c_.fail("op '" + d_.label + "' (" + d_.type + "): " + what);
    }

    const std::string* findAttr(const std::string& key) {
      for (size_t i = 0; i < d_.attributes.size(); ++i)
        if (d_.attributes[i].key == key) {
          used_[i] = true;
          return &d_.attributes[i].value;
        }
      return nullptr;
    }
    // Without a fallback the attribute is required. The accepted range of plus or minus 2^31 keeps
    // later shape arithmetic far from the limits of int64_t.
    int64_t intAttr(const std::string& key, std::optional<int64_t> fallback) override {
      const std::string* v = findAttr(key);
      if (!v) {
        if (!fallback) fail("missing attribute '" + key + "'");
        return *fallback;
      }
      int64_t x = 0;
      if (!parseInt(*v, x) || x < -kMaxDim || x > kMaxDim)
        fail("attribute '" + key + "' is not an integer: '" + *v + "'");
      return x;
    }
    std::vector<int64_t> intsAttr(const std::string& key,
                                  std::optional<std::vector<int64_t>> fallback) override {
      const std::string* v = findAttr(key);
      if (!v) {
        if (!fallback) fail("missing attribute '" + key + "'");
        return *fallback;
      }
      std::vector<int64_t> out;
      // Empty items fail in parseInt, so "1,,2" and an empty value are errors, not shorter lists.
      for (auto item : splitList(*v)) {
        int64_t x = 0;
        if (!parseInt(item, x) || x < -kMaxDim || x > kMaxDim)
          fail("attribute '" + key + "' is not an integer list: '" + *v + "'");
        out.push_back(x);
      }
      return out;
    }
    double floatAttr(const std::string& key, std::optional<double> fallback) override {
      const std::string* v = findAttr(key);
      if (!v) {
        if (!fallback) fail("missing attribute '" + key + "'");
        return *fallback;
      }
      std::string s = *v;
      char* end = nullptr;
      double x = std::strtod(s.c_str(), &end);
      // strtod stops at the first character it cannot use, so the end pointer must reach the end
      // of the text; "0.5x" is refused.
      if (s.empty() || end != s.c_str() + s.size())
        fail("attribute '" + key + "' is not a number: '" + s + "'");
      return x;
    }
    std::string textAttr(const std::string& key, std::optional<std::string> fallback) override {
      const std::string* v = findAttr(key);
      if (!v) {
        if (!fallback) fail("missing attribute '" + key + "'");
        return *fallback;
      }
      return *v;
    }

    // Gives the output a block of its own and returns its offset for the kernel. The op's inputs
    // are released after the op is built, so this block cannot overlap the blocks they are read
    // from.
    size_t defineOutput(size_t i, const Shape& shape) override {
      // Must come before elementCount, whose product is unchecked.
      checkShape(shape, i);
      const std::string& name = d_.outputs[i];
      const size_t block = c_.allocateBlock(elementCount(shape), c_.lastUseOf(name, index_));
      const size_t offset = c_.blocks[block].offset;
      out(i, shape, {nullptr, nullptr, offset}, false);
      // Lets later views of this output find the block and extend its life.
      c_.blockOf[name] = block;
      return offset;
    }
    // Output i gets the storage of input j under a new shape, without a copy. The element counts
    // must agree: 2,6 may become 3,4 but not 3,5. A view of a weight still counts as a weight.
    void aliasOutput(size_t i, size_t j, const Shape& shape) override {
      checkShape(shape, i);
      if (elementCount(shape) != elementCount(inputs_[j]->shape))
        fail("view changes the element count");
      out(i, shape, inputs_[j]->operand, inputs_[j]->isWeight);
      // A view keeps the block it looks into alive as long as it is read.
      auto b = c_.blockOf.find(d_.inputs[j]);
      // Inputs, states and weights have no block, so there is nothing to extend for them.
      if (b != c_.blockOf.end()) {
        Block& block = c_.blocks[b->second];
        block.lastUse = std::max(block.lastUse, c_.lastUseOf(d_.outputs[i], index_));
        // The view is recorded under the same block, so a view of this view extends it as well.
        c_.blockOf[d_.outputs[i]] = b->second;
      }
    }
    // Returns the state's own arena slot, so the kernel writes the new value straight into it. The
    // name stays bound to that slot, and ops compiled afterwards read the state there.
    size_t stateOutput(size_t i, const Shape& shape) override {
      const std::string& name = d_.outputs[i];
      auto it = c_.stateDecls.find(name);
      if (it == c_.stateDecls.end()) fail("output '" + name + "' is not a declared state");
      if (it->second->shape != shape)
        fail("state '" + name + "' has shape " + formatShape(it->second->shape) + ", value has " +
             formatShape(shape));
      // This path does not go through out(), so the output is marked here; finish() would
      // otherwise report it as not produced.
      outputsDefined_[i] = true;
      return c_.tensors.at(name).operand.offset;
    }
    bool fusedRelu() const override { return c_.takesRelu[index_]; }
    // False for an output without readers, for a model output, and for one read in any operand
    // place but the first. Transposed convolutions do not count here.
    bool readOnlyByConvolutions(size_t i) const override {
      auto it = c_.readers.find(d_.outputs[i]);
      if (it == c_.readers.end()) return false;
      for (const auto& [op, position] : it->second) {
        if (op >= c_.text.ops.size() || position != 0) return false;
        const std::string& type = c_.text.ops[op].type;
        if (type != "conv1d" && type != "conv2d") return false;
      }
      return true;
    }
    // Stores the parts in place of a finished whole. The output must already be defined, since
    // tensors.at() throws for an unknown name.
    void leaveUnmade(size_t i, detail::ConcatParts parts) override {
      const std::string& name = d_.outputs[i];
      c_.tensors.at(name).unmade = std::make_shared<const detail::ConcatParts>(std::move(parts));
      // The parts are read wherever the whole is.
      const size_t until = c_.lastUseOf(name, index_);
      for (const auto& input : d_.inputs) {
        // The inputs' blocks would normally be reused once this op has run. They must now last as
        // long as the output is read, because its readers go to the parts.
        auto b = c_.blockOf.find(input);
        if (b != c_.blockOf.end())
          c_.blocks[b->second].lastUse = std::max(c_.blocks[b->second].lastUse, until);
      }
    }
    // The maker runs for the first op that gives a key; later ops with that key share the same
    // object. The key must therefore tell apart everything that changes the packed data.
    std::shared_ptr<const void> packed(
        const std::string& key, const std::function<std::shared_ptr<const void>()>& make) override {
      auto& p = c_.packedCopies[key];
      if (!p) p = make();
      return p;
    }
    // Records a promise that the kernel reads this weight through its own packed copy. finish()
    // passes it on, and if all readers promise the same, the program's copy is freed and a pointer
    // to it would dangle.
    void readsOwnCopyOf(size_t i) override {
      if (i < inputs_.size() && inputs_[i]->isWeight) ownCopy_.insert(i);
    }
    size_t scratch(int64_t floats) override {
      // The block ends with this op, so later ops may reuse the space and its contents do not
      // carry over to the next prediction. At least one float is requested, so the block is not
      // empty.
      return c_.blocks[c_.allocateBlock(std::max<int64_t>(floats, 1), index_)].offset;
    }
    // Ops share a single slot as large as the biggest request: 100 and 300 floats give one slot of
    // 300. Its offset is known after the last op has been built, so the kernel gets the address of
    // the field and must read it when it runs.
    detail::SharedScratch sharedScratch(int64_t floats) override {
      c_.sharedFloats = std::max(c_.sharedFloats, size_t(std::max<int64_t>(floats, 1)));
      return {&c_.program->sharedScratchOffset_};
    }
    void setKernel(std::unique_ptr<Kernel> kernel, int64_t macs) override {
      kernel_ = std::move(kernel);
      macs_ = macs;
    }
    void setStrategy(std::string_view name) override { strategy_ = name; }
    void setFailureMessage(const std::string& message) override {
      // The whole message is built during compilation, so a failing prediction can return a
      // pointer to it without allocating.
      c_.program->failureMessages_[index_] =
          "model '" + c_.model + "': op '" + d_.label + "' (" + d_.type + ") failed: " + message;
    }
    const std::string* failureMessage() const override {
      // The pointer stays valid for the program's life, as run() sizes the vector before the first
      // op and does not resize it later.
      return &c_.program->failureMessages_[index_];
    }

    // Checks rank and each dimension before multiplying, so n stays within 2^62 even in the step
    // that exceeds the limit.
    void checkShape(const Shape& shape, size_t i) {
      if (shape.empty() || shape.size() > kMaxRank)
        fail("output '" + d_.outputs[i] + "' has an unsupported rank");
      int64_t n = 1;
      for (int64_t d : shape) {
        if (d < 1 || d > kMaxDim)
          fail("output '" + d_.outputs[i] + "' would have shape " + formatShape(shape));
        n *= d;
        if (n > kMaxElements) fail("output '" + d_.outputs[i] + "' is too large");
      }
    }
    void out(size_t i, const Shape& shape, detail::Operand operand, bool isWeight) {
      const std::string& name = d_.outputs[i];
      // States are already in tensors, so checkNewName would refuse them too; testing first gives
      // the message that names the right op.
      if (c_.stateDecls.count(name))
        fail("output '" + name + "' is a state: write it with write_state");
      c_.checkNewName(name, "op '" + d_.label + "' (" + d_.type + "): tensor");
      c_.tensors[name] = detail::TensorInfo{shape, operand, isWeight};
      outputsDefined_[i] = true;
    }

    // Ops are built in text order, so an input must be declared or made by an earlier op; a value
    // made further down counts as unknown.
    void resolveInputs() {
      for (const auto& name : d_.inputs) {
        auto it = c_.tensors.find(name);
        if (it == c_.tensors.end()) {
          auto w = c_.weightDecls.find(name);
          if (w == c_.weightDecls.end()) fail("unknown input tensor '" + name + "'");
          // A weight is loaded when its first reader is built, which places weights in the order
          // the ops run. Later readers find it in tensors.
          detail::Operand operand =
              c_.loadWeight(*w->second, "op '" + d_.label + "' (" + d_.type + ")");
          c_.loadedWeights.insert(name);
          it = c_.tensors.emplace(name, detail::TensorInfo{w->second->shape, operand, true}).first;
        }
        inputs_.push_back(&it->second);
      }
      outputsDefined_.assign(d_.outputs.size(), false);
    }

    void finish() {
      for (size_t i = 0; i < used_.size(); ++i) {
        const auto& a = d_.attributes[i];
        // The device attribute is accepted on any op, whether or not the op function asks for it;
        // run() copies it into the op's summary.
        if (a.key == "device") {
          if (a.value != "cpu" && a.value != "gpu" && a.value != "ane")
            fail("device must be cpu, gpu or ane");
          continue;
        }
        if (!used_[i]) fail("unknown attribute '" + a.key + "'");
      }
      for (size_t i = 0; i < outputsDefined_.size(); ++i)
        if (!outputsDefined_[i]) fail("output '" + d_.outputs[i] + "' was not produced");
      if (!kernel_) fail("has no kernel");
      // Done last, after the op function has had its chance to pack the weights: this call may
      // free the data the operands point to.
      for (size_t i = 0; i < d_.inputs.size(); ++i)
        c_.weightReaderCompiled(d_.inputs[i], ownCopy_.count(i) != 0);
    }

    ProgramCompiler& c_;
    const OpDecl& d_;
    size_t index_;
    std::vector<const detail::TensorInfo*> inputs_;
    std::vector<bool> used_;
    std::vector<bool> outputsDefined_;
    std::unique_ptr<Kernel> kernel_;
    int64_t macs_ = 0;
    std::string strategy_;
    std::set<size_t> ownCopy_;  // inputs read only through the kernel's own copy
  };

  // Builds the whole program or throws; on an error the unfinished program goes away with the
  // compiler.
  std::shared_ptr<const CompiledProgram> run() {
    program.reset(new CompiledProgram());
    program->memory_ = memory;
    program->modelName_ = model;
    program->text_ = text;
    if (text.outputs.empty()) fail("declares no outputs");
    std::set<std::string> ioNames;
    // With bindings, each declared tensor gets an arena slot and a name at once. Without them, as
    // for weights and outputs, the list is just checked.
    auto declare = [&](const std::vector<TensorDecl>& list, const char* what,
                       std::vector<TensorBinding>* bindings) {
      for (const auto& d : list) {
        if (!isValidName(d.name)) fail(std::string("invalid ") + what + " name '" + d.name + "'");
        if (d.shape.empty() || d.shape.size() > kMaxRank)
          fail(std::string(what) + " '" + d.name + "' has an unsupported rank");
        for (int64_t x : d.shape)
          if (x < 1 || x > kMaxDim)
            fail(std::string(what) + " '" + d.name + "' has shape " + formatShape(d.shape));
        if (d.count() > kMaxElements) fail(std::string(what) + " '" + d.name + "' is too large");
        if (bindings) {
          checkNewName(d.name, what);
          size_t offset = allocate(d.count());
          tensors[d.name] = detail::TensorInfo{d.shape, {nullptr, nullptr, offset}, false};
          bindings->push_back({d.name, d.type, d.shape, d.count(), offset});
        }
      }
    };
    declare(text.inputs, "input", &program->inputs_);
    declare(text.states, "state", &program->states_);
    for (const auto& s : text.states) stateDecls[s.name] = &s;
    declare(text.weights, "weight", nullptr);
    for (const auto& w : text.weights) {
      checkNewName(w.name, "weight");
      weightDecls[w.name] = &w;
    }
    // Outputs are compared among themselves and not with the other names, because an output has to
    // carry the name of a tensor that exists or will be made.
    for (const auto& o : text.outputs)
      if (!ioNames.insert(o.name).second) fail("output '" + o.name + "' is declared twice");
    declare(text.outputs, "output", nullptr);

    // Liveness: the last op reading each value; model outputs are read after the program.
    for (size_t i = 0; i < text.ops.size(); ++i)
      for (size_t j = 0; j < text.ops[i].inputs.size(); ++j) {
        // Ops are visited in order, so the last assignment is the latest reader. An op that reads
        // a name twice adds two entries to readers, one per operand.
        lastRead[text.ops[i].inputs[j]] = i;
        readers[text.ops[i].inputs[j]].emplace_back(i, j);
      }
    for (const auto& o : text.outputs) {
      // Done after the ops so that it overrides any op index: the value has to survive to the end
      // of the program.
      lastRead[o.name] = std::numeric_limits<size_t>::max();
      readers[o.name].emplace_back(std::numeric_limits<size_t>::max(), 0);
    }
    for (auto& b : program->inputs_) b.read = readers.count(b.name) != 0;

    planReluFusion();

    std::set<std::string> labels;
    // Sized up front, because kernels may hold pointers to the elements.
    program->failureMessages_.resize(text.ops.size());
    for (size_t i = 0; i < text.ops.size(); ++i) {
      const OpDecl& op = text.ops[i];
      if (!labels.insert(op.label).second) fail("op label '" + op.label + "' is used twice");
      Context ctx(*this, op, i);
      // What the memory's high-water mark gains while the op is built is taken as the op's span of
      // weights. An op that reuses weights already placed adds nothing and gets an empty span.
      const size_t placedBefore = memory ? memory->highWater() : 0;
      detail::OpFunction fn = reluTakenOver[i] ? detail::fusedReluOp : detail::findOp(op.type);
      if (!fn) fail("op '" + op.label + "': unknown op type '" + op.type + "'");
      if (op.outputs.empty()) ctx.fail("has no outputs");
      ctx.resolveInputs();
      fn(ctx);
      ctx.finish();
      OpSummary summary{op.label, op.type, op.inputs, op.outputs, ctx.macs_, "", ctx.strategy_};
      for (const auto& a : op.attributes)
        if (a.key == "device") summary.device = a.value;
      program->ops_.push_back(std::move(summary));
      program->kernels_.push_back(std::move(ctx.kernel_));
      if (memory && prefetchWanted()) {
        const size_t placedAfter = memory->highWater();
        const auto* base = static_cast<const std::byte*>(memory->base());
        // One entry per op, so the index matches kernels_. An op that placed 40 KiB gets a span of
        // 16 KiB, one that placed 3 KiB keeps 3 KiB.
        program->prefetch_.push_back(
            {base + placedBefore,
             std::min(placedAfter > placedBefore ? placedAfter - placedBefore : 0,
                      kPrefetchBytes)});
      }
      // Runs after the op is fully built, so its outputs and scratch could not land on the inputs
      // it still reads.
      releaseAfter(i);
    }
    // Weights no op uses must still be present and of the right size.
    for (const auto& w : text.weights)
      if (!loadedWeights.count(w.name)) {
        // Loaded for the checks alone: a missing weight or one of the wrong size is an error even
        // when unused. The empty user leaves the op prefix out of the message.
        loadWeight(w, "");
        weightReaderCompiled(w.name, true);  // read by nothing: its copies go
      }
    // Outputs: each names a tensor of the declared shape; outputs are copied out of
    // the arena, so one that is a weight gets a slot of its own.
    for (const auto& o : text.outputs) {
      // Checked after all ops, when each value's shape is known. The declared element type is
      // handed on in the binding; just the shape is compared here.
      auto it = tensors.find(o.name);
      if (it == tensors.end()) {
        if (weightDecls.count(o.name))
          fail("output '" + o.name + "' is a weight; copy it with identity");
        fail("output '" + o.name + "' is not produced by any op");
      }
      if (it->second.shape != o.shape)
        fail("output '" + o.name + "' is declared " + formatShape(o.shape) +
             " but its value has shape " + formatShape(it->second.shape));
      if (it->second.isWeight) fail("output '" + o.name + "' is a weight; copy it with identity");
      program->outputs_.push_back({o.name, o.type, o.shape, o.count(), it->second.operand.offset});
    }
    // Placed after the ops, when the largest request is known. Writing the field here makes the
    // offset visible to the kernels that hold its address.
    if (sharedFloats > 0) program->sharedScratchOffset_ = allocate(int64_t(sharedFloats));
    program->arenaFloats_ = std::max<size_t>(arena, 16);
    return program;
  }
};

// Without a memory one pass is enough. With one, the program is built twice, so each weight is
// requested from the source twice and op functions run twice; an invalid program already fails in
// the first pass.
std::shared_ptr<const CompiledProgram> CompiledProgram::compile(
    const ProgramText& text, std::string_view modelName, WeightSource& weights, bool borrowWeights,
    std::shared_ptr<foundation::ModelMemory> memory) {
  if (!memory) {
    ProgramCompiler compiler{text, std::string(modelName), weights, borrowWeights};
    return compiler.run();
  }
  // A first pass in ordinary memory learns which weight copies the program keeps; the second
  // places those, the kernels' packed weights and nothing else in the memory, in the order the
  // ops run.
  std::set<std::string> kept;
  {
    // The probe and the program it built are destroyed at the end of this block; the set of names
    // is what remains.
    ProgramCompiler probe{text, std::string(modelName), weights, borrowWeights};
    probe.run();
    kept = probe.copiesKept();
  }
  ProgramCompiler compiler{text, std::string(modelName), weights, borrowWeights};
  compiler.memory = memory;
  // Points to the local set, which lives until the second pass is over.
  compiler.keptCopies = &kept;
  // Makes the given memory current while the second pass runs. loadWeight switches back to
  // ordinary memory for copies that will be dropped.
  foundation::ModelMemory::Scope scope(memory.get());
  return compiler.run();
}

CompiledProgram::~CompiledProgram() = default;

// Counts the program's own float and half copies. Borrowed weights and the kernels' packed copies
// are not included, and copies already dropped count as 0.
size_t CompiledProgram::heldWeightBytes() const {
  size_t bytes = 0;
  for (const auto& w : ownedWeights_) bytes += w.size() * sizeof(float);
  for (const auto& h : ownedHalves_) bytes += h.size() * sizeof(uint16_t);
  return bytes;
}

// Runs the kernels in program order on the caller's arena and returns null on success. At the
// first failure it stops and returns that op's message, which belongs to the program; values of
// later ops are then not computed.
const std::string* CompiledProgram::run(float* arena) const noexcept {
  const size_t ahead = prefetch_.size();
  for (size_t i = 0; i < kernels_.size(); ++i) {
    // Without prefetching the list is empty, ahead is 0 and this does not hold. The first op's
    // weights are not fetched ahead, as no op runs before it.
    if (i + 1 < ahead) {
      const WeightSpan& next = prefetch_[i + 1];
      // One request per 64 bytes, so a full span of 16 KiB takes 256 of them. The arguments ask
      // for a read with moderate temporal locality.
      for (size_t b = 0; b < next.bytes; b += 64) __builtin_prefetch(next.start + b, 0, 2);
    }
    if (!kernels_[i]->run(arena)) return &failureMessages_[i];
  }
  return nullptr;
}

}  // namespace platform::coreml
