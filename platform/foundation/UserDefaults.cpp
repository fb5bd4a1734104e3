// The user defaults store: typed values in one JSON file, written atomically.
#include "platform/foundation/UserDefaults.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/System.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

namespace platform::foundation {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Keeps all values as one JSON object in memory and, while the store is writable, rewrites the
// whole file after a change. The constructor loads the file; if it cannot be read, or is corrupt
// and cannot be moved aside, the store works in memory only. The typed getters go through object,
// which turns JSON into a DefaultsValue, and then convert or reject that value. set and
// removeObject change and persist the JSON under the store's mutex, then call the observers after
// releasing it if the save failure text changed.
constexpr const char* kDataKey = "$data";

const Logger& defaultsLog() {
  static const Logger log{"platform.foundation", "UserDefaults"};
  return log;
}

std::string base64Encode(const DefaultsData& data) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes become four characters, with a short last group rounded up: 4 bytes need (4 + 2) /
  // 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left over fills two characters, and two padding signs complete the group: 0x4D
  // becomes "TQ==".
  if (i + 1 == data.size()) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<DefaultsData> base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  DefaultsData out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // Padding is accepted only in the last two places of the final group. Once it has been seen,
      // an ordinary character fails the decode, so "TQ=A" is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
      } else {
        if (padding > 0) return std::nullopt;
        v[k] = value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    const std::uint32_t bits = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                               (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    // Each padding sign drops one output byte: "TQ==" has padding 2 and yields just 0x4D.
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(bits));
  }
  return out;
}

json toJson(const DefaultsValue& value) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DefaultsData>) {
          // JSON has no byte type, so bytes are stored as an object whose single key holds base64
          // text. fromJson accepts exactly this shape, so the two must change together.
          return json{{kDataKey, base64Encode(v)}};
        } else {
          return json(v);
        }
      },
      value);
}

