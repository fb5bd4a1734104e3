// Runs a call on a main loop's thread from a test's thread, and waits for it.
#pragma once

#include <future>
#include <type_traits>

#include "platform/concurrency/RunLoop.h"

namespace veyra::nc::testing {

/// Runs `fn` on `loop`'s thread and answers its result.
template <class F>
auto onMain(platform::concurrency::RunLoop& loop, F fn) {
  std::promise<decltype(fn())> done;
  auto result = done.get_future();
  loop.post([&] {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      done.set_value();
    } else {
      done.set_value(fn());
    }
  });
  return result.get();
}

}  // namespace veyra::nc::testing
