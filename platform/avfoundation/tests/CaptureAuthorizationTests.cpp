// Capture authorisation on Linux: the microphone is granted, and a request
// answers true through its handler.

#include <gtest/gtest.h>

#include "platform/avfoundation/CaptureAuthorization.h"

namespace platform::avfoundation {
namespace {

TEST(CaptureAuthorization, MicrophoneIsGrantedAndARequestSaysSo) {
  EXPECT_EQ(authorizationStatus(MediaType::audio), AuthorizationStatus::authorized);
  int answers = 0;
  bool granted = false;
  requestAccess(MediaType::audio, [&](bool answer) {
    ++answers;
    granted = answer;
  });
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(granted);
  requestAccess(MediaType::audio, {});  // no handler: nothing to call, no crash
}

}  // namespace
}  // namespace platform::avfoundation
