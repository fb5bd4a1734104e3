// Tests of font registration and weights.
#include <QFontDatabase>
#include <QFontInfo>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "VeyraNC/UI/Fonts.h"
#include "VeyraNC/UI/Typography.h"
#include "platform/foundation/Log.h"

namespace veyra::nc {
namespace {

namespace fs = std::filesystem;
using platform::foundation::ScopedLogCapture;

// Checks how weights map to faces and ranks, that the shipped faces resolve to themselves, and how
// a folder of font files is registered. The weight tests share one table, whose rows pair each
// weight with its expected face and rank. The folder tests fill a temporary directory with copied,
// renamed and broken files, register it, and compare the returned paths and the captured log.
struct WeightCase {
  const char* name;
  FontWeight weight;
  const char* face;
  int rank;
};

// The nine named weights come first, in rising rank, because the ordering test walks them by
// index. The unlisted row must stay last.
const std::array<WeightCase, 10> kWeights{{
    {"ultraLight", FontWeight::ultraLight, "Geist-Regular", 0},
    {"thin", FontWeight::thin, "Geist-Regular", 1},
    {"light", FontWeight::light, "Geist-Regular", 2},
    {"regular", FontWeight::regular, "Geist-Regular", 3},
    {"medium", FontWeight::medium, "Geist-Medium", 4},
    {"semibold", FontWeight::semibold, "Geist-SemiBold", 5},
    {"bold", FontWeight::bold, "Geist-SemiBold", 6},
    {"heavy", FontWeight::heavy, "Geist-SemiBold", 7},
    {"black", FontWeight::black, "Geist-SemiBold", 8},
    // A weight between the named ones ranks as regular but takes the semibold face.
    {"unlisted", FontWeight{0.1}, "Geist-SemiBold", 3},
}};

TEST(FontWeights, FaceAndRankFollowTheTable) {
  for (const auto& c : kWeights) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fontFaceName(c.weight), c.face);
    EXPECT_EQ(fontWeightRank(c.weight), c.rank);
  }
}

TEST(FontWeights, OrderByRank) {
  EXPECT_LT(FontWeight::medium, FontWeight::semibold);
  EXPECT_GT(FontWeight::black, FontWeight::heavy);
  EXPECT_LE(FontWeight::thin, FontWeight::thin);
  // An unlisted weight ranks with regular: neither less nor greater.
  const FontWeight unlisted{0.1};
  // Order goes by rank, and both weights have rank 3, so neither is less. Equality still tells 0.1
  // from regular, so neither less nor greater does not mean equal here.
  EXPECT_FALSE(unlisted < FontWeight::regular);
  EXPECT_FALSE(unlisted > FontWeight::regular);
  EXPECT_FALSE(unlisted == FontWeight::regular);
  EXPECT_LT(unlisted, FontWeight::medium);
  // Stops after comparing the eighth and ninth rows. Going on to the unlisted row would compare
  // rank 8 with rank 3 and fail.
  for (std::size_t i = 0; i + 1 < 9; ++i)
    EXPECT_LT(kWeights[i].weight, kWeights[i + 1].weight) << kWeights[i].name;
}

class BundledFaces : public test::UiTest {};

// Each shipped face resolves by its PostScript name, family and style, never
// through a fallback.
TEST_F(BundledFaces, ResolveByPostScriptName) {
  ASSERT_EQ(bundledFontFaces().size(), 5u);
  for (const FontFace& face : bundledFontFaces()) {
    SCOPED_TRACE(std::string(face.postScriptName));
    const QFont font = NCFont{face, 13}.qfont(1);
    // QFontInfo describes the font that was actually matched, not the one requested, so a
    // substitute shows up here.
    const QFontInfo info(font);
    EXPECT_EQ(info.family().toStdString(), face.family);
    EXPECT_EQ(info.styleName().toStdString(), face.styleName);
    EXPECT_EQ(resolvedPostScriptName(font).toStdString(), face.postScriptName);
  }
  // A name outside the shipped set gives no face instead of a near match.
  EXPECT_EQ(fontFace("Geist-Bold"), std::nullopt);
}

// A folder made for one test, removed afterwards.
class FontFolder : public test::UiTest {
 protected:
  void SetUp() override {
    test::UiTest::SetUp();
    std::random_device rd;
    // The random number keeps runs at the same time from sharing a folder.
    dir_ = fs::temp_directory_path() / ("veyra-fonts-" + std::to_string(rd()));
    fs::create_directories(dir_);
    resources_ = applicationResources();
    // A fatal failure in SetUp skips the test body, so the tests can use resources_ without
    // checking it; TearDown still removes the folder.
    ASSERT_TRUE(resources_) << "no VeyraNC.bundle beside the test";
  }
  void TearDown() override {
    fs::remove_all(dir_);
    test::UiTest::TearDown();
  }
  // Copies a shipped font under another name, so a test can vary the name and extension while the
  // content stays a valid font.
  void copyFace(const char* shipped, const std::string& as) {
    fs::copy_file(resources_->bundlePath() / shipped, dir_ / as);
  }
  void write(const std::string& name, const std::string& bytes) {
    // The stream is a temporary, closed at the end of the statement, so the bytes are written
    // before the folder is registered.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::vector<std::string> names(const std::vector<fs::path>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.filename().string());
    return out;
  }

  fs::path dir_;
  std::optional<platform::foundation::Bundle> resources_;
};

TEST_F(FontFolder, RegistersGeistFilesSkipsBrokenOnesAndIgnoresOthers) {
  copyFace("GeistMono-Regular.ttf", "GeistMono-Regular.ttf");
  copyFace("Geist-Medium.ttf", "Geist-Medium.otf");
  copyFace("Geist-Regular.ttf", "Other-Regular.ttf");   // not a Geist name
  copyFace("Geist-Regular.ttf", "Geist-Regular.woff");  // not a font extension
  write("Geist-Broken.ttf", std::string(4096, '\x5a'));
  write("Geist-Empty.otf", "");
  fs::create_directory(dir_ / "Geist-Folder.ttf");  // not a file

  ScopedLogCapture log;
  const auto registered = registerFonts(dir_);
  EXPECT_EQ(names(registered),
            (std::vector<std::string>{"Geist-Medium.otf", "GeistMono-Regular.ttf"}));
  // Exactly two entries: the broken and the empty file are reported, while the other names, the
  // other extension and the directory are passed over silently.
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_TRUE(log.contains(
      platform::foundation::LogLevel::error,
      "VeyraNC: could not register Geist-Broken.ttf: the file holds no font the font database "
      "can read"));
  // Only the start of this message is compared, so the reason given for an empty file is left
  // open.
  EXPECT_TRUE(log.containsSubstring("VeyraNC: could not register Geist-Empty.otf: "));
  // The faces the process already had still resolve.
  EXPECT_EQ(resolvedPostScriptName(sansFont(13, FontWeight::medium).qfont(1)), "Geist-Medium");
}

TEST_F(FontFolder, NothingToRegisterLogsNothing) {
  ScopedLogCapture log;
  EXPECT_TRUE(registerFonts(dir_).empty());
  write("Readme.txt", "fonts");
  copyFace("Geist-Regular.ttf", "Other.otf");
  EXPECT_TRUE(registerFonts(dir_).empty());
  // A folder that does not exist counts as an empty one: no exception and no log entry.
  EXPECT_TRUE(registerFonts(dir_ / "missing").empty());
  EXPECT_TRUE(log.entries().empty());
}

}  // namespace
}  // namespace veyra::nc
