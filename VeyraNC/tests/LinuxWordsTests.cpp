// The application speaks Linux: no user text names a macOS-only thing. Two
// views of the same rule:
//
// - every string literal of the application's sources (VeyraNC/ outside the
//   tests, comments skipped, adjacent literals joined as the compiler joins
//   them) and every source and translation text of the .ts files is scanned
//   for the whole words below. The only literals let through are those shown
//   on a machine with a Neural Engine alone (its catalogue section, Auto's
//   reasons and the failure policy's move to the CPU there), listed with
//   their file in kNeuralEngineOnly;
// - on a machine without one, every text those let-through literals feed is
//   built and checked: the catalogue rows offered, their sections, and Auto's
//   reasons in every machine state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "VeyraNC/EngineControl/EngineCatalogue.h"
#include "VeyraNC/EngineControl/EngineChoice.h"
#include "VeyraNC/EngineControl/NCEnvironment.h"

namespace veyra::nc {
namespace {

namespace fs = std::filesystem;

// "Neural Engine", "menu bar" and "Core ML" in any case; "Mac", "Dock", "Finder" and
// "System Settings" as names ("the system settings" is the Linux wording, and
// a "dock" or "finder" in plain English is fine).
bool namesAMacThing(const std::string& text) {
  static const std::regex phrases(R"(\b(neural engine|menu bar|core ml)\b)", std::regex::icase);
  static const std::regex names(R"(\b(Mac|Dock|Finder|System Settings)\b)");
  return std::regex_search(text, phrases) || std::regex_search(text, names);
}

// Literals shown only where a Neural Engine is: (file, literal).
const std::set<std::pair<std::string, std::string>> kNeuralEngineOnly = {
    {"VeyraNC/EngineControl/EngineChoice.cpp", "Neural Engine"},  // its catalogue section
    {"VeyraNC/EngineControl/EngineChoice.cpp", "on battery, Neural Engine keeps it cheap"},
    {"VeyraNC/EngineControl/EngineChoice.cpp",
     "the Neural Engine is slow to start on this computer"},
    {"VeyraNC/EngineControl/EngineFailurePolicy.cpp",
     " kept failing on the Neural Engine — moved to the CPU"},
    // The CPU twins' texts on such a machine, and the Neural Engine rows'.
    {"VeyraNC/EngineControl/EngineCatalogue.cpp",
     "The everyday choice without the Neural Engine — use it if that is busy"},
    {"VeyraNC/EngineControl/EngineCatalogue.cpp",
     "Identical weights to the Neural Engine variant. Use it if ANE is busy or misbehaving; it "
     "costs more CPU and battery for the same output."},
    {"VeyraNC/EngineControl/EngineCatalogue.cpp",
     "The proven one without the Neural Engine — use it if that is busy"},
    {"VeyraNC/EngineControl/EngineCatalogue.cpp",
     "Same DeepFilterNet3 weights on CPU. Measured on an M1 Max this path is actually the faster "
     "of the two in wall-clock terms — the Neural Engine wins on power, not speed, for a model "
     "this small."},
    {"VeyraNC/EngineControl/EngineCatalogue.cpp",
     "The loud-room choice without the Neural Engine — use it if that is busy"},
    {"VeyraNC/EngineControl/EngineCatalogue.cpp",
     "The 16 kHz four-block model on CPU. Same trade-off as the Neural Engine variant, at a higher "
     "power cost."},
};

// The string literals of a C++ source, comments skipped; adjacent literals
// (only spaces and comments between them) are joined. Escapes are kept as
// written, which is enough for words.
std::vector<std::string> stringLiterals(const std::string& src) {
  std::vector<std::string> out;
  bool joinNext = false;
  for (size_t i = 0; i < src.size();) {
    const char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
      continue;
    }
    const bool afterWord =
        i > 0 && (std::isalnum(static_cast<unsigned char>(src[i - 1])) || src[i - 1] == '_');
    if (c == '\'' && afterWord) {  // a digit separator
      ++i;
      continue;
    }
    if (c == '\'') {  // a character literal
      const size_t end = src.find('\'', i + 1 + (src[i + 1] == '\\' ? 2 : 1));
      i = end == std::string::npos ? src.size() : end + 1;
      continue;
    }
    if (c == 'R' && !afterWord && i + 2 < src.size() &&
        src[i + 1] == '"') {  // raw string R"d(...)d"
      const size_t open = src.find('(', i + 2);
      const std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
      const size_t end = src.find(close, open);
      std::string text = src.substr(open + 1, end - open - 1);
      if (joinNext)
        out.back() += text;
      else
        out.push_back(text);
      joinNext = true;
      i = end + close.size();
      continue;
    }
    if (c == '"') {
      std::string text;
      size_t j = i + 1;
      for (; j < src.size() && src[j] != '"'; ++j) {
        if (src[j] == '\\' && j + 1 < src.size()) text += src[j++];
        text += src[j];
      }
      if (joinNext)
        out.back() += text;
      else
        out.push_back(text);
      joinNext = true;
      i = j + 1;
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) joinNext = false;
    ++i;
  }
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LinuxWords, TheLiteralScannerJoinsAdjacentLiteralsAndSkipsComments) {
  const std::string src =
      "// the menu bar\nf(\"tray \" /* Dock */ \"app\", 'x', 1'000, "
      "\"a\\\"b\"); /* Mac */ g(R\"(raw menu bar)\");";
  EXPECT_EQ(stringLiterals(src), (std::vector<std::string>{"tray app", "a\\\"b", "raw menu bar"}));
  EXPECT_TRUE(namesAMacThing("a Menu Bar app"));
  EXPECT_TRUE(namesAMacThing("on this Mac."));
  EXPECT_TRUE(namesAMacThing("open System Settings"));
  EXPECT_TRUE(namesAMacThing("Core ML may keep compiling"));
  EXPECT_FALSE(
      namesAMacThing("macOS-free, docked, a finder's fee, the Macintosh, the system "
                     "settings"));
}

TEST(LinuxWords, NoUserTextOfTheSourcesOrTranslationsNamesAMacThing) {
  const fs::path root = VEYRA_SOURCE_DIR;
  std::set<std::pair<std::string, std::string>> seenAllowed;
  int sources = 0, translations = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root / "VeyraNC")) {
    if (!entry.is_regular_file()) continue;
    const fs::path path = entry.path();
    const std::string relative = fs::relative(path, root).generic_string();
    if (relative.find("/tests/") != std::string::npos) continue;
    const std::string ext = path.extension().string();
    if (ext == ".cpp" || ext == ".h" || ext == ".in") {
      ++sources;
      for (const auto& literal : stringLiterals(readFile(path))) {
        if (!namesAMacThing(literal)) continue;
        if (kNeuralEngineOnly.count({relative, literal})) {
          seenAllowed.insert({relative, literal});
          continue;
        }
        ADD_FAILURE() << relative << ": \"" << literal << "\"";
      }
    } else if (ext == ".ts" || ext == ".desktop") {
      ++translations;
      std::istringstream lines(readFile(path));
      int number = 0;
      for (std::string line; std::getline(lines, line);) {
        ++number;
        if (line.find("<!--") != std::string::npos) continue;  // a comment line of the file
        EXPECT_FALSE(namesAMacThing(line)) << relative << ":" << number << ": " << line;
      }
    }
  }
  EXPECT_GT(sources, 100) << "the scan found the sources";
  EXPECT_GE(translations, 2) << "the .ts file(s) and the desktop entry";
  // Every let-through literal is still there (a stale entry would let a new
  // text of the same words through unseen).
  for (const auto& allowed : kNeuralEngineOnly)
    EXPECT_TRUE(seenAllowed.count(allowed))
        << "no longer in the sources: " << allowed.first << ": " << allowed.second;
}

