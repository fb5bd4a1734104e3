#pragma once
// The fault-injection ops of the runtime's tests, which the runtime does not ship:
//   test_fail   x → y   when=always|positive   fails the prediction (always, or when x[0] > 0);
//                                              else copies
//   test_sleep  x → y   us=0, from_input=0     waits us µs (or x[0] µs), then copies
// A test registers them before it compiles a model that uses them.

namespace platform::coreml::testops {

// Registers test_fail and test_sleep with the runtime (once per process; later calls do
// nothing). Throws std::logic_error when the runtime refuses them.
void registerTestOps();

}  // namespace platform::coreml::testops
