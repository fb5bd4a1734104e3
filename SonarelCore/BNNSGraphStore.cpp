// The compiled-graph store: graphs compiled once, kept as files and mapped read-only.
#include "SonarelCore/BNNSGraphStore.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "SonarelCore/SonarelError.h"
#include "platform/bnns/Graph.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/SHA256.h"
#include "platform/foundation/System.h"

namespace sonarel::core {
namespace {

namespace pf = platform::foundation;
namespace files = platform::foundation::files;
using path = std::filesystem::path;
using Source = BNNSMappedGraph::Source;

// Resolves a model to one shared graph for each pair of name and path in the process. A request
// takes its key's lock, looks in the process-wide table, then hashes the model's files; that
// fingerprint decides whether a precompiled graph is accepted and also names the cache file. A
// null result passes control on to the next source, and compilation comes last and throws on
// failure. globalLock guards both maps and is held for short lookups, while a key's lock is held
// through the slow work.
struct ProcessState {
  std::mutex globalLock;
  // Inserting into an unordered_map never moves its elements, so a mutex reference from keyLock
  // stays valid as other keys arrive. Erasing an entry could destroy a mutex that a thread holds.
  std::unordered_map<std::string, std::mutex> keyLocks;  // never shrinks
  std::unordered_map<std::string, std::shared_ptr<const BNNSMappedGraph>> graphs;
};

// Because the object is never destroyed, threads still running during static destruction can go on
// using the locks and graphs.
ProcessState& state() {
  static auto* s = new ProcessState();  // lives until the process ends
  return *s;
}

const pf::Logger& logger() {
  static const pf::Logger* log = new pf::Logger("com.sonarel", "BNNSGraph");
  return *log;
}

// Text of nothing but whitespace gives an empty string. For " ab\n", first is 1 and last is 2, so
// two characters are kept.
std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string_view rawValue(BNNSMappedGraph::Source source) noexcept {
  switch (source) {
    case Source::bundled: return "bundled";
    case Source::cached: return "cached";
    case Source::compiled: return "compiled";
  }
  return "";
}

std::optional<BNNSMappedGraph::Source> BNNSMappedGraphSourceFromRawValue(
    std::string_view text) noexcept {
  // Comparing through rawValue keeps both directions in step, but a new enumerator must also be
  // added to this list.
  for (Source s : {Source::bundled, Source::cached, Source::compiled}) {
    if (rawValue(s) == text) return s;
  }
  return std::nullopt;
}

// Name "A" with a fingerprint starting 0123456789abcdef gives "A-0123456789abcdef.bnnsgraph".
// removeStaleGraphs matches this exact shape, so the two must change together.
std::string BNNSGraphStore::cacheFileName(std::string_view name, const std::string& fingerprint) {
  std::string file(name);
  file.append("-").append(fingerprint.substr(0, 16)).append(".bnnsgraph");
  return file;
}

std::shared_ptr<const BNNSMappedGraph> BNNSGraphStore::loadGraph(
    std::string_view name, const path& model, const std::optional<path>& precompiled) {
  return resolveGraph(name, model, precompiled, cacheDirectory());
}

BNNSGraphStore::path BNNSGraphStore::cacheDirectory() {
  const auto support = pf::applicationSupportDirectory();
  if (!support) throw SonarelError::resourceNotFound("Application Support directory");
  return *support / pf::mainBundleIdentifier().value_or("Sonarel") / "BNNSGraphs";
}

// The first request for a key creates its mutex. The global lock is released on return, before the
// caller locks the result, so waiting for one model does not hold up others.
std::mutex& BNNSGraphStore::keyLock(const std::string& key) {
  std::lock_guard<std::mutex> guard(state().globalLock);
  return state().keyLocks[key];
}

std::shared_ptr<const BNNSMappedGraph> BNNSGraphStore::resolveGraph(
    std::string_view name, const path& model, const std::optional<path>& precompiled,
    const path& cacheDir) {
  // Normalising is purely textual: "x/../m" and "m" share an entry, but symbolic links are not
  // resolved. Neither precompiled nor cacheDir is part of the key, so the first successful call
  // settles the graph for later ones.
  std::string key(name);
  key.append("|").append(model.lexically_normal().string());
  // Held until return, so a second caller for the same model waits and then finds the graph in the
  // table instead of compiling again. globalLock may be taken while a key lock is held, never the
  // other way round.
  std::lock_guard<std::mutex> keyGuard(keyLock(key));
  {
    std::lock_guard<std::mutex> guard(state().globalLock);
    if (auto found = state().graphs.find(key); found != state().graphs.end()) {
      return found->second;
    }
  }

  const std::string fingerprint = sourceFingerprint(model);
  auto graph = validatedBundledGraph(precompiled, fingerprint);
  // A missing cache file is the ordinary first-run case and simply yields null. If compilation
  // throws, the table stays unset and the next call starts over.
  if (!graph) graph = mapGraph(cacheDir / cacheFileName(name, fingerprint), Source::cached);
  if (!graph) graph = compileAndCache(name, model, fingerprint, cacheDir);

  {
    std::lock_guard<std::mutex> guard(state().globalLock);
    state().graphs[key] = graph;
  }
  logger().info(std::string(name) + ": using " + std::string(rawValue(graph->source())) +
                " BNNS graph");
  return graph;
}

std::string BNNSGraphStore::sourceFingerprint(const path& model) {
  // The program is always element 0, which makes begin() + 1 valid below even without weights and
  // keeps it ahead of them in the digest.
  std::vector<path> inputs{model / "model.mil"};
  try {
    for (const auto& entry : files::contentsOfDirectory(model / "weights")) {
      inputs.push_back(entry.location);
    }
  } catch (const std::exception&) {
    // No (listable) weights directory: the program alone.
  }
  // contentsOfDirectory sorts by name already; keep the order explicit.
  std::stable_sort(inputs.begin() + 1, inputs.end(), [](const path& a, const path& b) {
    return a.filename().string() < b.filename().string();
  });

  pf::SHA256 digest;
  for (const auto& file : inputs) {
    const std::string fileName = file.filename().string();
    pf::MappedFile mapped;
    try {
      mapped = pf::MappedFile::open(file);
    } catch (const std::exception&) {
      throw SonarelError::resourceNotFound(model.filename().string() + "/" + fileName);
    }
    // Feeding the name as well means that renaming a weight file changes the fingerprint even when
    // its bytes stay the same.
    digest.update(std::string_view(fileName));
    digest.update(mapped.bytes());
  }
  return digest.finalizeHex();
}

std::shared_ptr<const BNNSMappedGraph> BNNSGraphStore::validatedBundledGraph(
    const std::optional<path>& precompiled, const std::string& fingerprint) {
  if (!precompiled) return nullptr;
  path sidecar = *precompiled;
  // += extends the file name itself, giving "g.bnnsgraph.source-sha256" beside the graph, where /
  // would look inside it.
  sidecar += ".source-sha256";
  std::optional<std::string> recorded;
  try {
    recorded = trimmed(files::readText(sidecar));
  } catch (const std::exception&) {
  }
  // An unreadable sidecar leaves recorded empty and is refused just like a mismatch. The whole
  // fingerprint is compared here, not the 16 digits used in cache names.
  if (!recorded || *recorded != fingerprint) {
    logger().fault("Precompiled graph " + precompiled->filename().string() +
                   " was built from a different model; ignoring it");
    return nullptr;
  }
  return mapGraph(*precompiled, Source::bundled);
}

// Failures to open or validate come back as null rather than an exception, which lets resolveGraph
// move on to its next source.
std::shared_ptr<const BNNSMappedGraph> BNNSGraphStore::mapGraph(const path& file, Source source) {
  auto mapped = std::make_shared<pf::MappedFile>();
  try {
    *mapped = pf::MappedFile::open(file);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (mapped->size() == 0) return nullptr;
  const BNNSMappedGraph::Graph graph{mapped->data(), mapped->size()};
  // Creating a context validates the whole blob; the context is not kept.
  if (!platform::bnns::Context::make(graph)) {
    logger().fault("BNNS rejected graph " + file.filename().string() + "; it will be rebuilt");
    return nullptr;
  }
  // The graph holds a raw pointer into the mapping, so the mapping is handed over as storage and
  // lives as long as the graph object.
  return std::make_shared<const BNNSMappedGraph>(graph, source, std::move(mapped));
}

std::shared_ptr<const BNNSMappedGraph> BNNSGraphStore::compileAndCache(
    std::string_view name, const path& model, const std::string& fingerprint,
    const path& directory) {
  files::createDirectories(directory);
  const std::string targetName = cacheFileName(name, fingerprint);
  const path target = directory / targetName;
  // The process identifier keeps two processes compiling the same model from writing to one
  // staging file. Staging in the target's own directory lets the finished graph be renamed into
  // place, so a partial file never bears the cache name.
  std::string stagingName(".");
  stagingName.append(targetName).append(".tmp.").append(std::to_string(pf::processIdentifier()));
  const path staging = directory / stagingName;
  files::removeItemIfExists(staging);

  logger().info(std::string(name) + ": compiling BNNS graph on this Mac");
  auto compiled = compileGraph(model, staging);

  // Clears the way for the move, for instance when mapGraph has just rejected a damaged file of
  // this name.
  files::removeItemIfExists(target);
  files::moveItem(staging, target);
  // Runs after the move, so a failed compilation leaves the older graphs in place.
  removeStaleGraphs(name, target, directory);
  return compiled;
}

std::shared_ptr<const BNNSMappedGraph> BNNSGraphStore::compileGraph(const path& model,
                                                                    const path& output) {
  platform::bnns::CompileOptions options;
  options.targetSingleThread = true;
  options.outputPath = output;
  auto compiled = platform::bnns::compileFromFile(model, options);
  if (!compiled) {
    throw SonarelError::modelLoadFailed("BNNS graph compilation failed for " +
                                        model.filename().string());
  }
  const BNNSMappedGraph::Graph graph = compiled->graph();
  return std::make_shared<const BNNSMappedGraph>(graph, BNNSMappedGraph::Source::compiled,
                                                 std::move(compiled));
}

void BNNSGraphStore::removeStaleGraphs(std::string_view name, const path& target,
                                       const path& directory) {
  std::vector<files::DirectoryEntry> entries;
  try {
    entries = files::contentsOfDirectory(directory);
  } catch (const std::exception&) {
    // Cleanup is optional: if the directory cannot be listed, the new graph is still returned.
    return;
  }
  std::string prefix(name);
  prefix.append("-");
  const std::string targetName = target.filename().string();
  constexpr std::string_view kExtension = ".bnnsgraph";
  for (const auto& entry : entries) {
    if (entry.name == targetName || entry.name.rfind(prefix, 0) != 0) continue;
    // Only name + "-" + 16 hex digits + ".bnnsgraph": a model whose own name
    // continues with "-" (say "A-B" beside "A") keeps its graphs.
    const std::string_view rest = std::string_view(entry.name).substr(prefix.size());
    // The rest must be 16 + 10 = 26 characters. For name "A", a file of model "A-B" leaves "B-"
    // plus 26, which is 28, and is skipped.
    if (rest.size() != 16 + kExtension.size() || rest.substr(16) != kExtension) continue;
    if (!std::all_of(rest.begin(), rest.begin() + 16,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      continue;
    }
    files::removeItemIfExists(entry.location);
  }
}

}  // namespace sonarel::core