TEST(LinuxWords, AMachineWithoutANeuralEngineShowsNoneOfItsTexts) {
  for (const auto& row : engineCatalogue({}, false)) {
    if (row.hidden) continue;
    SCOPED_TRACE(row.id);
    for (const auto& text : {row.label, row.tier, row.spec, row.detail, row.guidance,
                             std::string(rawValue(row.section))})
      EXPECT_FALSE(namesAMacThing(text)) << text;
  }
  // Auto's reason in every machine state without one, the slow-start
  // substitution asked for or not.
  for (int bits = 0; bits < 16; ++bits) {
    for (const auto snr :
         {std::optional<float>(), std::optional<float>(-5.f), std::optional<float>(30.f)}) {
      NCEnvironment environment;
      environment.hasNeuralEngine = false;
      environment.prefersANEFreeDefault = bits & 1;
      environment.onBattery = bits & 2;
      environment.lowPowerMode = bits & 4;
      environment.thermallyStressed = bits & 8;
      environment.estimatedSNR = snr;
      const auto choice = resolve(NCMode::auto_, "", environment);
      EXPECT_FALSE(namesAMacThing(choice.reason)) << choice.reason;
      EXPECT_NE(engineOption(engineCatalogue({}, false), choice.engineID).section,
                EngineSection::ane);
    }
  }
  NCEnvironment plain;
  EXPECT_EQ(resolve(NCMode::auto_, "", plain).reason, "lowest delay for calls on this computer");
}

// Without a Neural Engine its rows are out of every list, and the CPU twins
// keep what they are without the contrast; with one, the catalogue is whole.
TEST(LinuxWords, TheCatalogueFollowsTheMachine) {
  const auto with = engineCatalogue({}, true);
  const auto without = engineCatalogue({}, false);
  ASSERT_EQ(with.size(), without.size());
  for (size_t i = 0; i < with.size(); ++i) {
    SCOPED_TRACE(with[i].id);
    EXPECT_EQ(with[i].id, without[i].id);
    if (with[i].section == EngineSection::ane)
      EXPECT_TRUE(without[i].hidden);
    else
      EXPECT_EQ(with[i].hidden, without[i].hidden);
  }
  // Without a Neural Engine Auto never runs Balanced: it is not "the everyday choice".
  EXPECT_EQ(engineOption(without, engine_id::dpdfnet2CPU).detail, "Clean in most rooms");
  EXPECT_EQ(engineOption(without, engine_id::dfnCPU).guidance,
            engineOption(with, engine_id::dfnANE).guidance);
  EXPECT_EQ(engineOption(with, engine_id::dpdfnet2CPU).detail,
            "The everyday choice without the Neural Engine — use it if that is busy");
}

}  // namespace
}  // namespace veyra::nc
