#pragma once

// Process and system facts.

#include <cstddef>
#include <string>

namespace platform::foundation {

// Canonical text of a fresh random (version 4) UUID: upper-case hexadecimal
// in groups 8-4-4-4-12, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string randomUUIDString();

// This process's identifier.
int processIdentifier() noexcept;

// The virtual-memory page size in bytes.
std::size_t pageSize() noexcept;

// Blocks of `bytes` or more get pages of their own from now on, given back to the system when
// freed. The allocator otherwise raises that size each time it frees such a block, and the large
// temporaries of a model load (file bytes, weights before packing) then stay resident in its
// heaps for the process's life. False when the allocator refused.
bool mapLargeAllocationsApart(std::size_t bytes) noexcept;

// Pages this process has resident, in bytes (0 when unknown).
std::size_t residentBytes() noexcept;

}  // namespace platform::foundation
