// The application's floors, read from what the build really compiled: every
// object file's header list as Ninja recorded it (`ninja -t deps`), so an
// include reached through another header counts as much as a direct one.
//
// - The windows (MainWindow, Settings, Setup, TestLab) see the controller's
//   face only: no engine library, no model runtime, no audio server, and of the
//   pipeline only its dependency-free value headers. The Test Lab's engine and
//   audio side is the one exempt place: it plays and records through the
//   audio server by design.
// - UI/ is the bottom floor: it includes nothing else of the application.
// - Support/ (general tools every folder may use, header-only) includes
//   nothing else of the application: its headers are read for their includes.
// - Only Shell/ opens another folder's windows.
// - Only the application's entry point builds a controller from its
//   dependencies (engine factories, leg hooks).
// - Only the controller's own sources (EngineControl/NCController*.cpp)
//   include the controller itself (NCControllerImpl.h); everything else sees
//   its face.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Object file -> (source file, headers), all relative to the source tree.
struct ObjectDeps {
  std::string source;
  std::vector<std::string> headers;
};

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string relativeToSource(const std::string& path) {
  const fs::path absolute =
      fs::path(path).is_absolute() ? fs::path(path) : fs::path(VEYRA_BUILD_DIR) / fs::path(path);
  const fs::path relative = absolute.lexically_normal().lexically_relative(VEYRA_SOURCE_DIR);
  return relative.generic_string();
}

// Parses `ninja -t deps`: a record line "<object>: #deps N, deps mtime M
// (VALID)", then one indented line per dependency, the source file first.
std::map<std::string, ObjectDeps> readDependencies(std::string& error) {
  std::map<std::string, ObjectDeps> objects;
  const std::string command =
      std::string("\"") + VEYRA_NINJA + "\" -C \"" + VEYRA_BUILD_DIR + "\" -t deps 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    error = "could not run " + command;
    return objects;
  }
  std::string line;
  ObjectDeps* current = nullptr;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe.get())) {
    line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    if (line[0] != ' ') {
      const auto colon = line.find(": #deps");
      current = colon == std::string::npos ? nullptr : &objects[line.substr(0, colon)];
      continue;
    }
    if (!current) continue;
    const auto start = line.find_first_not_of(' ');
    const std::string path = relativeToSource(line.substr(start));
    if (current->source.empty()) {
      current->source = path;
    } else {
      current->headers.push_back(path);
    }
  }
  return objects;
}

// The application's own compiled sources (no tests, nothing generated).
std::map<std::string, std::vector<std::string>> applicationSources(
    const std::map<std::string, ObjectDeps>& objects) {
  std::map<std::string, std::vector<std::string>> bySource;
  for (const auto& [object, deps] : objects) {
    if (!startsWith(deps.source, "VeyraNC/")) continue;
    if (deps.source.find("/tests/") != std::string::npos) continue;
    auto& headers = bySource[deps.source];
    headers.insert(headers.end(), deps.headers.begin(), deps.headers.end());
  }
  return bySource;
}

const std::vector<std::string> kWindowFolders = {"VeyraNC/MainWindow/", "VeyraNC/Settings/",
                                                 "VeyraNC/Setup/", "VeyraNC/TestLab/"};

// The windows themselves; a window folder may include its own.
const std::vector<std::string> kWindowHeaders = {
    "VeyraNC/MainWindow/MainWindowView.h", "VeyraNC/MainWindow/MenuBarPanel.h",
    "VeyraNC/Settings/SettingsView.h",     "VeyraNC/Settings/SettingsPanes.h",
    "VeyraNC/Setup/OnboardingView.h",      "VeyraNC/TestLab/TestLabView.h"};

// The Test Lab's engine link and its audio side: it runs engines, records and
// plays through the audio server by design.
const std::set<std::string> kTestLabEngineSide = {
    "VeyraNC/TestLab/TestLabEngineLink.h",   "VeyraNC/TestLab/NCControllerTestLabLink.cpp",
    "VeyraNC/TestLab/TestLabController.cpp", "VeyraNC/TestLab/VoiceRecorder.cpp",
    "VeyraNC/TestLab/DevicePlayer.cpp",      "VeyraNC/TestLab/ClipDecoder.cpp"};

// The pipeline's value headers the windows may read: they include nothing of
// the engines, the model runtime or the audio server.
const std::set<std::string> kPipelineValueHeaders = {
    "VeyraAudioPipeline/DeviceDiscovery.h", "VeyraAudioPipeline/PipelineVADEnumerations.h",
    "VeyraAudioPipeline/PipelineReports.h", "VeyraAudioPipeline/AdapterTelemetry.h"};

bool inWindowFolder(const std::string& path) {
  for (const auto& folder : kWindowFolders)
    if (startsWith(path, folder)) return true;
  return false;
}

std::string folderOf(const std::string& path) {
  // "VeyraNC/<folder>/..." -> "VeyraNC/<folder>/"
  const auto second = path.find('/', std::string("VeyraNC/").size());
  return second == std::string::npos ? path : path.substr(0, second + 1);
}

