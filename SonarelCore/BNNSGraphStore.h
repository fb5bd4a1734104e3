// The compiled-graph store: graphs compiled once per model, kept as files and mapped read-only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bnns/Graph.h"

namespace sonarel::core {

/// A ready compiled graph: its bytes (a read-only private mapping of a graph
/// file, or the compiler's own buffer) and where it came from. Immutable and
/// shareable between threads. Graphs handed out by `BNNSGraphStore` stay
/// valid until the process ends.
class BNNSMappedGraph final {
 public:
  enum class Source : std::uint8_t { bundled, cached, compiled };

  /// The graph handle: pointer to the graph bytes and their size.
  using Graph = platform::bnns::Graph;

  BNNSMappedGraph(Graph graph, Source source, std::shared_ptr<const void> storage)
      : graph_(graph), source_(source), storage_(std::move(storage)) {}

  const Graph& graph() const noexcept { return graph_; }
  Source source() const noexcept { return source_; }

 private:
  Graph graph_;
  Source source_;
  std::shared_ptr<const void> storage_;  // keeps the bytes alive
};

/// "bundled", "cached", "compiled".
std::string_view rawValue(BNNSMappedGraph::Source source) noexcept;
std::optional<BNNSMappedGraph::Source> BNNSMappedGraphSourceFromRawValue(
    std::string_view text) noexcept;

/// Supplies compiled graphs for compiled models, preferring in this order: a
/// graph resolved earlier in this process, a precompiled graph from a resource
/// bundle whose fingerprint sidecar matches the model, a graph compiled
/// earlier on this machine (Application Support/<id>/BNNSGraphs), and last a
/// fresh single-threaded compilation that is then cached.
class BNNSGraphStore final {
 public:
  BNNSGraphStore() = delete;

  using path = std::filesystem::path;

  /// Throws `SonarelError` or the platform's file error. May block for the
  /// length of a compilation; one compilation per model and process.
  static std::shared_ptr<const BNNSMappedGraph> loadGraph(std::string_view name, const path& model,
                                                          const std::optional<path>& precompiled);

  /// 64 lower-case hex digits of SHA-256 over "model.mil" and then every
  /// entry of "weights" sorted by name, each fed as name bytes then content.
  static std::string sourceFingerprint(const path& model);

  /// Compiles one model to `output` (single-threaded) and returns the graph.
  static std::shared_ptr<const BNNSMappedGraph> compileGraph(const path& model, const path& output);

  // Steps of `loadGraph`, callable on their own.
  static path cacheDirectory();
  static std::shared_ptr<const BNNSMappedGraph> resolveGraph(std::string_view name,
                                                             const path& model,
                                                             const std::optional<path>& precompiled,
                                                             const path& cacheDirectory);
  static std::mutex& keyLock(const std::string& key);
  static std::shared_ptr<const BNNSMappedGraph> mapGraph(const path& file,
                                                         BNNSMappedGraph::Source source);
  static std::shared_ptr<const BNNSMappedGraph> validatedBundledGraph(
      const std::optional<path>& precompiled, const std::string& fingerprint);
  static std::shared_ptr<const BNNSMappedGraph> compileAndCache(std::string_view name,
                                                                const path& model,
                                                                const std::string& fingerprint,
                                                                const path& directory);
  static void removeStaleGraphs(std::string_view name, const path& target, const path& directory);

  /// The cache file name: name + "-" + first 16 fingerprint digits + ".bnnsgraph".
  static std::string cacheFileName(std::string_view name, const std::string& fingerprint);
};

}  // namespace sonarel::core
