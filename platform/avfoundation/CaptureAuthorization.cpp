// Capture-device authorisation on Linux: granted, with no prompt.

#include "platform/avfoundation/CaptureAuthorization.h"

namespace platform::avfoundation {

AuthorizationStatus authorizationStatus(MediaType) { return AuthorizationStatus::authorized; }

void requestAccess(MediaType type, const std::function<void(bool granted)>& completion) {
  if (completion) completion(authorizationStatus(type) == AuthorizationStatus::authorized);
}

}  // namespace platform::avfoundation
