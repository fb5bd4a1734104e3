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

}  // namespace platform::foundation