// Gives nothing for JSON that DefaultsValue is not built from here: null, arrays with a non-string
// element, and objects other than the byte wrapper. Such entries still survive a save, because the
// store keeps and writes the parsed JSON itself.
std::optional<DefaultsValue> fromJson(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean: return DefaultsValue(j.get<bool>());
    case json::value_t::number_integer: return DefaultsValue(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      // The parser yields unsigned for non-negative integers, so a plain 5 arrives here too. A
      // value above 9223372036854775807 does not fit int64 and becomes a double, which may lose
      // its low digits.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return DefaultsValue(static_cast<double>(u));
      return DefaultsValue(static_cast<std::int64_t>(u));
    }
    case json::value_t::number_float: return DefaultsValue(j.get<double>());
    case json::value_t::string: return DefaultsValue(j.get<std::string>());
    case json::value_t::array: {
      std::vector<std::string> strings;
      for (const auto& element : j) {
        if (!element.is_string()) return std::nullopt;
        strings.push_back(element.get<std::string>());
      }
      return DefaultsValue(std::move(strings));
    }
    case json::value_t::object: {
      // operator[] on a const json requires the key to exist, so contains has to be tested first.
      if (j.size() == 1 && j.contains(kDataKey) && j[kDataKey].is_string()) {
        if (auto data = base64Decode(j[kDataKey].get<std::string>()))
          return DefaultsValue(std::move(*data));
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

std::optional<double> numberFromString(const std::string& s) { return parseDouble(s); }

}  // namespace

// mutex guards the values and the save status; observersMutex guards the observer map and its id
// counter. Notification starts only after mutex is released, which lets an observer call getters
// such as saveFailure.
struct UserDefaults::Impl {
  mutable std::mutex mutex;
  json values = json::object();
  bool writable = true;
  bool lastWriteFailed = false;
  std::optional<std::string> saveFailure;
  // Held while observers are called.
  std::mutex observersMutex;
  std::map<ObserverID, std::function<void()>> observers;
  ObserverID nextObserver = 1;
};

UserDefaults::UserDefaults(fs::path file)
    : impl_(std::make_unique<Impl>()), file_(std::move(file)) {
  if (file_.empty()) {
    // An empty path makes a memory-only store. saveFailure stays empty, so this is not reported as
    // an error.
    impl_->writable = false;
    return;
  }
  std::string text;
  try {
    text = files::readText(file_, kMaxFileBytes);
  } catch (const FileError& e) {
    // A file that is not there yet is the normal first start: the store begins empty and stays
    // writable.
    if (e.kind() != FileErrorKind::notFound && e.kind() != FileErrorKind::notADirectory) {
      // Turning writes off keeps a later set from replacing a file whose content could not be
      // loaded.
      impl_->writable = false;
      impl_->saveFailure = e.what();
      defaultsLog().errorf("Cannot read user defaults at %s (%s); changes stay in memory",
                           file_.c_str(), e.what());
    }
    return;
  }
  // With exceptions off, a syntax error gives a discarded value. Valid JSON whose top level is not
  // an object, such as [1], is treated as corrupt as well.
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    impl_->values = std::move(parsed);
    return;
  }
  fs::path aside = file_;
  // += extends the file name without adding a path component, so the moved file stays in the same
  // directory. The time and the random part keep repeated corruptions from sharing a name.
  aside += ".corrupt-" + shortestRoundTripText(std::floor(Date::now().timeIntervalSince1970())) +
           "-" + randomUUIDString().substr(0, 8);
  try {
    // After a successful move the store is empty and writable, so the next write creates a new
    // file while the old content remains under the other name.
    files::moveItem(file_, aside);
    defaultsLog().errorf("User defaults at %s are corrupt; moved aside to %s", file_.c_str(),
                         aside.c_str());
  } catch (const FileError& e) {
    impl_->writable = false;
    impl_->saveFailure = e.what();
    defaultsLog().errorf(
        "User defaults at %s are corrupt and cannot be moved aside (%s); changes stay in memory",
        file_.c_str(), e.what());
  }
}

UserDefaults::~UserDefaults() = default;

namespace {
std::mutex& standardMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<UserDefaults>& standardInstance() {
  static std::shared_ptr<UserDefaults> instance;
  return instance;
}
}  // namespace

std::optional<fs::path> UserDefaults::standardFilePath() {
  const auto config = configDirectory();
  if (!config) return std::nullopt;
  return *config / mainBundleIdentifier().value_or("veyra") / "defaults.json";
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  std::lock_guard lock(standardMutex());
  auto& instance = standardInstance();
  // The path is worked out once, at the first call, so the bundle identifier must be set before
  // it; a later change takes effect only after resetStandard. Without a config directory the empty
  // path gives a memory-only store.
  if (!instance) instance = std::make_shared<UserDefaults>(standardFilePath().value_or(fs::path()));
  return instance;
}

// Drops only the shared reference. Code that still holds the old instance keeps it alive with its
// own values, while the next call to standard loads a new one from the file.
void UserDefaults::resetStandard() {
  std::lock_guard lock(standardMutex());
  standardInstance().reset();
}

std::optional<DefaultsValue> UserDefaults::object(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->values.find(key);
  if (it == impl_->values.end()) return std::nullopt;
  // An entry that fromJson cannot represent reads as missing, and contains is false for it,
  // although keys still lists it.
  return fromJson(*it);
}

bool UserDefaults::contains(std::string_view key) const { return object(key).has_value(); }

bool UserDefaults::boolForKey(std::string_view key) const {
  const auto value = object(key);
  if (!value) return false;
  if (const auto* b = std::get_if<bool>(&*value)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&*value)) return *i != 0;
  if (const auto* d = std::get_if<double>(&*value)) return *d != 0.0;
  if (const auto* s = std::get_if<std::string>(&*value)) {
    // Only these three spellings count as true by word; other text is true when it parses as a
    // non-zero number.
    if (*s == "true" || *s == "YES" || *s == "yes") return true;
    if (const auto n = numberFromString(*s)) return *n != 0.0;
  }
  return false;
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
  const auto value = object(key);
  if (!value) return 0;
  auto fromDouble = [](double d) -> std::int64_t {
    // Casting a double outside the int64 range is undefined, and the limit is about 9.223e18, so
    // magnitudes from 9.2e18 up, infinities and NaN give 0. Within range the cast drops the
    // fraction: -2.7 gives -2.
    if (!std::isfinite(d) || std::abs(d) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(d);
  };
  if (const auto* b = std::get_if<bool>(&*value)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<std::int64_t>(&*value)) return *i;
  if (const auto* d = std::get_if<double>(&*value)) return fromDouble(*d);
  if (const auto* s = std::get_if<std::string>(&*value)) {
    if (const auto n = numberFromString(*s)) return fromDouble(*n);
  }
  return 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
  const auto value = object(key);
  if (!value) return 0.0;
  if (const auto* b = std::get_if<bool>(&*value)) return *b ? 1.0 : 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&*value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&*value)) return *d;
  if (const auto* s = std::get_if<std::string>(&*value)) return numberFromString(*s).value_or(0.0);
  return 0.0;
}

