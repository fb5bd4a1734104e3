// The engine libraries' error type, its texts, and describe() of any exception.
#include "SonarelCore/SonarelError.h"

namespace sonarel::core {

// Builds an error's full text once, at construction, from the fixed prefix of its kind and the
// message, so that what() can later return it without allocating. describe() turns a captured
// exception into the same text for reports.
std::string_view SonarelError::prefix(Kind kind) noexcept {
  switch (kind) {
    case Kind::resourceNotFound: return "Resource not found: ";
    case Kind::invalidResource: return "Invalid resource: ";
    case Kind::modelLoadFailed: return "Model load failed: ";
    case Kind::predictionFailed: return "Prediction failed: ";
    case Kind::invalidAudio: return "Invalid audio: ";
    case Kind::invalidConfiguration: return "Invalid configuration: ";
    case Kind::streamFlushed: return "Stream already flushed; call reset() before reuse";
  }
  return "";
}

SonarelError::SonarelError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
  text_.assign(prefix(kind_));
  if (kind_ != Kind::streamFlushed) text_ += message_;
}

std::string describe(std::exception_ptr error) {
  if (!error) return "Unknown error";
  try {
    // An exception_ptr can't be inspected directly, so it is rethrown here and sorted by the
    // handlers below.
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace sonarel::core
