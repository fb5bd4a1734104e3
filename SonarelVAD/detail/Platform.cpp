#include "SonarelVAD/detail/Platform.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "SonarelVAD/VADModelVariant.h"

namespace sonarel::vad::detail {

namespace fs = std::filesystem;

fs::path applicationSupportDirectory() {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x);
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/tmp") / ".local" / "share";
}

void createDirectories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw fs::filesystem_error("cannot create directory", dir, ec);
}

std::optional<std::string> readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

void writeFileAtomically(const fs::path& file, std::string_view data) {
    fs::path tmp = file;
    tmp += ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw fs::filesystem_error("cannot write", tmp, std::make_error_code(std::errc::io_error));
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(tmp, ignored);
            throw fs::filesystem_error("cannot write", tmp, std::make_error_code(std::errc::io_error));
        }
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw fs::filesystem_error("cannot replace", file, ec);
    }
}

fs::path cachedModelURL(const fs::path& model) { return model; }

std::optional<fs::path> bundleResource(std::string_view name, std::string_view ext) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    fs::path item = exe.parent_path() / (std::string(kVADBundleName) + ".bundle") /
                    (std::string(name) + "." + std::string(ext));
    if (!fs::exists(item, ec)) return std::nullopt;
    return item;
}

}  // namespace sonarel::vad::detail
