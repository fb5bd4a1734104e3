// Tests of the compiled-graph store: compile once, reuse, refuse damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "SonarelCore/BNNSGraphStore.h"
#include "SonarelCore/SonarelError.h"
#include "platform/coreml/ModelBuilder.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/SHA256.h"
#include "testsupport/TempDir.h"

namespace sonarel::core {
namespace {

namespace fs = std::filesystem;
namespace pf = platform::foundation;
using platform::coreml::ElementType;
using platform::coreml::ModelBuilder;
using Source = BNNSMappedGraph::Source;

// Parent folders are made first, since opening a stream does not create them. The unnamed stream
// closes at the end of its statement, so the file is complete when this returns, and a file
// already there is replaced.
void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// y = x * g over four samples.
void writeGainModel(const fs::path& directory, float gain) {
  // The gain lives only in the weight values, so two models with the same gain have equal content,
  // while a new gain changes the fingerprint and leaves the program's operations alone.
  ModelBuilder b;
  b.input("x", ElementType::float32, {1, 4})
      .weight("g", {4}, {gain, gain, gain, gain})
      .op("m", "mul", {"x", "g"}, {"y"})
      .output("y", ElementType::float32, {1, 4});
  b.write(directory);
}

std::vector<std::string> graphFiles(const fs::path& directory) {
  std::vector<std::string> names;
  // Iterating over a missing folder would throw; before the first compile there is no cache
  // folder, and that counts as empty.
  if (!fs::exists(directory)) return names;
  for (const auto& e : fs::directory_iterator(directory)) names.push_back(e.path().filename());
  // Directory iteration has no set order, so names are sorted before tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Every test works under its own Application Support and uses model paths of
// its own: resolved graphs are remembered per process.
class BNNSGraphStoreTest : public ::testing::Test {
 protected:
  // The override is built from `temp_`, so `temp_` has to be declared before `support_`: members
  // are initialised in declaration order, whatever this list says.
  BNNSGraphStoreTest()
      : support_(pf::UserDirectory::applicationSupport, temp_ / "AppSupport"),
        bundleId_(std::nullopt) {}

  // The counter gives each call its own parent folder, such as bundle0/Gain.mlmodelc and then
  // bundle1/Gain.mlmodelc. Two calls with one name and gain thus give equal content under
  // different paths, which misses the graphs held in memory but can still match a cached file.
  fs::path newModel(const std::string& name, float gain = 2.0f) {
    const fs::path dir = temp_ / ("bundle" + std::to_string(counter_++)) / (name + ".mlmodelc");
    writeGainModel(dir, gain);
    return dir;
  }
  fs::path cacheDir() const { return temp_ / "AppSupport" / "Sonarel" / "BNNSGraphs"; }

  // Being first, the temporary folder is also destroyed last, after the overrides that point into
  // it have ended.
  testsupport::TempDir temp_{"sonarel-graph-store"};
  pf::ScopedUserDirectoryOverride support_;
  pf::ScopedMainBundleIdentifier bundleId_;
  pf::ScopedLogCapture log_;
  int counter_ = 0;
};

// The hash runs over each file's name followed directly by its bytes, with no separator and no
// "weights/" prefix. The program comes first, then the weights in byte order, where '.' sorts
// before 'B' and 'B' before 'a'. Hidden files count as well.
TEST_F(BNNSGraphStoreTest, FingerprintCoversProgramThenSortedWeightsNameAndContent) {
  const fs::path model = temp_ / "F.mlmodelc";
  writeFile(model / "model.mil", "program");
  writeFile(model / "weights" / "b.bin", "BB");
  writeFile(model / "weights" / "a.bin", "AA");
  writeFile(model / "weights" / "B.bin", "upper");
  writeFile(model / "weights" / ".hidden", "h");
  const std::string expected =
      pf::sha256Hex(std::string_view("model.milprogram"
                                     ".hiddenh"
                                     "B.binupper"
                                     "a.binAA"
                                     "b.binBB"));
  EXPECT_EQ(BNNSGraphStore::sourceFingerprint(model), expected);

  // A model without a weights folder is valid and hashes its program alone.
  fs::remove_all(model / "weights");
  EXPECT_EQ(BNNSGraphStore::sourceFingerprint(model),
            pf::sha256Hex(std::string_view("model.milprogram")));
}

TEST_F(BNNSGraphStoreTest, FingerprintOfAnUnreadableFileNamesIt) {
  const fs::path model = temp_ / "G.mlmodelc";
  fs::create_directories(model / "weights");
  try {
    BNNSGraphStore::sourceFingerprint(model);
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::resourceNotFound);
    // The message holds the model folder and the file's own name, not the full temporary path.
    EXPECT_EQ(e.message(), "G.mlmodelc/model.mil");
  }
  writeFile(model / "model.mil", "p");
  // A folder among the weights cannot be read as a file, and it must be an error rather than be
  // skipped. The message again leaves out the "weights" level.
  fs::create_directories(model / "weights" / "sub");
  try {
    BNNSGraphStore::sourceFingerprint(model);
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.message(), "G.mlmodelc/sub");
  }
}

// The same content is requested by three routes: a first compile, a repeat answered from memory,
// and a new path that finds the file on disk. Each later step depends on the state the earlier
// ones left behind.
TEST_F(BNNSGraphStoreTest, CompilesWhenNothingIsAtHandThenFindsTheCachedGraph) {
  const fs::path model = newModel("Gain");
  const std::string fingerprint = BNNSGraphStore::sourceFingerprint(model);
  const auto graph = BNNSGraphStore::loadGraph("Gain", model, std::nullopt);
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->source(), Source::compiled);
  EXPECT_GT(graph->graph().size, 0u);
  // The file name carries the first 16 hex digits of the fingerprint, which ties a cached graph to
  // the content it was built from.
  const std::string cacheName = "Gain-" + fingerprint.substr(0, 16) + ".bnnsgraph";
  EXPECT_EQ(graphFiles(cacheDir()), std::vector<std::string>{cacheName});
  EXPECT_TRUE(log_.contains(pf::LogLevel::info, "Gain: compiling BNNS graph on this Mac"));
  EXPECT_TRUE(log_.contains(pf::LogLevel::info, "Gain: using compiled BNNS graph"));