bool isEngineSideHeader(const std::string& header) {
  if (startsWith(header, "VeyraAudioPipeline/")) return !kPipelineValueHeaders.count(header);
  return startsWith(header, "Sonarel") || startsWith(header, "TenVADKit/") ||
         startsWith(header, "platform/coreml/") || startsWith(header, "platform/bnns/") ||
         startsWith(header, "platform/coreaudio/") ||
         header == "VeyraNC/EngineControl/NCControllerDependencies.h";
}

// The controller's own sources: NCController.cpp and its sections.
bool isControllerSource(const std::string& source) {
  return startsWith(source, "VeyraNC/EngineControl/NCController") && source.size() > 4 &&
         source.compare(source.size() - 4, 4, ".cpp") == 0;
}

struct Rule {
  const char* name;
  // Which sources the rule holds for.
  bool (*applies)(const std::string& source);
  // Whether `header` is out of bounds for `source`.
  bool (*forbidden)(const std::string& source, const std::string& header);
};

const Rule kRules[] = {
    {"a window reaches only the controller's face and the pipeline's value headers",
     [](const std::string& source) {
       return inWindowFolder(source) && !kTestLabEngineSide.count(source);
     },
     [](const std::string&, const std::string& header) { return isEngineSideHeader(header); }},
    {"UI/ includes nothing else of the application",
     [](const std::string& source) { return startsWith(source, "VeyraNC/UI/"); },
     [](const std::string&, const std::string& header) {
       return startsWith(header, "VeyraNC/") && !startsWith(header, "VeyraNC/UI/");
     }},
    {"only Shell/ includes another folder's windows",
     [](const std::string& source) { return !startsWith(source, "VeyraNC/Shell/"); },
     [](const std::string& source, const std::string& header) {
       for (const auto& window : kWindowHeaders)
         if (header == window && folderOf(header) != folderOf(source)) return true;
       return false;
     }},
    {"only the entry point builds a controller from its dependencies",
     [](const std::string& source) {
       return source != "VeyraNC/Shell/main.cpp" && !isControllerSource(source);
     },
     [](const std::string&, const std::string& header) {
       return header == "VeyraNC/EngineControl/NCControllerDependencies.h";
     }},
    {"only the controller's own sources include the controller itself",
     [](const std::string& source) { return !isControllerSource(source); },
     [](const std::string&, const std::string& header) {
       return header == "VeyraNC/EngineControl/NCControllerImpl.h";
     }},
};

class ApplicationLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    objects_ = readDependencies(error);
    ASSERT_TRUE(error.empty()) << error;
    sources_ = applicationSources(objects_);
    ASSERT_FALSE(sources_.empty()) << "no dependency records of the application: was it built "
                                      "with Ninja in "
                                   << VEYRA_BUILD_DIR << "?";
  }

  std::map<std::string, ObjectDeps> objects_;
  std::map<std::string, std::vector<std::string>> sources_;
};

TEST_F(ApplicationLayout, EveryApplicationSourceHasADependencyRecord) {
  // A source the build did not record would pass every rule unseen.
  std::vector<std::string> missing;
  for (const auto& entry :
       fs::recursive_directory_iterator(fs::path(VEYRA_SOURCE_DIR) / "VeyraNC")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".cpp") continue;
    const std::string source = relativeToSource(entry.path().string());
    if (source.find("/tests/") != std::string::npos) continue;
    if (!sources_.count(source)) missing.push_back(source);
  }
  EXPECT_TRUE(missing.empty()) << "not compiled or not recorded: "
                               << ::testing::PrintToString(missing);
  // The main window is the yardstick: it must be among them.
  EXPECT_TRUE(sources_.count("VeyraNC/MainWindow/MainWindowView.cpp"));
}

TEST_F(ApplicationLayout, EveryRuleHolds) {
  for (const auto& rule : kRules) {
    SCOPED_TRACE(rule.name);
    std::size_t checked = 0;
    for (const auto& [source, headers] : sources_) {
      if (!rule.applies(source)) continue;
      ++checked;
      std::set<std::string> offending;
      for (const auto& header : headers)
        if (rule.forbidden(source, header)) offending.insert(header);
      EXPECT_TRUE(offending.empty())
          << source << " depends on " << ::testing::PrintToString(offending);
    }
    EXPECT_GT(checked, 0u) << "the rule covers no source";
  }
}

// A project header Support/ names in an `#include "..."` line that is not its
// own (Support has no compiled source, so its headers are read directly).
std::vector<std::string> foreignIncludes(const fs::path& header) {
  std::vector<std::string> found;
  std::ifstream in(header);
  std::string line;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 1, "#") != 0) continue;
    const auto include = line.find("include", start);
    const auto open = line.find('"', start);
    if (include == std::string::npos || open == std::string::npos || open < include) continue;
    const auto close = line.find('"', open + 1);
    const std::string name = line.substr(open + 1, close - open - 1);
    if (!startsWith(name, "VeyraNC/Support/")) found.push_back(name);
  }
  return found;
}

