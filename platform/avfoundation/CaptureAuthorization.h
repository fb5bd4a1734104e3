#pragma once

// Capture-device authorisation: the current status for a media type and a
// request for access whose answer arrives through a completion handler. On
// Linux the desktop does not guard the microphone, so access is granted.
// Callable from any thread.

#include <functional>

namespace platform::avfoundation {

enum class MediaType { audio, video };

// The values a status can take; a status read from elsewhere may hold a value
// outside them (callers map unknown values themselves).
enum class AuthorizationStatus : int {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  authorized = 3
};

AuthorizationStatus authorizationStatus(MediaType type);

// Asks for access; `completion` receives the answer on a thread of the
// platform's choosing (here: the caller's, before this returns).
void requestAccess(MediaType type, const std::function<void(bool granted)>& completion);

}  // namespace platform::avfoundation