  // The same request again: answered from memory, even with the file gone.
  fs::remove(cacheDir() / cacheName);
  // Comparing the shared pointers checks that it is the same instance, not just an equal graph.
  EXPECT_EQ(BNNSGraphStore::loadGraph("Gain", model, std::nullopt), graph);
  EXPECT_EQ(log_.count("Gain: using compiled BNNS graph"), 1u);

  // A model of the same content elsewhere (as in a later process) finds the
  // cached file.
  BNNSGraphStore::loadGraph("Gain", newModel("Gain"), std::nullopt);  // recompiles: file gone
  // This path is new, so memory has no answer, but its content hashes to the name of the file the
  // call above has just written.
  const auto cached = BNNSGraphStore::loadGraph("Gain", newModel("Gain"), std::nullopt);
  EXPECT_EQ(cached->source(), Source::cached);
  EXPECT_EQ(cached->graph().size, graph->graph().size);
  // Compiling equal content twice must give the same bytes; the size check above shows that both
  // buffers are long enough for this comparison.
  EXPECT_EQ(std::memcmp(cached->graph().data, graph->graph().data, graph->graph().size), 0);
}

TEST_F(BNNSGraphStoreTest, BundledGraphWithMatchingSidecarIsUsedAsIs) {
  const fs::path model = newModel("Bundled");
  const fs::path precompiled = model.parent_path() / "Bundled.bnnsgraph";
  BNNSGraphStore::compileGraph(model, precompiled);
  // The sidecar's path is the graph's full file name with a suffix added. The line breaks around
  // the digest check that surrounding white space is trimmed before the comparison.
  writeFile(fs::path(precompiled.string() + ".source-sha256"),
            std::string("\n").append(BNNSGraphStore::sourceFingerprint(model)).append("\n"));
  const auto graph = BNNSGraphStore::loadGraph("Bundled", model, precompiled);
  EXPECT_EQ(graph->source(), Source::bundled);
  // An accepted bundled graph leaves no trace in the cache; not even the folder is made.
  EXPECT_FALSE(fs::exists(cacheDir()));
  EXPECT_FALSE(log_.containsSubstring("compiling"));
  EXPECT_TRUE(log_.contains(pf::LogLevel::info, "Bundled: using bundled BNNS graph"));
}

