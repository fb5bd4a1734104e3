// Threads: names, quality-of-service classes and named thread start.
#include "platform/concurrency/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <vector>

namespace platform::concurrency {
namespace {

// Each thread's full name and service class live in thread-local storage, while the kernel gets
// only a shortened name and a nice value. Both setters act on the calling thread alone, so
// startThread calls them inside the new thread before the body runs. Shortening is pure string
// work: split off the part after the last dot, compress it to the room left, and reduce the prefix
// if that room is too small.
thread_local std::string tThreadName;
thread_local QualityOfServiceSetting tQualityOfService;

bool isSeparator(char c) { return c == '-' || c == '_' || c == ' '; }

// Splits at separators and camel-case boundaries; an upper-case run followed by a
// lower-case letter ends before its last letter ("DPDFNet" -> "DPDF", "Net").
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has unspecified contents, so it is cleared before the next word starts.
    word.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isSeparator(c)) {
      flush();
      continue;
    }
    const bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
    if (upper && !word.empty()) {
      const char prev = word.back();
      const bool prevUpper = std::isupper(static_cast<unsigned char>(prev)) != 0;
      const bool nextLower =
          i + 1 < text.size() && std::islower(static_cast<unsigned char>(text[i + 1])) != 0;
      if (!prevUpper || nextLower) flush();
    }
    word.push_back(c);
  }
  flush();
  return words;
}

// Fits `tail` into `budget` bytes: first word (cut if needed) + initials of the rest.
std::string compressTail(std::string_view tail, std::size_t budget) {
  if (tail.size() <= budget) return std::string(tail);
  const auto words = splitWords(tail);
  // A tail made only of separators yields no words and is simply cut.
  if (words.empty()) return std::string(tail.substr(0, budget));
  std::string initials;
  for (std::size_t i = 1; i < words.size(); ++i) initials.push_back(words[i][0]);
  if (initials.size() + 1 <= budget) {
    // For "AsyncStreamingDenoiser" with budget 7, the initials "SD" leave 5 bytes, giving
    // "AsyncSD".
    const std::size_t firstLength = std::min(words[0].size(), budget - initials.size());
    return words[0].substr(0, firstLength) + initials;
  }
  return (std::string(1, words[0][0]) + initials).substr(0, budget);
}

// On Linux a nice value belongs to a thread, so the thread id is used, not the process id.
pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

std::string shortenThreadName(std::string_view name) {
  constexpr std::size_t kMax = kMaxThreadNameLength;
  constexpr std::size_t kMinTail = 4;
  if (name.size() <= kMax) return std::string(name);
  const auto dot = name.rfind('.');
  // A name without a dot, or ending in one, has no separate tail and is compressed whole.
  if (dot == std::string_view::npos || dot + 1 >= name.size()) {
    return compressTail(name, kMax);
  }
  const std::string_view prefix = name.substr(0, dot + 1);
  const std::string_view tail = name.substr(dot + 1);
  if (prefix.size() + kMinTail <= kMax) {
    return std::string(prefix) + compressTail(tail, kMax - prefix.size());
  }
  // Prefix too long: keep the initials of its components.
  std::string shortPrefix;
  std::size_t start = 0;
  // The prefix ends with a dot, so find succeeds on every pass; empty components, as in "a..b.",
  // add nothing.
  while (start < prefix.size()) {
    const auto end = prefix.find('.', start);
    if (end > start) {
      shortPrefix.push_back(prefix[start]);
      shortPrefix.push_back('.');
    }
    start = end + 1;
  }
  // Each initial costs two bytes, so at most five components fit (10 + 4 <= 15); with six the
  // prefix is dropped.
  if (shortPrefix.size() + kMinTail <= kMax) {
    return shortPrefix + compressTail(tail, kMax - shortPrefix.size());
  }
  return compressTail(tail, kMax);
}

void setCurrentThreadName(std::string_view name) {
  tThreadName = std::string(name);
  const std::string kernelName = shortenThreadName(name);
  ::pthread_setname_np(::pthread_self(), kernelName.c_str());
}

std::string currentThreadName() {
  if (!tThreadName.empty()) return tThreadName;
  // Sixteen bytes, terminator included, is the least pthread_getname_np accepts on Linux.
  char buffer[kMaxThreadNameLength + 1] = {};
  if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

std::optional<QualityOfServiceSetting> currentQualityOfService() { return tQualityOfService; }

bool setCurrentQualityOfService(QualityOfService qos, int relativePriority) {
  // Rejected before anything is stored, so the previous setting stays.
  if (relativePriority > 0 || relativePriority < -15) return false;
  // The relative priority is only recorded; the nice value below depends on the class alone.
  tQualityOfService = {qos, relativePriority};
  // Lower classes also get a higher nice value; raising priority again needs
  // privileges Linux rarely grants, so failures are ignored.
  int nice = 0;
  if (qos == QualityOfService::utility) nice = 5;
  if (qos == QualityOfService::background) nice = 10;
  const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()));
  if (nice != current) {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()), nice);
  }
  return true;
}

std::thread startThread(std::string name, QualityOfService qos, std::function<void()> body) {
  // The closure owns the name and body, so they outlive this call. The caller must join or detach
  // the returned thread.
  return std::thread([name = std::move(name), qos, body = std::move(body)] {
    setCurrentThreadName(name);
    setCurrentQualityOfService(qos, 0);
    body();
  });
}

}  // namespace platform::concurrency