TEST(ApplicationLayoutSupport, IncludesNothingElseOfTheApplication) {
  const fs::path support = fs::path(VEYRA_SOURCE_DIR) / "VeyraNC" / "Support";
  std::size_t headers = 0;
  for (const auto& entry : fs::recursive_directory_iterator(support)) {
    if (!entry.is_regular_file()) continue;
    ++headers;
    const auto found = foreignIncludes(entry.path());
    EXPECT_TRUE(found.empty()) << relativeToSource(entry.path().string()) << " includes "
                               << ::testing::PrintToString(found);
  }
  EXPECT_GT(headers, 0u) << "no header in " << support;
}

TEST(ApplicationLayoutSupport, TellsAForeignIncludeFromItsOwn) {
  testsupport::TempDir dir;
  const auto header = dir.path() / "Tool.h";
  std::ofstream(header)
      << "#pragma once\n#include <vector>\n#include \"VeyraNC/Support/Signal.h\"\n"
         "  #  include \"VeyraNC/UI/Palette.h\"\n// #include \"in a comment\"\n"
         "#include \"platform/foundation/Log.h\"\n";
  EXPECT_EQ(foreignIncludes(header),
            (std::vector<std::string>{"VeyraNC/UI/Palette.h", "platform/foundation/Log.h"}));
}

TEST(ApplicationLayoutRules, TellTheFloorsApart) {
  // The rules themselves, on paths that must and must not pass.
  const auto forbiddenBy = [](std::size_t rule, const std::string& source,
                              const std::string& header) {
    return kRules[rule].applies(source) && kRules[rule].forbidden(source, header);
  };
  struct Case {
    std::size_t rule;
    const char* source;
    const char* header;
    bool forbidden;
  };
  const Case cases[] = {
      {0, "VeyraNC/MainWindow/MainWindowView.cpp", "SonarelDFN/ModelVariant.h", true},
      {0, "VeyraNC/Settings/SettingsPanes.cpp", "platform/coreaudio/AudioHardware.h", true},
      {0, "VeyraNC/Setup/OnboardingView.cpp", "VeyraAudioPipeline/UnifiedPipelineConfig.h", true},
      {0, "VeyraNC/MainWindow/ViewTexts.cpp", "VeyraAudioPipeline/PipelineReports.h", false},
      {0, "VeyraNC/MainWindow/ViewTexts.cpp", "VeyraNC/EngineControl/NCController.h", false},
      {0, "VeyraNC/TestLab/TestLabView.cpp", "platform/coreaudio/AudioUnit.h", true},
      {0, "VeyraNC/TestLab/VoiceRecorder.cpp", "platform/coreaudio/AudioUnit.h", false},
      {0, "VeyraNC/Shell/main.cpp", "SonarelDFN/ModelVariant.h", false},
      {1, "VeyraNC/UI/Controls.cpp", "VeyraNC/UI/Palette.h", false},
      {1, "VeyraNC/UI/Controls.cpp", "VeyraNC/Support/Signal.h", true},
      {1, "VeyraNC/UI/Controls.cpp", "platform/foundation/Log.h", false},
      {2, "VeyraNC/Setup/OnboardingView.cpp", "VeyraNC/MainWindow/MainWindowView.h", true},
      {2, "VeyraNC/MainWindow/MenuBarPanel.cpp", "VeyraNC/MainWindow/MainWindowView.h", false},
      {2, "VeyraNC/Setup/SetupSteps.cpp", "VeyraNC/TestLab/TestLabController.h", false},
      {2, "VeyraNC/Shell/NCApplication.cpp", "VeyraNC/MainWindow/MainWindowView.h", false},
      {3, "VeyraNC/TestLab/NCControllerTestLabLink.cpp",
       "VeyraNC/EngineControl/NCControllerDependencies.h", true},
      {3, "VeyraNC/Shell/main.cpp", "VeyraNC/EngineControl/NCControllerDependencies.h", false},
      {3, "VeyraNC/EngineControl/NCControllerDevices.cpp",
       "VeyraNC/EngineControl/NCControllerDependencies.h", false},
      {3, "VeyraNC/EngineControl/NCSettings.cpp",
       "VeyraNC/EngineControl/NCControllerDependencies.h", true},
      {4, "VeyraNC/Shell/main.cpp", "VeyraNC/EngineControl/NCControllerImpl.h", true},
      {4, "VeyraNC/Shell/NCApplication.cpp", "VeyraNC/EngineControl/NCControllerImpl.h", true},
      {4, "VeyraNC/EngineControl/NCControllerImpl.h", "VeyraNC/EngineControl/NCControllerImpl.h",
       true},
      {4, "VeyraNC/EngineControl/NCController.cpp", "VeyraNC/EngineControl/NCControllerImpl.h",
       false},
      {4, "VeyraNC/EngineControl/NCControllerLegs.cpp", "VeyraNC/EngineControl/NCControllerImpl.h",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forbiddenBy(c.rule, c.source, c.header), c.forbidden)
        << kRules[c.rule].name << ": " << c.source << " -> " << c.header;
  }
}

}  // namespace
