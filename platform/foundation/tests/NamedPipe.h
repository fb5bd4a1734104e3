#pragma once
// A named pipe where a file is expected, and a check that code meeting it
// returns instead of waiting for a writer that never comes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace foundation_test {

inline void makeNamedPipe(const std::filesystem::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Runs `work` on a thread; true when it returned within 5 s. When it did
// not, the pipe gets a writer (opened and closed at once) so that the
// blocked open returns and the thread can be joined.
inline bool returnsWithoutAWriter(const std::filesystem::path& pipe,
                                  const std::function<void()>& work) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread worker([&] {
    work();
    std::lock_guard lock(mutex);
    done = true;
    finished.notify_all();
  });
  bool inTime = false;
  {
    std::unique_lock lock(mutex);
    inTime = finished.wait_for(lock, std::chrono::seconds(5), [&] { return done; });
  }
  while (!inTime) {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    std::unique_lock lock(mutex);
    if (finished.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) break;
  }
  worker.join();
  return inTime;
}

}  // namespace foundation_test
