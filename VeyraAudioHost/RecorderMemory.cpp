// The remembered recorders of "Veyra Audio" (see RecorderMemory.h).
#include "VeyraAudioHost/RecorderMemory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

namespace veyra::audiohost {

namespace pw = platform::coreaudio::pipewire;

namespace {

constexpr const char* kRecordingClass = "Stream/Input/Audio";

bool linked(const pw::SessionState& state, std::uint32_t from, std::uint32_t to) {
  return std::any_of(state.links.begin(), state.links.end(), [&](const pw::PipeWireLink& l) {
    return l.outputNode == from && l.inputNode == to;
  });
}

// Tabs and line breaks separate fields and records in the stored text, so each becomes a space:
// "a\tb" is kept as "a b".
std::string field(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return text;
}

}  // namespace

std::vector<RememberedRecorder> recordersOf(const pw::SessionState& state,
                                            std::uint32_t sourceNodeID) {
  std::vector<RememberedRecorder> out;
  // Node id 0 means there is no source node, so nothing can be recording it.
  if (sourceNodeID == 0) return out;
  for (const pw::PipeWireStreamNode& s : state.streams)
    if (!s.own && s.mediaClass == kRecordingClass && linked(state, sourceNodeID, s.id))
      out.push_back({s.serial, s.name, s.application});
  // Ordering by serial makes the result independent of the order of state.streams.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.serial < b.serial; });
  return out;
}

// Picks the live recording streams that were remembered and are not linked to the source now; one
// that is already linked needs no move. The answer holds node ids, while the match is made on the
// remembered serial and names.
std::vector<std::uint32_t> recordersToMoveBack(const pw::SessionState& state,
                                               const std::vector<RememberedRecorder>& remembered,
                                               std::uint32_t sourceNodeID) {
  std::vector<std::uint32_t> out;
  if (sourceNodeID == 0) return out;
  for (const pw::PipeWireStreamNode& s : state.streams) {
    if (s.own || s.mediaClass != kRecordingClass || linked(state, sourceNodeID, s.id)) continue;
    // The live names pass through field() as the stored ones did, or a name with a tab would not
    // match its own record.
    const RememberedRecorder seen{s.serial, field(s.name), field(s.application)};
    if (std::find(remembered.begin(), remembered.end(), seen) != remembered.end())
      out.push_back(s.id);
  }
  return out;
}

std::string formatRecorders(const std::vector<RememberedRecorder>& recorders) {
  std::string out;
  for (const auto& r : recorders)
    out += std::to_string(r.serial) + '\t' + field(r.name) + '\t' + field(r.application) + '\n';
  return out;
}

std::vector<RememberedRecorder> parseRecorders(const std::string& text) {
  std::vector<RememberedRecorder> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto a = line.find('\t');
    // Without a first tab the second search is skipped, since npos + 1 would wrap to 0 and search
    // from the start.
    const auto b = a == std::string::npos ? a : line.find('\t', a + 1);
    // A record has exactly two tabs and a non-empty serial; other lines are skipped and the rest
    // still read. For "7\tmic\tapp", a is 1 and b is 5, giving "mic" and "app".
    if (b == std::string::npos || a == 0 || line.find('\t', b + 1) != std::string::npos) continue;
    std::uint64_t serial = 0;
    // The number must fill its whole field: "12x" stops early and a value over 64 bits reports an
    // error, and both drop the line.
    const auto [end, error] = std::from_chars(line.data(), line.data() + a, serial);
    if (error != std::errc() || end != line.data() + a) continue;
    out.push_back({serial, line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

std::vector<RememberedRecorder> readRememberedRecorders(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened counts as nothing remembered.
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return parseRecorders(text.str());
}

bool writeRememberedRecorders(const std::filesystem::path& file,
                              const std::vector<RememberedRecorder>& recorders) {
  // Which applications record "Veyra Audio" is the user's own business: the
  // file is readable by its owner only (0600, whatever the umask), and a link
  // planted in place of the temporary is never written through.
  auto temporary = file;
  temporary += ".new";
  std::error_code ec;
  // A leftover temporary would make O_EXCL fail on every later write.
  std::filesystem::remove(temporary, ec);
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = formatRecorders(recorders);
  bool ok = ::fchmod(fd, 0600) == 0;
  // A write may take only part of the text, so the loop goes on from done; a result of 0 counts as
  // failure, or the loop might not end.
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // close stands first so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (ok) {
    // The rename comes only after a complete write and close, so a failure before it leaves the
    // previous list in place.
    std::filesystem::rename(temporary, file, ec);
    if (!ec) return true;
  }
  std::filesystem::remove(temporary, ec);
  return false;
}

}  // namespace veyra::audiohost
