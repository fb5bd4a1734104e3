// Wake detection on Linux: logind's PrepareForSleep signal (bus thread, delivered on the
// main loop) or the boot clock running ahead of the monotonic clock (main loop timer).
#include "VeyraNC/EngineControl/NCWake.h"

#include <systemd/sd-bus.h>
#include <time.h>

#include <mutex>

#include "platform/foundation/Log.h"

namespace veyra::nc {

namespace cc = platform::concurrency;

namespace {
// Notices that the machine has resumed from suspend and reports it to a callback on the main loop.
// The factory at the end tries the system bus first and falls back to comparing clocks. The bus
// source subscribes while connecting, but handles no signal until observe has stored the callback
// and started the thread, which then posts wakes to the loop. The clock source needs no thread: a
// repeating timer compares each clock offset with the one before it.
const platform::foundation::Logger& wakeLog() {
  static const platform::foundation::Logger log("app.zelk.veyra.nc", "wake");
  return log;
}

std::chrono::nanoseconds readClock(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

// ---------------------------------------------------------------- boot clock

BootClockWakeDetector::Duration BootClockWakeDetector::systemOffset() {
  // Read the pair twice and keep the tighter one, so that a preemption between
  // the two reads does not look like time spent asleep.
  const auto a = readClock(CLOCK_MONOTONIC);
  const auto boot = readClock(CLOCK_BOOTTIME);
  const auto b = readClock(CLOCK_MONOTONIC);
  // The boot reading is set against the midpoint of the monotonic readings around it. With a = 100
  // ms, boot = 5103 ms and b = 106 ms the offset is 5103 - 103 = 5000 ms, wrong by at most half
  // the gap between a and b.
  return boot - (a + (b - a) / 2);
}

BootClockWakeDetector::BootClockWakeDetector(cc::RunLoop& mainLoop, OffsetReader reader,
                                             Duration interval, Duration threshold)
    : loop_(mainLoop),
      reader_(reader ? std::move(reader) : OffsetReader(&BootClockWakeDetector::systemOffset)),
      interval_(interval),
      threshold_(threshold) {}

BootClockWakeDetector::~BootClockWakeDetector() { timer_.cancel(); }

void BootClockWakeDetector::observe(std::function<void()> onWake) {
  timer_.cancel();
  // The first reading is only a baseline, so time slept before observe is not reported. It is
  // shared because the timer's function updates it from one tick to the next.
  auto last = std::make_shared<Duration>(reader_());
  timer_ = loop_.scheduleRepeating(
      interval_, [reader = reader_, threshold = threshold_, last, onWake = std::move(onWake)] {
        const Duration now = reader();
        const Duration grown = now - *last;
        *last = now;
        // Since the baseline moves at every tick, small growths do not add up. With a 1 s
        // threshold, offsets of 5.0, 5.4 and 6.4 s give growths of 0.4 and 1.0 s, and only the
        // second is a wake.
        if (grown >= threshold && onWake) onWake();
      });
}

// ---------------------------------------------------------------- logind

struct LogindWakeSource::Bus {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  // The match goes before the connection it was made on. Both calls accept null, so a Bus that was
  // opened only partly can be destroyed too.
  ~Bus() {
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }
};

namespace {
int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
  // sd-bus stores a "b" value in an int, so a bool would be too small to read into.
  int sleeping = 0;
  if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
  auto& onWake = *static_cast<std::function<void()>*>(userdata);
  if (!sleeping && onWake) onWake();
  return 0;
}
}  // namespace

std::unique_ptr<LogindWakeSource> LogindWakeSource::connect(cc::RunLoop& mainLoop) {
  auto bus = std::make_unique<Bus>();
  if (sd_bus_open_system(&bus->bus) < 0 || !bus->bus) return nullptr;
  // Only worth it where logind itself runs (not in most containers).
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int hasOwner = 0;
  const int called = sd_bus_call_method(bus->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                                        "org.freedesktop.login1");
  if (called >= 0) (void)sd_bus_message_read(reply, "b", &hasOwner);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (called < 0 || !hasOwner) return nullptr;
  std::unique_ptr<LogindWakeSource> source(new LogindWakeSource(mainLoop, std::move(bus)));
  // The handler gets the address of the function object onWake_ owns, so observe must assign into
  // that object and not replace it. A signal arriving before observe stays unhandled until run
  // processes the bus.
  const int r =
      sd_bus_match_signal(source->bus_->bus, &source->bus_->slot, "org.freedesktop.login1",
                          "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                          "PrepareForSleep", onPrepareForSleep, source->onWake_.get());
  if (r < 0) return nullptr;
  return source;
}

LogindWakeSource::LogindWakeSource(cc::RunLoop& mainLoop, std::unique_ptr<Bus> bus)
    : loop_(mainLoop), bus_(std::move(bus)), onWake_(std::make_shared<std::function<void()>>()) {}

LogindWakeSource::~LogindWakeSource() {
  // The flag must be set before the join, or run would not end. The thread notices it after at
  // most one 250 ms wait, and only then are the bus and the callback destroyed.
  quit_ = true;
  if (thread_.joinable()) thread_.join();
}

void LogindWakeSource::observe(std::function<void()> onWake) {
  if (thread_.joinable()) return;  // observed once for the life of the process
  cc::RunLoop* loop = &loop_;
  // Posted work shares the callback, so a wake still queued on the loop can run after this source
  // is gone.
  auto deliver = std::make_shared<std::function<void()>>(std::move(onWake));
  *onWake_ = [loop, deliver] { loop->post([deliver] { (*deliver)(); }); };
  thread_ = std::thread([this] { run(); });
}

void LogindWakeSource::run() {
  // The bus belongs to this thread from here on.
  while (!quit_) {
    const int r = sd_bus_process(bus_->bus, nullptr);
    if (r < 0) {
      wakeLog().errorf("system bus failed (%d); wake-ups are no longer seen", r);
      return;
    }
    // A positive result means something was processed and more may be queued, so the thread waits
    // only once the bus has nothing left to do.
    if (r > 0) continue;
    (void)sd_bus_wait(bus_->bus, 250'000);  // microseconds; re-checks quit_
  }
}

std::shared_ptr<NCWakeSource> makeSystemWakeSource(cc::RunLoop& mainLoop) {
  if (auto logind = LogindWakeSource::connect(mainLoop)) return logind;
  return std::make_shared<BootClockWakeDetector>(mainLoop);
}

}  // namespace veyra::nc