// The digest is compared case by case, so the right digest in capitals is refused just like a
// missing sidecar.
TEST_F(BNNSGraphStoreTest, BundledGraphFromAnotherModelIsIgnored) {
  struct Case {
    const char* label;
    bool writeSidecar;
    bool upperCase;
  };
  for (const Case c : {Case{"upper", true, true}, Case{"missing", false, false}}) {
    const fs::path model = newModel("Other");
    const fs::path precompiled = model.parent_path() / "Other.bnnsgraph";
    BNNSGraphStore::compileGraph(model, precompiled);
    if (c.writeSidecar) {
      std::string fingerprint = BNNSGraphStore::sourceFingerprint(model);
      if (c.upperCase) {
        std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(), ::toupper);
      }
      writeFile(fs::path(precompiled.string() + ".source-sha256"), fingerprint);
    }
    // Without this, the second round could pass on the message logged by the first.
    log_.clear();
    const auto graph = BNNSGraphStore::loadGraph("Other", model, precompiled);
    // Only "not bundled" can be asked here: both rounds use equal content, so the second may find
    // the cache file left by the first.
    EXPECT_NE(graph->source(), Source::bundled) << c.label;
    EXPECT_TRUE(log_.contains(pf::LogLevel::fault,
                              "Precompiled graph Other.bnnsgraph was built from a different "
                              "model; ignoring it"))
        << c.label;
  }
}

TEST_F(BNNSGraphStoreTest, EmptyOrRejectedCacheFilesAreRebuilt) {
  const fs::path model = newModel("Broken");
  const std::string cacheName =
      "Broken-" + BNNSGraphStore::sourceFingerprint(model).substr(0, 16) + ".bnnsgraph";
  fs::create_directories(cacheDir());

  // An empty file is rebuilt quietly, without being reported as rejected by BNNS.
  writeFile(cacheDir() / cacheName, "");
  EXPECT_EQ(BNNSGraphStore::loadGraph("Broken", model, std::nullopt)->source(), Source::compiled);
  EXPECT_FALSE(log_.containsSubstring("BNNS rejected"));

  // A fresh path is needed because the first one is now answered from memory and would never look
  // at the damaged file. The content is the same, so `cacheName` still applies.
  writeFile(cacheDir() / cacheName, std::string(4096, 'x'));
  EXPECT_EQ(BNNSGraphStore::loadGraph("Broken", newModel("Broken"), std::nullopt)->source(),
            Source::compiled);
  EXPECT_TRUE(log_.contains(pf::LogLevel::fault,
                            "BNNS rejected graph " + cacheName + "; it will be rebuilt"));
  // The rebuilt graph must replace the bad file, or the next process would meet it again.
  EXPECT_NE(readFile(cacheDir() / cacheName), std::string(4096, 'x'));
}

// Storing a graph removes older entries of the same model, recognised by the name, a dash and the
// digest. The match must be on the whole name: "Weights-Large-..." also begins with "Weights-" but
// belongs to another model.
TEST_F(BNNSGraphStoreTest, ChangedWeightsMakeANewCacheEntryAndDeleteTheOld) {
  const fs::path first = newModel("Weights", 2.0f);
  BNNSGraphStore::loadGraph("Weights", first, std::nullopt);
  const auto before = graphFiles(cacheDir());
  ASSERT_EQ(before.size(), 1u);
  // Graphs of other models, staging files and names that merely share the
  // prefix are left alone.
  writeFile(cacheDir() / "Unrelated-0123456789abcdef.bnnsgraph", "x");
  writeFile(cacheDir() / "Weights-Large-0123456789abcdef.bnnsgraph", "x");
  writeFile(cacheDir() / ".Weights-0123456789abcdef.bnnsgraph.tmp.1", "x");

  const fs::path second = newModel("Weights", 3.0f);
  const std::string newName =
      "Weights-" + BNNSGraphStore::sourceFingerprint(second).substr(0, 16) + ".bnnsgraph";
  ASSERT_NE(newName, before[0]);
  EXPECT_EQ(BNNSGraphStore::loadGraph("Weights", second, std::nullopt)->source(), Source::compiled);
  std::vector<std::string> expected{".Weights-0123456789abcdef.bnnsgraph.tmp.1",
                                    "Unrelated-0123456789abcdef.bnnsgraph",
                                    "Weights-Large-0123456789abcdef.bnnsgraph", newName};
  // The place of `newName` depends on its digest, so the list is sorted the same way as
  // `graphFiles` sorts.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(graphFiles(cacheDir()), expected);
}

