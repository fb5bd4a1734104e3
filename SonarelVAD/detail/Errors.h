// Throwing the engine libraries' error by kind.
#pragma once

#include <string>

#include "SonarelCore/SonarelError.h"

namespace sonarel::vad::detail {

using ErrorKind = core::SonarelError::Kind;

// Maps an error kind chosen at run time to the matching SonarelError factory and throws the
// result, so it does not return to its caller.
[[noreturn]] inline void throwError(ErrorKind kind, std::string message) {
  using E = core::SonarelError;
  switch (kind) {
    case ErrorKind::resourceNotFound: throw E::resourceNotFound(std::move(message));
    case ErrorKind::invalidResource: throw E::invalidResource(std::move(message));
    case ErrorKind::modelLoadFailed: throw E::modelLoadFailed(std::move(message));
    case ErrorKind::predictionFailed: throw E::predictionFailed(std::move(message));
    case ErrorKind::invalidAudio: throw E::invalidAudio(std::move(message));
    case ErrorKind::invalidConfiguration: throw E::invalidConfiguration(std::move(message));
    // This kind takes no text, so the message is dropped.
    case ErrorKind::streamFlushed: throw E::streamFlushed();
  }
  // Reached by a value outside the listed kinds, and keeps the noreturn promise for it.
  throw E::invalidConfiguration(std::move(message));
}

}  // namespace sonarel::vad::detail
