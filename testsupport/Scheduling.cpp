// What the test process may ask of the scheduler.
#include "testsupport/Scheduling.h"

#include <sched.h>

#include <thread>

namespace testsupport {

bool mayTakeFifo() {
  bool granted = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = 1;
    granted = ::sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  }).join();
  return granted;
}

}  // namespace testsupport
