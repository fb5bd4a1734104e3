#pragma once
// Counts heap allocations made by the calling thread (operator new replaced in
// AllocationCounter.cpp). Interim until the shared test-support counter lands.

#include <cstdint>

namespace platform::coreml::testmodels {
uint64_t threadAllocations();
}
