/*
 * Tests write the public fields and the overrides hand them straight back, so code under test sees
 * whatever engine state the test has staged. A field written directly is silent; the setters also
 * emit the signal that changed() exposes, which is how listeners hear of it.
 */
#pragma once

// A stand-in for the engine control as the Test Lab window sees it: plain
// fields the test sets, a start counter and a change signal.

#include <functional>
#include <string>

#include "VeyraNC/EngineControl/EngineCatalogue.h"
#include "VeyraNC/TestLab/TestLabEngineLink.h"

namespace veyra::nc::test {

class FakeEngineLink final : public TestLabEngineLink {
 public:
  TestLabRunState state = TestLabRunState::stopped;
  int starts = 0;
  std::function<void()> onStart;  // what start() does besides counting
  std::optional<std::string> stage;
  std::optional<std::string> prewarm;
  // An ID is looked up in these rows, so a test that replaces them has to keep effectiveID in
  // step.
  std::vector<EngineOption> catalogue = engineCatalogue();
  std::string effectiveID = "dfn-cpu";
  std::string selectedEngineID;
  NCMode modeValue = NCMode::manual;
  std::vector<veyra::pipeline::AudioDeviceInfo> speakers{{7, "Studio Monitors", false, true}};
  std::optional<std::uint32_t> speaker = 7;
  std::optional<std::uint32_t> input;
  bool incoming = true;
  Signal<> signal;

  // The field is stored before the signal goes out, so a listener that calls runState() from its
  // handler reads the new state.
  void setState(TestLabRunState s) {
    state = s;
    signal.emit();
  }

  TestLabRunState runState() const override { return state; }
  // Leaves the state alone: without onStart, a start is counted and nothing else happens.
  void start() override {
    ++starts;
    if (onStart) onStart();
  }
  std::optional<std::string> loadingStage() const override { return stage; }
  std::optional<std::string> prewarmState() const override { return prewarm; }
  std::vector<EngineOption> visibleEngineOptions() const override {
    return nc::visibleEngineOptions(catalogue);
  }
  EngineOption effectiveEngineOption() const override {
    return engineOption(catalogue, effectiveID);
  }
  NCMode mode() const override { return modeValue; }
  std::optional<EngineOption> pickedEngineOption() const override {
    // Searches the visible rows only, so a hidden row's ID, like an unknown one, gives nullopt.
    for (const auto& row : visibleEngineOptions())
      if (row.id == selectedEngineID) return row;
    return std::nullopt;
  }
  void setSelectedEngineID(const std::string& id) override {
    selectedEngineID = id;
    signal.emit();
  }
  std::vector<veyra::pipeline::AudioDeviceInfo> speakerDevices() const override { return speakers; }
  std::optional<std::uint32_t> selectedSpeakerID() const override { return speaker; }
  std::optional<std::uint32_t> selectedInputID() const override { return input; }
  bool incomingNCEnabled() const override { return incoming; }
  void setIncomingNCEnabled(bool on) override {
    // Setting the value it already has emits nothing, unlike setSelectedEngineID, which emits each
    // time.
    if (on == incoming) return;
    incoming = on;
    signal.emit();
  }
  Signal<>& changed() override { return signal; }
};

}  // namespace veyra::nc::test
