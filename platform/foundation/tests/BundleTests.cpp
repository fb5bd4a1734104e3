// Tests of resource bundles.
#include "platform/foundation/Bundle.h"

#include "platform/foundation/Files.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

namespace pf = platform::foundation;
namespace fs = std::filesystem;

// Looks up a bundle that lies beside the test executable, then the items inside it; each lookup
// names an item that exists or expects nothing.
TEST(Bundle, FoundBesideTheExecutable) {
  const auto bundle = pf::Bundle::named("Veyra_FoundationTests.bundle");
  ASSERT_TRUE(bundle);
  const auto exeDir = pf::Bundle::executableDirectory();
  ASSERT_TRUE(exeDir);
  EXPECT_EQ(bundle->bundlePath(), *exeDir / "Veyra_FoundationTests.bundle");

  EXPECT_EQ(bundle->url("table", "bin"), bundle->bundlePath() / "table.bin");
  // The extension may come with or without its dot, and an empty one leaves the name as it stands.
  EXPECT_EQ(bundle->url("table", ".bin"), bundle->bundlePath() / "table.bin");
  EXPECT_EQ(bundle->url("tiny", "mlmodelc"), bundle->bundlePath() / "tiny.mlmodelc");
  EXPECT_EQ(bundle->url("table.bin", ""), bundle->bundlePath() / "table.bin");
  EXPECT_FALSE(bundle->url("absent", "bin"));
  EXPECT_FALSE(bundle->url("table", "f32le"));
  // This path leads back to the existing table.bin, yet a name that climbs out of the bundle gives
  // nothing.
  EXPECT_FALSE(bundle->url("../Veyra_FoundationTests.bundle/table", "bin"));
  // The comparison is ordered, so urls() must list other.bin before table.bin.
  EXPECT_EQ(bundle->urls("bin"), (std::vector<fs::path>{bundle->bundlePath() / "other.bin",
                                                        bundle->bundlePath() / "table.bin"}));

  EXPECT_FALSE(pf::Bundle::named("Nothing_Here.bundle"));
}

TEST(Bundle, CandidatesCoverBuildAndInstallTrees) {
  const auto candidates = pf::Bundle::candidateLocations("X.bundle");
  ASSERT_EQ(candidates.size(), 2u);
  const auto exeDir = *pf::Bundle::executableDirectory();
  EXPECT_EQ(candidates[0], exeDir / "X.bundle");
  // An executable in /opt/v/bin gives /opt/v/share/veyra/X.bundle.
  EXPECT_EQ(candidates[1],
            (exeDir.parent_path() / "share" / "veyra" / "X.bundle").lexically_normal());
}

TEST(Bundle, ExplicitPath) {
  testsupport::TempDir dir;
  // The item is a folder, so url() must find folders as well as files.
  pf::files::createDirectories(dir / "B.bundle" / "m.mlmodelc");
  pf::Bundle bundle(dir / "B.bundle");
  EXPECT_EQ(bundle.url("m", "mlmodelc"), dir / "B.bundle" / "m.mlmodelc");
  EXPECT_TRUE(bundle.urls("bin").empty());
  EXPECT_FALSE(pf::Bundle(dir / "missing").url("m", "mlmodelc"));
}
