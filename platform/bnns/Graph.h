#pragma once
// BNNS Graph stand-in: compiles a model container (platform/coreml format) into
// one self-contained, position-independent blob, and runs a blob through an
// execution context over caller-owned argument buffers and workspace. The blob
// layout is in platform/coreml/FORMAT.md; the kernels are the model runtime's.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::coreml {
class CompiledProgram;
}

namespace platform::bnns {

// A compiled graph's bytes (not owned): a blob in memory or a read-only mapping.
struct Graph {
  const void* data = nullptr;
  size_t size = 0;
};

// The bytes the compiler returned; keep them alive while contexts use them.
class CompiledGraph {
 public:
  explicit CompiledGraph(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}
  Graph graph() const { return {bytes_.data(), bytes_.size()}; }
  const std::vector<std::byte>& bytes() const { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

struct CompileOptions {
  bool targetSingleThread = false;
  // Also write the blob to this file.
  std::optional<std::filesystem::path> outputPath;
};

// Compiles the model directory (X.mlmodelc). Gives nothing when the model does
// not load or validate, or the output file cannot be written; `error` then
// receives the reason.
std::shared_ptr<const CompiledGraph> compileFromFile(const std::filesystem::path& model,
                                                     const CompileOptions& options,
                                                     std::string* error = nullptr);

// Argument positions of a graph, without making a context: -1 for an absent
// name, or when the bytes are not a valid graph.
int64_t argumentPosition(Graph graph, std::string_view name);
// Number of arguments, or -1 when the bytes are not a valid graph.
int64_t argumentCount(Graph graph);

// One entry of the argument table of an execution: a data pointer and its size.
struct Argument {
  void* data = nullptr;
  size_t size = 0;
};

enum class ArgumentType { pointer };

// Execution status codes.
inline constexpr int kStatusOK = 0;
inline constexpr int kStatusArgumentCount = -1;  // table size differs from argumentCount()
inline constexpr int kStatusArgument = -2;   // a null pointer or a buffer smaller than its argument
inline constexpr int kStatusWorkspace = -3;  // no workspace or smaller than workspaceSize()
inline constexpr int kStatusFailed = -4;     // an op failed

class Context {
 public:
  // Validates every offset, size and count of the blob (it may come from a file
  // a user can write) and prepares it to run. Gives nothing, never crashes, for
  // truncated or corrupted bytes; `error` receives the reason. The bytes must
  // stay valid while the context lives (float32 weights are used in place).
  static std::unique_ptr<Context> make(Graph graph, std::string* error = nullptr);
  ~Context();

  // Only plain pointers with sizes exist; returns 0.
  int setArgumentType(ArgumentType type);
  // Positions: outputs in declaration order, then inputs, then states.
  int64_t argumentPosition(std::string_view name) const;
  size_t argumentCount() const;
  std::string_view argumentName(size_t position) const;  // empty past the end
  size_t argumentByteSize(size_t position) const;        // 0 past the end
  // Bytes of workspace `execute` needs (any alignment).
  size_t workspaceSize() const;
  bool targetsSingleThread() const { return singleThread_; }

  // Runs the graph: inputs and states are read from their buffers, outputs and
  // states written (states in place). Allocates nothing and takes no lock; one
  // context can run on several threads with separate workspaces and buffers.
  int execute(size_t count, const Argument* arguments, size_t workspaceBytes,
              void* workspace) const noexcept;

 private:
  Context() = default;
  struct Slot {
    std::string name;
    int kind;  // 0 output, 1 input, 2 state
    bool half;
    size_t count;
    size_t offset;
    bool unread = false;  // an input no op reads: not copied in
  };
  std::shared_ptr<const coreml::CompiledProgram> program_;
  std::vector<Slot> slots_;
  bool singleThread_ = false;
};

}  // namespace platform::bnns
