// Tests of the worker pool, serial queues and dispatch groups.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/Lock.h"
#include "platform/concurrency/Thread.h"
#include "platform/concurrency/WorkerPool.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsEveryJobOnItsThreadsAndDrainsOnDestruction) {
  std::atomic<int> done{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<bool> allOnPool{true};
  {
    WorkerPool pool(3, "Sonarel.TestPool");
    EXPECT_EQ(pool.threadCount(), 3u);
    for (int i = 0; i < 200; ++i) {
      pool.post([&] {
        if (!pool.isCurrent()) allOnPool = false;
        {
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
        }
        ++done;
      });
    }
  }  // the destructor runs what is still queued
  EXPECT_EQ(done.load(), 200);
  EXPECT_TRUE(allOnPool.load());
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
  EXPECT_GE(WorkerPool::shared().threadCount(), 2u);
}

// A point where a pool's thread is held until the test lets it go: the thread
// says it has arrived, then waits. Pipes, so that a signal handler may use it too.
class Hold {
 public:
  Hold() {
    if (::pipe2(arrived_, O_CLOEXEC) != 0 || ::pipe2(go_, O_CLOEXEC) != 0)
      throw std::runtime_error("no pipe for a hold");
  }
  ~Hold() {
    for (int fd : {arrived_[0], arrived_[1], go_[0], go_[1]}) ::close(fd);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  // On the held thread.
  void arriveAndWait() const noexcept {
    const int saved = errno;
    char byte = 1;
    while (::write(arrived_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    while (::read(go_[0], &byte, 1) < 0 && errno == EINTR) {
    }
    errno = saved;
  }
  // On the test's thread.
  void waitForArrival() const {
    char byte = 0;
    while (::read(arrived_[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  void release() const {
    const char byte = 1;
    while (::write(go_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  int arrived_[2] = {-1, -1};
  int go_[2] = {-1, -1};
};

// The pool's thread as the system knows it.
struct PoolThread {
  pthread_t handle{};
  pid_t tid = 0;
};

PoolThread threadOf(WorkerPool& pool) {
  std::promise<PoolThread> found;
  pool.post([&found] { found.set_value({::pthread_self(), ::gettid()}); });
  return found.get_future().get();
}

// Whether thread `tid` of this process is asleep (state S): a pool's thread with
// nothing to do sleeps in its wait for a job, its lock released.
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto name = line.rfind(')');
  return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
}

// A pool's thread taken by SIGUSR2 while it waits for a job is held there, between
// jobs, in the handler (for the lifetime of a HoldBetweenJobs).
std::atomic<const Hold*> heldBetweenJobs{nullptr};
extern "C" void holdBetweenJobs(int) {
  if (const Hold* hold = heldBetweenJobs.load()) hold->arriveAndWait();
}
class HoldBetweenJobs {
 public:
  HoldBetweenJobs() {
    struct sigaction held {};
    held.sa_handler = holdBetweenJobs;
    ::sigemptyset(&held.sa_mask);
    installed_ = ::sigaction(SIGUSR2, &held, &saved_) == 0;
  }
  ~HoldBetweenJobs() {
    if (installed_) ::sigaction(SIGUSR2, &saved_, nullptr);
    heldBetweenJobs = nullptr;
  }
  HoldBetweenJobs(const HoldBetweenJobs&) = delete;
  HoldBetweenJobs& operator=(const HoldBetweenJobs&) = delete;
  bool installed() const { return installed_; }

 private:
  struct sigaction saved_ {};
  bool installed_ = false;
};

// Destroyed with the last copy of the job that captured it, on the pool's thread.
struct HeldCapture {
  HeldCapture(const Hold& h, std::atomic<bool>& g) : hold(&h), gone(&g) { *gone = false; }
  HeldCapture(const HeldCapture&) = delete;
  HeldCapture& operator=(const HeldCapture&) = delete;
  ~HeldCapture() {
    hold->arriveAndWait();
    *gone = true;
  }
  const Hold* hold;
  std::atomic<bool>* gone;
};

// An ending process waits for the pool to be idle before it takes down what the jobs
// hand their results to: idle means nothing queued, nothing running, and the jobs'
// captures already gone. Each case holds a pool of one thread at a moment where it is
// not idle, asks, lets it go, and waits for idle.
TEST(WorkerPool, IsIdleOnlyOnceEveryJobAndItsCapturesAreGone) {
  struct Moment {
    WorkerPool pool{1, "Sonarel.TestPool"};
    Hold hold;  // goes first: a thread still held is let go
    std::atomic<int> ran{0};
    std::atomic<bool> captureGone{true};
  };
  struct Case {
    const char* name;
    // Brings the pool to the moment, its thread held there.
    void (*reach)(Moment&);
  };
  const Case cases[] = {
      {"a job runs",
       [](Moment& m) {
         m.pool.post([&m] {
           m.hold.arriveAndWait();
           ++m.ran;
         });
         m.hold.waitForArrival();
       }},
      {"a job has returned and its captures are being destroyed",
       [](Moment& m) {
         auto capture = std::make_shared<HeldCapture>(m.hold, m.captureGone);
         m.pool.post([&m, capture = std::move(capture)] { ++m.ran; });
         m.hold.waitForArrival();
       }},
      {"a job is queued and the thread is between jobs",
       [](Moment& m) {
         const PoolThread thread = threadOf(m.pool);
         // Asleep in its wait for a job, it holds no lock the handler could keep.
         const auto deadline = std::chrono::steady_clock::now() + 10s;
         while (!asleep(thread.tid) && std::chrono::steady_clock::now() < deadline)
           std::this_thread::sleep_for(1ms);
         ASSERT_TRUE(asleep(thread.tid));
         heldBetweenJobs = &m.hold;
         ASSERT_EQ(::pthread_kill(thread.handle, SIGUSR2), 0);
         m.hold.waitForArrival();
         m.pool.post([&m] { ++m.ran; });
       }},
  };
  const HoldBetweenJobs signal;
  ASSERT_TRUE(signal.installed());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Moment m;
    EXPECT_TRUE(m.pool.idle());
    c.reach(m);
    EXPECT_FALSE(m.pool.idle());
    m.hold.release();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!m.pool.idle() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(m.pool.idle());
    EXPECT_EQ(m.ran.load(), 1);
    EXPECT_TRUE(m.captureGone.load());
    heldBetweenJobs = nullptr;
  }
}

TEST(SerialQueue, RunsJobsInOrderOnOneNamedThread) {
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::string name;
  {
    SerialQueue queue("app.zelk.veyra.audio.async-runtime-teardown",
                      SerialQueue::Priority::utility);
    EXPECT_EQ(queue.label(), "app.zelk.veyra.audio.async-runtime-teardown");
    for (int i = 0; i < 100; ++i) {
      queue.post([&, i] {
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      });
    }
    queue.post([&] { name = currentThreadName(); });
    // sync waits for everything before it.
    EXPECT_EQ(queue.sync([&] { return order.size(); }), 100u);
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(name, "app.zelk.veyra.audio.async-runtime-teardown");
}

TEST(SerialQueue, SyncRethrowsAndRunsInlineOnTheQueueItself) {
  SerialQueue queue("Sonarel.TestQueue");
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("stop failed"); }),
               std::runtime_error);
  // A nested sync from the queue's own thread must not deadlock.
  const bool nested = queue.sync([&] { return queue.sync([&] { return queue.isCurrent(); }); });
  EXPECT_TRUE(nested);
}

TEST(DispatchGroup, WaitReturnsWhenEveryEnterIsMatchedByLeave) {
  DispatchGroup group;
  EXPECT_TRUE(group.waitFor(0ms));
  group.enter();
  group.enter();
  EXPECT_FALSE(group.waitFor(1ms));
  std::thread worker([&] {
    group.leave();
    group.leave();
  });
  group.wait();
  worker.join();
  EXPECT_TRUE(group.waitFor(0ms));
}

}  // namespace
}  // namespace platform::concurrency