TEST_F(BNNSGraphStoreTest, ConcurrentRequestsCompileOnceAndShareTheInstance) {
  const fs::path model = newModel("Shared");
  std::atomic<int> ready{0};
  std::shared_ptr<const BNNSMappedGraph> results[4];
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run. Each
    // thread writes only its own slot of `results`, so the array needs no lock.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      // The threads spin until all four have arrived, so that their requests overlap as far as
      // possible.
      while (ready.load() < 4) {
      }
      results[i] = BNNSGraphStore::loadGraph("Shared", model, std::nullopt);
    });
  }
  for (auto& t : threads) t.join();
  // Reading the results is free of races because the joins come first.
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(log_.count("Shared: compiling BNNS graph on this Mac"), 1u);
  EXPECT_EQ(log_.count("Shared: using compiled BNNS graph"), 1u);
}

// The detour has the form bundle0/./../bundle0/Dots.mlmodelc, which names the same folder. Without
// standardising, it would count as a new model and return another instance.
TEST_F(BNNSGraphStoreTest, KeyStandardisesTheModelPath) {
  const fs::path model = newModel("Dots");
  const auto a = BNNSGraphStore::loadGraph("Dots", model, std::nullopt);
  const fs::path dotted =
      model.parent_path() / "." / ".." / model.parent_path().filename() / model.filename();
  EXPECT_EQ(BNNSGraphStore::loadGraph("Dots", dotted, std::nullopt), a);
}

TEST_F(BNNSGraphStoreTest, FailuresAreThrownAndNothingIsRemembered) {
  {
    // This override covers the fixture's only within the block; the loads below need a support
    // folder again.
    pf::ScopedUserDirectoryOverride none(pf::UserDirectory::applicationSupport, std::nullopt);
    try {
      BNNSGraphStore::loadGraph("X", newModel("X"), std::nullopt);
      FAIL();
    } catch (const SonarelError& e) {
      EXPECT_STREQ(e.what(), "Resource not found: Application Support directory");
    }
  }
  const fs::path bad = temp_ / "bad" / "Bad.mlmodelc";
  writeFile(bad / "model.mil", "this is not a program");
  try {
    BNNSGraphStore::loadGraph("Bad", bad, std::nullopt);
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::modelLoadFailed);
    EXPECT_EQ(e.message(), "BNNS graph compilation failed for Bad.mlmodelc");
  }
  // Mended in place: the next request tries again and succeeds.
  writeGainModel(bad, 1.0f);
  // The path is the one that failed before, so a remembered failure would show up here.
  EXPECT_EQ(BNNSGraphStore::loadGraph("Bad", bad, std::nullopt)->source(), Source::compiled);
}

TEST(BNNSMappedGraphSource, RawValues) {
  for (Source s : {Source::bundled, Source::cached, Source::compiled}) {
    EXPECT_EQ(BNNSMappedGraphSourceFromRawValue(rawValue(s)), s);
  }
  EXPECT_EQ(rawValue(Source::cached), "cached");
  // Parsing is case-sensitive and answers an unknown text with no value instead of throwing.
  EXPECT_FALSE(BNNSMappedGraphSourceFromRawValue("Cached").has_value());
}

}  // namespace
}  // namespace sonarel::core
