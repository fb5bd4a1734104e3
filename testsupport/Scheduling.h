// What the test process may ask of the scheduler.
#pragma once

namespace testsupport {

// Whether a thread of this process may take SCHED_FIFO (root with
// CAP_SYS_NICE, as in CI). Asked on a thread of its own, which ends with it.
bool mayTakeFifo();

}  // namespace testsupport