// Numbers are converted to text, but a boolean, a list or bytes give nothing.
std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  const auto value = object(key);
  if (!value) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&*value)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&*value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&*value)) return shortestRoundTripText(*d);
  return std::nullopt;
}

std::optional<std::vector<std::string>> UserDefaults::stringArrayForKey(
    std::string_view key) const {
  const auto value = object(key);
  if (!value) return std::nullopt;
  if (const auto* a = std::get_if<std::vector<std::string>>(&*value)) return *a;
  return std::nullopt;
}

std::optional<DefaultsData> UserDefaults::dataForKey(std::string_view key) const {
  const auto value = object(key);
  if (!value) return std::nullopt;
  if (const auto* d = std::get_if<DefaultsData>(&*value)) return *d;
  return std::nullopt;
}

std::vector<std::string> UserDefaults::keys() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (auto it = impl_->values.begin(); it != impl_->values.end(); ++it) out.push_back(it.key());
  return out;
}

// The caller must hold the store's mutex. The result says whether saveFailure changed, not whether
// the write succeeded: a first failure returns true, the same failure again false, and the success
// that clears it true.
bool UserDefaults::persistLocked() {
  if (!impl_->writable) return false;
  std::optional<std::string> failure;
  try {
    // The replace handler substitutes invalid UTF-8. The default handler would throw a JSON
    // exception, which the FileError handler below does not catch.
    const std::string text =
        impl_->values.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    // Never a file the next start would refuse to read.
    if (text.size() > kMaxFileBytes)
      throw FileError(FileErrorKind::tooLarge, std::make_error_code(std::errc::file_too_large),
                      "write", file_);
    const auto parent = file_.parent_path();
    if (!parent.empty()) files::createDirectories(parent);
    // Through a symbolic link: the link stays, the file it leads to is replaced.
    files::writeAtomically(file_, text, files::SymbolicLinks::writeThrough);
    impl_->lastWriteFailed = false;
  } catch (const FileError& e) {
    impl_->lastWriteFailed = true;
    failure = e.what();
    defaultsLog().errorf("Cannot write user defaults to %s: %s", file_.c_str(), e.what());
  }
  if (failure == impl_->saveFailure) return false;
  impl_->saveFailure = std::move(failure);
  return true;
}

void UserDefaults::notifySaveFailureChanged() {
  // The lock is held through the calls and is not recursive, so an observer must not add or remove
  // observers, nor make a change that alters the save failure text.
  std::lock_guard lock(impl_->observersMutex);
  for (const auto& [id, observer] : impl_->observers) observer();
}

void UserDefaults::set(std::string_view key, const DefaultsValue& value) {
  // JSON cannot express NaN or infinity; the library would write null, which reads back as a
  // missing value.
  if (const auto* d = std::get_if<double>(&value); d != nullptr && !std::isfinite(*d))
    throw std::invalid_argument("user defaults cannot store a non-finite number");
  bool changed = false;
  {
    std::lock_guard lock(impl_->mutex);
    // Memory is updated before the write and is not rolled back if that fails, so getters see the
    // new value and the next successful save includes it.
    impl_->values[std::string(key)] = toJson(value);
    changed = persistLocked();
  }
  if (changed) notifySaveFailureChanged();
}

void UserDefaults::removeObject(std::string_view key) {
  bool changed = false;
  {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->values.find(key);
    // Removing an absent key returns early, without rewriting the file.
    if (it == impl_->values.end()) return;
    impl_->values.erase(it);
    changed = persistLocked();
  }
  if (changed) notifySaveFailureChanged();
}

bool UserDefaults::lastWriteFailed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lastWriteFailed;
}

std::optional<std::string> UserDefaults::saveFailure() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->saveFailure;
}

// Ids count up and are not reused, so an old id cannot remove a newer observer. Registration does
// not report a failure that already exists, such as one from loading; saveFailure tells that.
UserDefaults::ObserverID UserDefaults::observeSaveFailure(std::function<void()> observer) {
  std::lock_guard lock(impl_->observersMutex);
  const ObserverID id = impl_->nextObserver++;
  impl_->observers.emplace(id, std::move(observer));
  return id;
}

void UserDefaults::removeSaveFailureObserver(ObserverID id) {
  // Waits for a notification running on another thread, so after the return the observer is no
  // longer being called and what it captured may be destroyed.
  std::lock_guard lock(impl_->observersMutex);
  impl_->observers.erase(id);
}

}  // namespace platform::foundation
