#pragma once

// The few platform services this library needs, in one place.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonarel::vad::detail {

std::filesystem::path applicationSupportDirectory();
// Throws std::filesystem::filesystem_error on failure.
void createDirectories(const std::filesystem::path& dir);
std::optional<std::string> readFile(const std::filesystem::path& file);
// Throws on failure; the old file stays as it was.
void writeFileAtomically(const std::filesystem::path& file, std::string_view data);
// The location to load a compiled model from: a stable cached copy, or the model itself.
std::filesystem::path cachedModelURL(const std::filesystem::path& model);
// name.ext inside this library's resource bundle, when present.
std::optional<std::filesystem::path> bundleResource(std::string_view name, std::string_view ext);

}  // namespace sonarel::vad::detail
