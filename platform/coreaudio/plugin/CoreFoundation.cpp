// A small Core Foundation subset shared by the audio server stand-in and its driver plug-ins.
#include "platform/coreaudio/plugin/CoreFoundation.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

namespace platform::coreaudio::plugin {

// Every object derives from CFObject as its only (primary) base, so an object's
// address and its base's address coincide and references convert freely
// through const void*.
struct CFObject {
  // The count starts at 1, so whoever creates an object owns one reference and balances it with
  // one CFRelease.
  explicit CFObject(CFTypeID t, bool isImmortal = false) : type(t), immortal(isImmortal) {}
  // Virtual because CFRelease deletes through the base pointer; without it a container's
  // destructor would not run and the references it holds would leak.
  virtual ~CFObject() = default;
  // Identity is the fallback for types that don't override this, here Booleans and bundles.
  // CFEqual has already dealt with null and with identical pointers when it calls an override.
  virtual bool equals(const CFObject& other) const { return this == &other; }
  CFObject(const CFObject&) = delete;
  CFObject& operator=(const CFObject&) = delete;

  const CFTypeID type;
  std::atomic<std::int32_t> retainCount{1};
  // An immortal object ignores CFRetain and CFRelease, so its pointer can sit in a table or a
  // static variable without anyone owning a count.
  const bool immortal;
};

namespace {

// The cast from void* does no pointer adjustment, so it holds only while CFObject sits at offset
// zero in every derived type. A second base placed in front of it would break every function that
// goes through here.
const CFObject* obj(CFTypeRef ref) { return static_cast<const CFObject*>(ref); }

}  // namespace

// The text is const after construction, which lets CFStringCreateCopy hand out the same object and
// lets threads read it without a lock.
struct CFStringObject final : CFObject {
  explicit CFStringObject(std::string t, bool isImmortal = false)
      : CFObject(kCFTypeIDString, isImmortal), text(std::move(t)) {}
  bool equals(const CFObject& other) const override {
    return other.type == kCFTypeIDString && static_cast<const CFStringObject&>(other).text == text;
  }
  const std::string text;
};

// isFloat tells which of the two value fields counts: real when it is set, integer otherwise.
// Integers of every width are kept as 64 bits and floats as double, so comparison has just these
// two cases.
struct CFNumberObject final : CFObject {
  CFNumberObject() : CFObject(kCFTypeIDNumber) {}
  bool equals(const CFObject& other) const override {
    if (other.type != kCFTypeIDNumber) return false;
    const auto& o = static_cast<const CFNumberObject&>(other);
    // A mixed pair is compared as doubles, so integer 3 equals real 3.0. Two integers skip this
    // and compare exactly, which keeps 9007199254740992 and 9007199254740993 apart although both
    // become the same double.
    if (isFloat || o.isFloat) return asDouble() == o.asDouble();
    return integer == o.integer;
  }
  double asDouble() const { return isFloat ? real : static_cast<double>(integer); }
  bool isFloat = false;
  std::int64_t integer = 0;
  double real = 0;
};

// Created as immortal because its two instances are static objects; a delete from an unbalanced
// CFRelease would hit memory that did not come from new.
struct CFBooleanObject final : CFObject {
  explicit CFBooleanObject(bool v) : CFObject(kCFTypeIDBoolean, true), value(v) {}
  const bool value;
};

struct CFUUIDObject final : CFObject {
  explicit CFUUIDObject(CFUUIDBytes b, bool isImmortal = false)
      : CFObject(kCFTypeIDUUID, isImmortal), bytes(b) {}
  bool equals(const CFObject& other) const override {
    return other.type == kCFTypeIDUUID &&
           std::memcmp(&static_cast<const CFUUIDObject&>(other).bytes, &bytes, sizeof bytes) == 0;
  }
  const CFUUIDBytes bytes;
};

struct CFArrayObject final : CFObject {
  CFArrayObject() : CFObject(kCFTypeIDArray) {}
  // Drops the one reference per element that was taken when the element was added.
  ~CFArrayObject() override {
    for (auto v : values) CFRelease(v);
  }
  // Arrays are equal when they have the same length and equal elements in the same positions;
  // nested containers recurse through CFEqual.
  bool equals(const CFObject& other) const override {
    if (other.type != kCFTypeIDArray) return false;
    const auto& o = static_cast<const CFArrayObject&>(other);
    if (o.values.size() != values.size()) return false;
    for (std::size_t i = 0; i < values.size(); ++i)
      if (!CFEqual(values[i], o.values[i])) return false;
    return true;
  }
  std::vector<CFTypeRef> values;
};

// Entries are a plain vector searched from the front, so a lookup costs time in proportion to the
// size. The order of insertion is kept, and writeNode writes the entries in that order.
struct CFDictionaryObject final : CFObject {
  CFDictionaryObject() : CFObject(kCFTypeIDDictionary) {}
  ~CFDictionaryObject() override {
    for (auto& [k, v] : entries) {
      CFRelease(k);
      CFRelease(v);
    }
  }
  bool equals(const CFObject& other) const override {
    if (other.type != kCFTypeIDDictionary) return false;
    const auto& o = static_cast<const CFDictionaryObject&>(other);
    // Equal sizes plus a match for every key are enough, since CFDictionarySetValue keeps keys
    // unique. The order of the entries plays no part.
    if (o.entries.size() != entries.size()) return false;
    for (auto& [k, v] : entries) {
      CFTypeRef ov = o.find(k);
      if (ov == nullptr || !CFEqual(v, ov)) return false;
    }
    return true;
  }
  // Returns a borrowed value, or null when no key is equal. Keys match by content through CFEqual,
  // so a string parsed from a file finds an entry stored under a constant string with the same
  // text.
  CFTypeRef find(CFTypeRef key) const {
    for (auto& [k, v] : entries)
      if (CFEqual(k, key)) return v;
    return nullptr;
  }
  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
};

struct CFDataObject final : CFObject {
  CFDataObject() : CFObject(kCFTypeIDData) {}
  bool equals(const CFObject& other) const override {
    return other.type == kCFTypeIDData && static_cast<const CFDataObject&>(other).bytes == bytes;
  }
  std::vector<std::uint8_t> bytes;
};

struct CFURLObject final : CFObject {
  explicit CFURLObject(std::string p, bool dir)
      : CFObject(kCFTypeIDURL), path(std::move(p)), isDirectory(dir) {}
  // Only the path decides equality; two URLs that differ just in isDirectory are equal.
  bool equals(const CFObject& other) const override {
    return other.type == kCFTypeIDURL && static_cast<const CFURLObject&>(other).path == path;
  }
  const std::string path;
  const bool isDirectory;
};

// Immortal, because the registry maps hold bare pointers and callers get the bundle without a
// reference of their own. Unloading takes it out of the maps but leaves the object itself valid.
struct CFBundleObject final : CFObject {
  CFBundleObject() : CFObject(kCFTypeIDBundle, true) {}
  std::string path;  // the bundle directory, without a trailing slash
  // The bundle owns this reference, taken over from the parser in createBundle.
  CFDictionaryRef info = nullptr;
  // Borrowed from inside info, so it stays valid just as long as info is held.
  CFStringRef identifier = nullptr;
  // The bundle folder held since it was checked (CFBundleCreateFromOpenFolder),
  // -1 when it is read by its path.
  int folder = -1;
  // Guards handle and loadedName, so that concurrent first lookups load the executable once. It is
  // separate from the registry's mutex, and no function here holds both at the same time.
  std::mutex loadMutex;
  void* handle = nullptr;
  std::string loadedName;  // what the executable was loaded as
};

// ---- type IDs -----------------------------------------------------------------

CFTypeID CFStringGetTypeID() { return kCFTypeIDString; }
CFTypeID CFNumberGetTypeID() { return kCFTypeIDNumber; }
CFTypeID CFBooleanGetTypeID() { return kCFTypeIDBoolean; }
CFTypeID CFUUIDGetTypeID() { return kCFTypeIDUUID; }
CFTypeID CFArrayGetTypeID() { return kCFTypeIDArray; }
CFTypeID CFDictionaryGetTypeID() { return kCFTypeIDDictionary; }
CFTypeID CFURLGetTypeID() { return kCFTypeIDURL; }
CFTypeID CFBundleGetTypeID() { return kCFTypeIDBundle; }
CFTypeID CFDataGetTypeID() { return kCFTypeIDData; }

// ---- every object -----------------------------------------------------------

CFTypeRef CFRetain(CFTypeRef object) {
  // The count is read through the pointer at once, so the object must not be null. Relaxed order
  // is enough for adding: the caller already holds a reference, so the count cannot reach zero
  // meanwhile.
  const CFObject* o = obj(object);
  if (!o->immortal) const_cast<CFObject*>(o)->retainCount.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void CFRelease(CFTypeRef object) {
  const CFObject* o = obj(object);
  if (o->immortal) return;
  // fetch_sub returns the value before the subtraction, so 1 means this was the last reference.
  // The acquire and release order makes other threads' earlier writes to the object visible before
  // the delete.
  if (const_cast<CFObject*>(o)->retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

CFIndex CFGetRetainCount(CFTypeRef object) {
  const CFObject* o = obj(object);
  // Immortal objects don't count, so they report the largest CFIndex instead of their unused
  // counter.
  if (o->immortal) return std::numeric_limits<CFIndex>::max();
  return o->retainCount.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef object) {
  // Null gets a type ID of its own, so a caller can pass a dictionary lookup straight in and treat
  // a missing key and a wrong type with one comparison.
  return object == nullptr ? kCFTypeIDNone : obj(object)->type;
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  // The pointer test comes first, which makes null equal to null and a NaN number equal to itself,
  // though its value would not compare equal.
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return obj(a)->equals(*obj(b));
}

// ---- strings ----------------------------------------------------------------

namespace {

// Decodes each sequence to its code point and checks that as well as the bit patterns. For C3 A9
// the lead byte gives n = 1 and cp = 3, and the next byte makes it (3 << 6) | 0x29 = 0xE9, which
// is accepted.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the text is invalid; the test also keeps the read below
      // inside the view.
      if (i + k >= s.size()) return false;
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms (C0 AF decodes to 0x2F, which fits in one byte), values above the
    // Unicode range, and the surrogate halves D800 to DFFF, so a character has one accepted
    // spelling.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Shared by the constant string table and the constant UUID table. Being a function-local static,
// it is built on first use and so is ready even for static initialisers that run in other
// translation units.
std::mutex& constantsMutex() {
  static std::mutex m;
  return m;
}

// The reference points into the string object and lasts only as long as that object does.
const std::string& text(CFStringRef s) { return s->text; }

}  // namespace

// Interns the text: equal text gives the same immortal pointer, so callers need not release it.
// The table is allocated once and not destroyed, which keeps lookups valid during static
// destruction.
CFStringRef CFStringMakeConstantString(const char* utf8) {
  static auto* table = new std::map<std::string, CFStringObject*, std::less<>>();
  std::lock_guard lock(constantsMutex());
  // std::less<> lets the map compare against a string_view, so a hit builds no temporary
  // std::string.
  auto it = table->find(std::string_view(utf8));
  if (it != table->end()) return it->second;
  auto* s = new CFStringObject(utf8, true);
  table->emplace(utf8, s);
  return s;
}

// Returns null for a null pointer, an encoding other than ASCII or UTF-8, or bytes that don't fit
// the named encoding. ASCII text needs no conversion because it is already valid UTF-8. The caller
// owns the result.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cString,
                                      CFStringEncoding encoding) {
  if (cString == nullptr) return nullptr;
  std::string_view v(cString);
  if (encoding == kCFStringEncodingASCII) {
    for (char c : v)
      if (static_cast<unsigned char>(c) >= 0x80) return nullptr;
  } else if (encoding != kCFStringEncodingUTF8 || !validUtf8(v)) {
    return nullptr;
  }
  return new CFStringObject(std::string(v));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef string) {
  // Strings can't change, so another reference serves as the copy. The caller still has to release
  // it as if it were a new object.
  return static_cast<CFStringRef>(CFRetain(string));
}

// Counts UTF-16 units, not bytes or characters. The two bytes C3 A9 count as 1, while F0 9F 98 80
// counts as 2, so don't size a UTF-8 buffer from this value.
CFIndex CFStringGetLength(CFStringRef string) {
  CFIndex units = 0;
  for (unsigned char c : text(string)) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;      // outside the basic plane: a surrogate pair
  }
  return units;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  if (buffer == nullptr || bufferSize <= 0) return false;
  const std::string& t = text(string);
  bool representable =
      encoding == kCFStringEncodingUTF8 ||
      (encoding == kCFStringEncodingASCII && std::all_of(t.begin(), t.end(), [](char c) {
         return static_cast<unsigned char>(c) < 0x80;
       }));
  // The terminator needs a byte too, so "abc" takes a buffer of 4. On failure the buffer becomes
  // an empty string rather than truncated text; with a null buffer or a size of zero or less
  // nothing is written.
  if (!representable || static_cast<CFIndex>(t.size()) + 1 > bufferSize) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, t.c_str(), t.size() + 1);
  return true;
}

// The pointer belongs to the string and must not be used after its last release. Whatever encoding
// is asked for, the bytes are the stored ones.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding) {
  return text(string).c_str();
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags) {
  // Compares the stored bytes as unsigned values, with no locale or case folding, so "Z" sorts
  // before "a". The options have no effect.
  int c = text(a).compare(text(b));
  return c < 0 ? kCFCompareLessThan : (c > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo);
}

// ---- numbers and Booleans ---------------------------------------------------

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
  // valuePtr must point to a value of exactly the type named, since the switch reads that many
  // bytes from it. Smaller integers are sign-extended to 64 bits and float is widened to double,
  // neither of which loses anything.
  if (valuePtr == nullptr) return nullptr;
  auto* n = new CFNumberObject();
  switch (type) {
    case kCFNumberSInt8Type: n->integer = *static_cast<const std::int8_t*>(valuePtr); break;
    case kCFNumberSInt16Type: n->integer = *static_cast<const std::int16_t*>(valuePtr); break;
    case kCFNumberSInt32Type: n->integer = *static_cast<const std::int32_t*>(valuePtr); break;
    case kCFNumberIntType: n->integer = *static_cast<const int*>(valuePtr); break;
    case kCFNumberSInt64Type: n->integer = *static_cast<const std::int64_t*>(valuePtr); break;
    case kCFNumberFloat32Type:
      n->isFloat = true;
      n->real = *static_cast<const float*>(valuePtr);
      break;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
      n->isFloat = true;
      n->real = *static_cast<const double*>(valuePtr);
      break;
    // An unknown type frees the object made above before null is returned.
    default: delete n; return nullptr;
  }
  return n;
}

namespace {

// Writes sizeof(T) bytes to out whether or not the value fits, and returns true only when what was
// written equals the number.
template <typename T>
bool storeInteger(const CFNumberObject& n, void* out) {
  if (n.isFloat) {
    double d = n.real;
    T v{};
    bool ok = std::isfinite(d) && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
              d <= static_cast<double>(std::numeric_limits<T>::max());
    if (ok) v = static_cast<T>(d);
    std::memcpy(out, &v, sizeof v);
    // A fraction is dropped and reported: 2.5 writes 2 and returns false. A real outside the
    // range, such as 300.0 for an 8-bit type, leaves v at 0 and returns false too.
    return ok && static_cast<double>(v) == d;
  }
  bool ok = n.integer >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
            n.integer <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
  // An integer that doesn't fit keeps its low bits: 300 stored as 8 bits becomes 300 - 256 = 44,
  // with false as the result.
  T v = static_cast<T>(n.integer);
  std::memcpy(out, &v, sizeof v);
  return ok;
}

}  // namespace

// False can mean two things: the value was written but changed in the conversion, or, for a null
// argument or an unknown type, nothing was written. Callers that accept rounding must therefore
// tell these cases apart themselves.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr) {
  if (number == nullptr || valuePtr == nullptr) return false;
  const CFNumberObject& n = *number;
  switch (type) {
    case kCFNumberSInt8Type: return storeInteger<std::int8_t>(n, valuePtr);
    case kCFNumberSInt16Type: return storeInteger<std::int16_t>(n, valuePtr);
    case kCFNumberSInt32Type: return storeInteger<std::int32_t>(n, valuePtr);
    case kCFNumberIntType: return storeInteger<int>(n, valuePtr);
    case kCFNumberSInt64Type: return storeInteger<std::int64_t>(n, valuePtr);
    case kCFNumberFloat32Type: {
      float f = static_cast<float>(n.asDouble());
      std::memcpy(valuePtr, &f, sizeof f);
      // 0.1 held as a double changes when narrowed to float, so it is written but reported as
      // inexact. NaN needs its own test because it compares unequal even to itself.
      return static_cast<double>(f) == n.asDouble() || std::isnan(f);
    }
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: {
      double d = n.asDouble();
      std::memcpy(valuePtr, &d, sizeof d);
      // A stored double comes back unchanged. An integer is converted back for comparison:
      // 9007199254740993 becomes 9007199254740992.0, which differs, so the result is false.
      return n.isFloat || static_cast<std::int64_t>(d) == n.integer;
    }
    default: return false;
  }
}

Boolean CFNumberIsFloatType(CFNumberRef number) { return number->isFloat; }

namespace {
// These two objects stand for the Boolean values, so comparing pointers is the same as comparing
// values, and the inherited identity equals suffices.
const CFBooleanObject trueObject{true};
const CFBooleanObject falseObject{false};
}  // namespace
const CFBooleanRef kCFBooleanTrue = &trueObject;
const CFBooleanRef kCFBooleanFalse = &falseObject;

Boolean CFBooleanGetValue(CFBooleanRef boolean) { return boolean->value; }

// ---- UUIDs ------------------------------------------------------------------

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  // Makes a fresh counted object per call, which the caller releases, unlike the interned
  // constants below.
  return new CFUUIDObject(bytes);
}

// The same sixteen bytes give the same immortal pointer on every call. The search is linear and
// runs under the lock shared with the string constants, so concurrent callers can't add a
// duplicate.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, std::uint8_t b0, std::uint8_t b1,
                                         std::uint8_t b2, std::uint8_t b3, std::uint8_t b4,
                                         std::uint8_t b5, std::uint8_t b6, std::uint8_t b7,
                                         std::uint8_t b8, std::uint8_t b9, std::uint8_t b10,
                                         std::uint8_t b11, std::uint8_t b12, std::uint8_t b13,
                                         std::uint8_t b14, std::uint8_t b15) {
  static auto* table = new std::vector<CFUUIDObject*>();
  CFUUIDBytes bytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
  std::lock_guard lock(constantsMutex());
  for (auto* u : *table)
    if (std::memcmp(&u->bytes, &bytes, sizeof bytes) == 0) return u;
  auto* u = new CFUUIDObject(bytes, true);
  table->push_back(u);
  return u;
}

// Accepts exactly the 8-4-4-4-12 form in either letter case, without braces or surrounding spaces;
// anything else gives null.
CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef textRef) {
  if (textRef == nullptr) return nullptr;
  const std::string& t = text(textRef);
  if (t.size() != 36) return nullptr;
  std::uint8_t b[16];
  std::size_t k = 0;
  for (std::size_t i = 0; i < 36;) {
    // The dashes stand at fixed positions. The groups between them have even lengths, so a pair of
    // digits read below does not straddle a dash and t[i + 1] stays within the 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return nullptr;
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(t[i]), lo = hex(t[i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    // Two digits make one byte: "1F" gives 1 * 16 + 15 = 31. The 32 digits fill b exactly.
    b[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  CFUUIDBytes bytes;
  std::memcpy(&bytes, b, 16);
  return new CFUUIDObject(bytes);
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
  std::uint8_t b[16];
  std::memcpy(b, &uuid->bytes, 16);
  // 32 digits, 4 dashes and the terminator make 37. Output is in upper case, and
  // CFUUIDCreateFromString reads it back to the same bytes.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return new CFStringObject(out);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) { return uuid->bytes; }

// ---- arrays and dictionaries ------------------------------------------------

const CFArrayCallBacks kCFTypeArrayCallBacks{0};
// The containers here don't read the callback tables they are given: elements are retained,
// released and compared as CFObjects whatever is passed.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0};

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count,
                         const CFArrayCallBacks*) {
  auto* a = new CFArrayObject();
  // The array takes its own reference to each value and the caller keeps its own. Values must not
  // be null, because CFRetain reads the object.
  for (CFIndex i = 0; i < count; ++i) a->values.push_back(CFRetain(values[i]));
  return a;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks*) {
  auto* a = new CFArrayObject();
  // The capacity only reserves room; the array may grow past it.
  if (capacity > 0) a->values.reserve(static_cast<std::size_t>(capacity));
  return a;
}

CFIndex CFArrayGetCount(CFArrayRef array) { return static_cast<CFIndex>(array->values.size()); }

// An index outside the array gives null. The result is borrowed, so retain it if it must outlive
// the array.
CFTypeRef CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  if (index < 0 || index >= CFArrayGetCount(array)) return nullptr;
  return array->values[static_cast<std::size_t>(index)];
}

void CFArrayAppendValue(CFMutableArrayRef array, CFTypeRef value) {
  array->values.push_back(CFRetain(value));
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex count, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  auto* d = CFDictionaryCreateMutable(allocator, count, keyCallBacks, valueCallBacks);
  // Going through CFDictionarySetValue makes a repeated key overwrite the earlier value: keys a, a
  // with values 1, 2 leave one entry, a = 2, and a count of 1.
  for (CFIndex i = 0; i < count; ++i) CFDictionarySetValue(d, keys[i], values[i]);
  return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
  auto* d = new CFDictionaryObject();
  if (capacity > 0) d->entries.reserve(static_cast<std::size_t>(capacity));
  return d;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) {
  return static_cast<CFIndex>(dictionary->entries.size());
}

CFTypeRef CFDictionaryGetValue(CFDictionaryRef dictionary, CFTypeRef key) {
  // A null dictionary or key gives null, the same as a missing key, so lookups can be chained. The
  // value is borrowed.
  if (dictionary == nullptr || key == nullptr) return nullptr;
  return dictionary->find(key);
}

// Either output may be null to skip it. An array that is given needs room for CFDictionaryGetCount
// entries; the same index in both belongs to one pair, and the pointers are borrowed.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void** keys,
                                  const void** values) {
  std::size_t i = 0;
  for (auto& [k, v] : dictionary->entries) {
    if (keys) keys[i] = k;
    if (values) values[i] = v;
    ++i;
  }
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, CFTypeRef key, CFTypeRef value) {
  // Retain before the release below: if the value being set is the one already stored and the
  // dictionary holds its last reference, the other order would destroy it before storing it again.
  CFRetain(value);
  for (auto& [k, v] : dictionary->entries) {
    // On a match the stored key object stays and just the value is replaced, so the key passed in
    // is not retained.
    if (CFEqual(k, key)) {
      CFRelease(v);
      v = value;
      return;
    }
  }
  dictionary->entries.emplace_back(CFRetain(key), value);
}

// Drops both references of the entry and does nothing when the key is absent. The key passed in
// may be the stored object itself, so it is not touched again after the release.
void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, CFTypeRef key) {
  auto& e = dictionary->entries;
  for (auto it = e.begin(); it != e.end(); ++it) {
    if (CFEqual(it->first, key)) {
      CFRelease(it->first);
      CFRelease(it->second);
      e.erase(it);
      return;
    }
  }
}

// ---- data -------------------------------------------------------------------

CFDataRef CFDataCreate(CFAllocatorRef, const std::uint8_t* bytes, CFIndex length) {
  auto* d = new CFDataObject();
  // Copies the bytes, so the caller's buffer can go away afterwards. A length of zero or less
  // gives empty data without reading the pointer.
  if (length > 0) d->bytes.assign(bytes, bytes + length);
  return d;
}
CFIndex CFDataGetLength(CFDataRef data) { return static_cast<CFIndex>(data->bytes.size()); }
const std::uint8_t* CFDataGetBytePtr(CFDataRef data) { return data->bytes.data(); }

// ---- file URLs --------------------------------------------------------------

namespace {

// Turns "/a/b//" into "/a/b" but leaves the root "/" alone. Bundles are registered by path, so
// without this one folder written with and without its slash would become two bundles.
std::string trimSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool isFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file passes; executableOf therefore checks
  // separately where such a link leads.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef path, CFURLPathStyle,
                                       Boolean isDirectory) {
  if (path == nullptr) return nullptr;
  return new CFURLObject(trimSlash(text(path)), isDirectory);
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle) {
  return new CFStringObject(url->path);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, std::uint8_t* buffer,
                                         CFIndex maxBufferLength) {
  // Room for the path and its terminator is required; on failure the buffer is left as it was.
  if (buffer == nullptr || static_cast<CFIndex>(url->path.size()) + 1 > maxBufferLength)
    return false;
  std::memcpy(buffer, url->path.c_str(), url->path.size() + 1);
  return true;
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef component,
                                               Boolean isDirectory) {
  std::string p = url->path;
  // Adds a separator unless one is there, so "/" and "x" give "/x" rather than "//x". The final
  // trim turns "/a" and "b/" into "/a/b".
  if (p.empty() || p.back() != '/') p += '/';
  return new CFURLObject(trimSlash(p + text(component)), isDirectory);
}

// ---- property lists ---------------------------------------------------------

namespace {

// `depth`: how many arrays and dictionaries enclose the node.
CFPropertyListRef parseNode(const pugi::xml_node& node, int depth);

// Gathers six bits per character and emits a byte once eight are waiting. "TWE=" holds the values
// 19, 22 and 4: after two characters 0x4D comes out with 4 bits left, after the third 0x61 with 2
// bits left, which are dropped. On false, out may already hold some bytes.
bool decodeBase64(std::string_view in, std::vector<std::uint8_t>& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // Padding and white space are skipped wherever they occur, so data wrapped over several
    // indented lines decodes.
    if (c == '=' || c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    int v = val(c);
    if (v < 0) return false;
    // Old bits shift out at the top of acc, which does no harm: fewer than eight bits are waiting
    // before a character, and only those and the new six are read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

std::string encodeBase64(const std::vector<std::uint8_t>& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for input shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One or two bytes remain. The single byte 0x4D becomes 0x4D0000, giving digits 19 and 16 and
  // the text "TQ=="; two bytes give three digits and one "=".
  if (i < in.size()) {
    std::uint32_t v = in[i] << 16;
    if (i + 1 < in.size()) v |= in[i + 1] << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += (i + 1 < in.size()) ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Returns an object the caller owns, or null if anything in the subtree is malformed; no partial
// tree is returned. The Boolean constants fit the same rule since releasing them does nothing.
CFPropertyListRef parseNode(const pugi::xml_node& node, int depth) {
  std::string_view name = node.name();
  // Limits the recursion, so deeply nested input can't exhaust the stack. The root has depth 0, so
  // as many nested containers as the limit says are accepted and one more fails the whole parse.
  if ((name == "array" || name == "dict") && depth >= kCFPropertyListMaxDepth) return nullptr;
  if (name == "string")
    return CFStringCreateWithCString(nullptr, node.child_value(), kCFStringEncodingUTF8);
  if (name == "true") return kCFBooleanTrue;
  if (name == "false") return kCFBooleanFalse;
  if (name == "integer") {
    const char* s = node.child_value();
    char* end = nullptr;
    // strtoll sets errno on overflow but doesn't clear it on success, so a value left from an
    // earlier call would look like a failure.
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    // Rejects empty text, trailing characters as in "12abc", and numbers outside the 64-bit range.
    if (end == s || *end != '\0' || errno != 0) return nullptr;
    std::int64_t v64 = v;
    return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v64);
  }
  if (name == "real") {
    const char* s = node.child_value();
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (end == s || *end != '\0') return nullptr;
    return CFNumberCreate(nullptr, kCFNumberFloat64Type, &v);
  }
  if (name == "data") {
    std::vector<std::uint8_t> bytes;
    if (!decodeBase64(node.child_value(), bytes)) return nullptr;
    return CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
  }
  if (name == "array") {
    auto* a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (auto child : node.children()) {
      // Comments and loose text between the elements are nodes too and carry no value.
      if (child.type() != pugi::node_element) continue;
      CFPropertyListRef v = parseNode(child, depth + 1);
      if (v == nullptr) {
        CFRelease(a);
        return nullptr;
      }
      CFArrayAppendValue(a, v);
      // The array has retained the value, so the reference from parseNode is given up here; the
      // array then holds the remaining one.
      CFRelease(v);
    }
    return a;
  }
  if (name == "dict") {
    auto* d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                        &kCFTypeDictionaryValueCallBacks);
    pugi::xml_node child = node.first_child();
    auto nextElement = [](pugi::xml_node n) {
      while (n && n.type() != pugi::node_element) n = n.next_sibling();
      return n;
    };
    // From here child stands on an expected key and valueNode on the element after it; the loop
    // moves on by such pairs.
    child = nextElement(child);
    while (child) {
      // A value without a key before it makes the dictionary invalid, as does a key with no value
      // after it below.
      if (std::string_view(child.name()) != "key") {
        CFRelease(d);
        return nullptr;
      }
      pugi::xml_node valueNode = nextElement(child.next_sibling());
      if (!valueNode) {
        CFRelease(d);
        return nullptr;
      }
      CFStringRef key =
          CFStringCreateWithCString(nullptr, child.child_value(), kCFStringEncodingUTF8);
      CFPropertyListRef v = parseNode(valueNode, depth + 1);
      // Either one may have failed alone, so whichever was created is released along with the
      // partly built dictionary.
      if (key == nullptr || v == nullptr) {
        if (key) CFRelease(key);
        if (v) CFRelease(v);
        CFRelease(d);
        return nullptr;
      }
      // A key that occurs twice in the file keeps its last value.
      CFDictionarySetValue(d, key, v);
      CFRelease(key);
      CFRelease(v);
      child = nextElement(valueNode.next_sibling());
    }
    return d;
  }
  return nullptr;
}

// The reverse of parseNode. Returns false for null, for types without a property list form such as
// URLs and UUIDs, and for keys that aren't strings. Nodes appended before the failure stay in the
// document, so the caller has to discard it.
bool writeNode(pugi::xml_node parent, CFPropertyListRef value) {
  switch (CFGetTypeID(value)) {
    case kCFTypeIDString:
      parent.append_child("string").text().set(text(static_cast<CFStringRef>(value)).c_str());
      return true;
    case kCFTypeIDBoolean:
      parent.append_child(CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false");
      return true;
    case kCFTypeIDNumber: {
      auto n = static_cast<CFNumberRef>(value);
      if (n->isFloat) {
        char buf[40];
        // Seventeen significant digits are enough to read back the identical double; 0.1 is
        // written as 0.10000000000000001.
        std::snprintf(buf, sizeof buf, "%.17g", n->real);
        parent.append_child("real").text().set(buf);
      } else {
        parent.append_child("integer").text().set(std::to_string(n->integer).c_str());
      }
      return true;
    }
    case kCFTypeIDData:
      parent.append_child("data").text().set(
          encodeBase64(static_cast<CFDataRef>(value)->bytes).c_str());
      return true;
    case kCFTypeIDArray: {
      auto node = parent.append_child("array");
      for (auto v : static_cast<CFArrayRef>(value)->values)
        if (!writeNode(node, v)) return false;
      return true;
    }
    case kCFTypeIDDictionary: {
      auto node = parent.append_child("dict");
      for (auto& [k, v] : static_cast<CFDictionaryRef>(value)->entries) {
        if (CFGetTypeID(k) != kCFTypeIDString) return false;
        node.append_child("key").text().set(text(static_cast<CFStringRef>(k)).c_str());
        if (!writeNode(node, v)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Takes the first element inside plist as the value and ignores later siblings. Null when the
// plist element is absent or has no element in it.
CFPropertyListRef parseDocument(const pugi::xml_document& doc) {
  pugi::xml_node plist = doc.child("plist");
  if (!plist) return nullptr;
  pugi::xml_node root = plist.first_child();
  while (root && root.type() != pugi::node_element) root = root.next_sibling();
  if (!root) return nullptr;
  return parseNode(root, 0);
}

CFPropertyListRef parseBytes(const void* bytes, std::size_t size) {
  // Checked before parsing, so oversized input never gets a document tree built from it.
  if (size > static_cast<std::size_t>(kCFPropertyListMaxBytes)) return nullptr;
  pugi::xml_document doc;
  if (!doc.load_buffer(bytes, size)) return nullptr;
  // The objects made here copy their text and bytes out of the document, so it can be destroyed on
  // return.
  return parseDocument(doc);
}

}  // namespace

CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef, CFDataRef xml) {
  if (xml == nullptr) return nullptr;
  return parseBytes(xml->bytes.data(), xml->bytes.size());
}

namespace {

// The property list of an open file (closed here): a regular file of at most
// kCFPropertyListMaxBytes.
CFPropertyListRef propertyListOfDescriptor(int fd) {
  // Accepting a negative descriptor lets callers pass the result of open or openat directly,
  // failed or not.
  if (fd < 0) return nullptr;
  struct stat st {};
  std::string bytes;
  // The check is made on the open descriptor, so it concerns the very file that is then read, even
  // if its path is replaced meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kCFPropertyListMaxBytes;
  while (ok) {
    char buffer[16384];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file and means success; a negative count is a read error, and what
      // was read so far is dropped.
      ok = n == 0;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The file may grow after fstat, so the limit is tested again as the bytes arrive, and reading
    // stops at most one buffer past it.
    ok = bytes.size() <= static_cast<std::size_t>(kCFPropertyListMaxBytes);
  }
  ::close(fd);
  return ok ? parseBytes(bytes.data(), bytes.size()) : nullptr;
}

}  // namespace

CFPropertyListRef CFPropertyListCreateFromFile(const char* path) {
  if (path == nullptr) return nullptr;
  // O_NONBLOCK: a FIFO with no writer is not waited on (a regular file reads as ever).
  return propertyListOfDescriptor(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef, CFPropertyListRef propertyList) {
  pugi::xml_document doc;
  // With a declaration in the tree, pugixml's save writes this one and adds no default of its own.
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto plist = doc.append_child("plist");
  plist.append_attribute("version") = "1.0";
  // The partly filled document is dropped here, so the caller gets either a complete property list
  // or null.
  if (!writeNode(plist, propertyList)) return nullptr;
  std::ostringstream out;
  doc.save(out, "\t");
  std::string s = out.str();
  return CFDataCreate(nullptr, reinterpret_cast<const std::uint8_t*>(s.data()),
                      static_cast<CFIndex>(s.size()));
}

// ---- bundles ----------------------------------------------------------------

const CFStringRef kCFBundleIdentifierKey = CFSTR("CFBundleIdentifier");
// The lookups that use these keys compare text, so they match the separate string objects that
// parseNode makes from a bundle's file.
const CFStringRef kCFBundleExecutableKey = CFSTR("CFBundleExecutable");
const CFStringRef kCFBundleVersionKey = CFSTR("CFBundleVersion");
const CFStringRef kCFPlugInFactoriesKey = CFSTR("CFPlugInFactories");
const CFStringRef kCFPlugInTypesKey = CFSTR("CFPlugInTypes");

namespace {

// The mutex guards both maps. They hold bare pointers, which is sound because bundles are
// immortal. Two bundles at different paths may share an identifier; then both are in byPath but
// one is in byIdentifier.
struct BundleRegistry {
  std::mutex mutex;
  std::map<std::string, CFBundleObject*> byPath;
  std::map<std::string, CFBundleObject*> byIdentifier;
};

BundleRegistry& registry() {
  // Left allocated until the process ends, so bundles can still be looked up or unloaded while
  // static objects are being destroyed.
  static auto* r = new BundleRegistry();
  return *r;
}

}  // namespace

namespace {

// The folder `name` in `dir` (a held folder, or "Contents" in it), opened without following a link.
int folderAt(int dir, const char* name) {
  // O_PATH gives a descriptor that serves only as a starting point for further openat and fstatat
  // calls. O_DIRECTORY matters beside O_NOFOLLOW: with O_PATH alone a link would itself be opened
  // instead of refused.
  return ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The Info.plist of a held bundle folder, each name opened without following a link.
CFPropertyListRef infoOfHeldFolder(int folder) {
  // The walk goes one name at a time because O_NOFOLLOW applies only to the last component of a
  // path; opening "Contents/Info.plist" in one call would follow a link at Contents.
  const int contents = folderAt(folder, "Contents");
  if (contents < 0) return nullptr;
  const int fd =
      ::openat(contents, "Info.plist", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  ::close(contents);
  return propertyListOfDescriptor(fd);
}

// Creates and registers the bundle at `path` (read through `held` when it
// is not -1; the bundle takes it over, or it is closed on failure).
CFBundleRef createBundle(const std::string& path, int held) {
  auto& r = registry();
  // Held through the reading of the file too, so two threads that ask for the same path end up
  // with one bundle.
  std::lock_guard lock(r.mutex);
  if (auto it = r.byPath.find(path); it != r.byPath.end()) {
    // The registered bundle keeps whatever folder it was created with; the new descriptor isn't
    // needed and would leak if left open.
    if (held >= 0) ::close(held);
    return it->second;
  }
  CFPropertyListRef info =
      held >= 0 ? infoOfHeldFolder(held)
                : CFPropertyListCreateFromFile((path + "/Contents/Info.plist").c_str());
  CFTypeRef id = nullptr;
  if (info != nullptr && CFGetTypeID(info) == kCFTypeIDDictionary)
    id = CFDictionaryGetValue(static_cast<CFDictionaryRef>(info), kCFBundleIdentifierKey);
  // A bundle needs a dictionary with a string identifier. A missing file, another root type and a
  // missing key all arrive here, and what was acquired so far is given back.
  if (id == nullptr || CFGetTypeID(id) != kCFTypeIDString) {
    if (info != nullptr) CFRelease(info);
    if (held >= 0) ::close(held);
    return nullptr;
  }
  auto* b = new CFBundleObject();
  b->path = path;
  b->folder = held;
  // Takes over the parser's reference, so there is no release on this path; identifier below
  // points into the same dictionary.
  b->info = static_cast<CFDictionaryRef>(info);
  b->identifier = static_cast<CFStringRef>(id);
  r.byPath.emplace(path, b);
  // emplace leaves an existing entry alone, so with a shared identifier the bundle registered
  // first is the one found by it; the later one can be reached by its path.
  r.byIdentifier.emplace(text(b->identifier), b);
  return b;
}

}  // namespace

// Returns the registered bundle when the path is already known, without reading the file again.
CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
  if (bundleURL == nullptr) return nullptr;
  return createBundle(trimSlash(bundleURL->path), -1);
}

CFBundleRef CFBundleCreateFromOpenFolder(CFAllocatorRef, CFURLRef bundleURL, int folder) {
  if (bundleURL == nullptr || folder < 0) return nullptr;
  // Works on a duplicate, so the caller still owns its descriptor and may close it at once. The
  // duplicate isn't inherited by programs started with exec.
  const int held = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (held < 0) return nullptr;
  return createBundle(trimSlash(bundleURL->path), held);
}

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID) {
  if (bundleID == nullptr) return nullptr;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.byIdentifier.find(text(bundleID));
  return it == r.byIdentifier.end() ? nullptr : it->second;
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) { return bundle->identifier; }
CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle) { return bundle->info; }
// A new URL that the caller releases, while the identifier and the info dictionary above are
// borrowed from the bundle.
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) { return new CFURLObject(bundle->path, true); }

// Name "icon", type "png" and folder "img" lead to Contents/Resources/img/icon.png; a type given
// as ".png" leads to the same file. Null when that isn't a regular file.
CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName,
                                 CFStringRef resourceType, CFStringRef subDirName) {
  if (bundle == nullptr || resourceName == nullptr) return nullptr;
  std::string p = bundle->path + "/Contents/Resources/";
  if (subDirName != nullptr && !text(subDirName).empty()) p += text(subDirName) + "/";
  p += text(resourceName);
  if (resourceType != nullptr && !text(resourceType).empty()) {
    const std::string& t = text(resourceType);
    p += (t.front() == '.' ? "" : ".") + t;
  }
  if (!isFile(p)) return nullptr;
  return new CFURLObject(p, false);
}

namespace {

// The executable: its path, and the name it is loaded by (the same path, or
// for a held bundle folder that folder's /proc/self/fd/N, which names the
// very folder checked and keeps $ORIGIN inside it).
struct Executable {
  std::string path;
  std::string loadedName;
};

// The executable when its name is plain and the file it leads to lies in
// Contents/MacOS (in a held bundle folder: is a regular file there, no link
// on the way); nothing otherwise.
std::optional<Executable> executableOf(CFBundleRef bundle) {
  CFTypeRef name = CFDictionaryGetValue(bundle->info, kCFBundleExecutableKey);
  // A bundle without the executable key ends here too, as null has its own type ID.
  if (CFGetTypeID(name) != kCFTypeIDString) return std::nullopt;
  const std::string& plain = text(static_cast<CFStringRef>(name));
  if (!CFBundleIsPlainExecutableName(plain.c_str())) return std::nullopt;
  const std::string folder = bundle->path + "/Contents/MacOS";
  if (bundle->folder >= 0) {
    const int contents = folderAt(bundle->folder, "Contents");
    const int macOS = contents >= 0 ? folderAt(contents, "MacOS") : -1;
    if (contents >= 0) ::close(contents);
    if (macOS < 0) return std::nullopt;
    const auto regularFile = [macOS](const std::string& file) {
      struct stat st {};
      return ::fstatat(macOS, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    };
    std::string file = plain;
    // The exact name is tried first and then the name with ".so", so "Foo" may be found as Foo.so.
    if (!regularFile(file)) file += ".so";
    const bool found = regularFile(file);
    ::close(macOS);
    if (!found) return std::nullopt;
    // The first path is for showing to callers, the second for the loader. The second contains the
    // descriptor's number, so it means this folder only while bundle->folder stays open.
    return Executable{folder + "/" + file, "/proc/self/fd/" + std::to_string(bundle->folder) +
                                               "/Contents/MacOS/" + file};
  }
  std::string base = folder + "/" + plain;
  if (!isFile(base)) base += ".so";
  if (!isFile(base)) return std::nullopt;
  // isFile follows links, so both the file and the folder are resolved before they are compared.
  // Resolving the folder as well allows for links higher up in the bundle's own path.
  char* real = ::realpath(base.c_str(), nullptr);
  char* realFolder = ::realpath(folder.c_str(), nullptr);
  // With the folder resolved to /d/Contents/MacOS, the file /d/Contents/MacOS/Foo passes. The
  // added slash rules out /d/Contents/MacOS2/Foo, and the search for another slash rules out
  // /d/Contents/MacOS/sub/Foo.
  const bool inside =
      real != nullptr && realFolder != nullptr &&
      std::string_view(real).starts_with(std::string(realFolder) + "/") &&
      std::string_view(real).find('/', std::strlen(realFolder) + 1) == std::string_view::npos;
  std::free(real);
  std::free(realFolder);
  if (!inside) return std::nullopt;
  return Executable{base, base};
}

}  // namespace

// A plain name is one path component: "Foo" passes, while an empty name, ".", ".." and "../Foo" do
// not, so joining it to a folder stays in that folder unless a link leads out.
Boolean CFBundleIsPlainExecutableName(const char* name) {
  if (name == nullptr) return false;
  const std::string_view n(name);
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos;
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) {
  const auto executable = executableOf(bundle);
  return executable ? new CFURLObject(executable->path, false) : nullptr;
}

// Loads the executable on the first call and reuses the handle afterwards. A failed load leaves
// the handle null, so the next call tries again. Null also means that the symbol isn't there.
void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName) {
  if (bundle == nullptr || functionName == nullptr) return nullptr;
  std::lock_guard lock(bundle->loadMutex);
  if (bundle->handle == nullptr) {
    const auto executable = executableOf(bundle);
    if (!executable) return nullptr;
    // RTLD_NOW makes an unresolved function fail the load here instead of at its first call.
    // RTLD_LOCAL keeps one plug-in's symbols from satisfying another's, so several can export the
    // same factory name. This runs under loadMutex, so initialisers in the loaded code must not
    // look up a function in this bundle.
    bundle->handle = ::dlopen(executable->loadedName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (bundle->handle == nullptr) return nullptr;
    bundle->loadedName = executable->loadedName;
  }
  return ::dlsym(bundle->handle, text(functionName).c_str());
}

// Unregisters the bundle first, so a later create at this path reads it afresh, then closes the
// code. Function pointers obtained from the bundle must not be called afterwards. The registry
// lock is released before loadMutex is taken, so the two can't deadlock.
void CFBundleUnloadExecutable(CFBundleRef bundle) {
  if (bundle == nullptr) return;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // The entry may belong to a newer bundle made at the same path after an earlier unload, so it
    // is erased only if it is this one. The identifier entry below gets the same test, as another
    // bundle may share the identifier.
    if (auto it = r.byPath.find(bundle->path); it != r.byPath.end() && it->second == bundle)
      r.byPath.erase(it);
    const std::string id = text(bundle->identifier);
    if (auto it = r.byIdentifier.find(id); it != r.byIdentifier.end() && it->second == bundle)
      r.byIdentifier.erase(it);
  }
  std::lock_guard lock(bundle->loadMutex);
  bool resident = false;
  if (bundle->handle != nullptr) {
    ::dlclose(bundle->handle);
    // Code the loader keeps (it may) keeps its /proc/self/fd/N name: that
    // descriptor stays open, so no later bundle is loaded by the same name
    // and handed this code instead of its own.
    if (void* kept = ::dlopen(bundle->loadedName.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
      ::dlclose(kept);
      // Set when the loader still has the code after dlclose; the folder descriptor is then left
      // open below.
      resident = true;
    }
  }
  bundle->handle = nullptr;
  if (bundle->folder >= 0 && !resident) {
    ::close(bundle->folder);
    bundle->folder = -1;
  }
}

// Joins two tables of the Info.plist: types map a type UUID to a list of factory UUIDs, and
// factories map a factory UUID to a function name. The result is an array the caller releases,
// empty rather than null when nothing matches.
CFArrayRef CFBundleCopyFactoryFunctionNamesForType(CFBundleRef bundle, CFUUIDRef typeUUID) {
  auto* out = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  if (bundle == nullptr || typeUUID == nullptr) return out;
  CFTypeRef types = CFDictionaryGetValue(bundle->info, kCFPlugInTypesKey);
  CFTypeRef factories = CFDictionaryGetValue(bundle->info, kCFPlugInFactoriesKey);
  if (CFGetTypeID(types) != kCFTypeIDDictionary || CFGetTypeID(factories) != kCFTypeIDDictionary)
    return out;
  for (auto& [typeKey, factoryList] : static_cast<CFDictionaryRef>(types)->entries) {
    if (CFGetTypeID(typeKey) != kCFTypeIDString || CFGetTypeID(factoryList) != kCFTypeIDArray)
      continue;
    // Keys are parsed and compared as UUIDs, not as text, so upper and lower case spellings match.
    // A key that isn't a UUID is skipped without failing the rest.
    CFUUIDRef t = CFUUIDCreateFromString(nullptr, static_cast<CFStringRef>(typeKey));
    bool match = t != nullptr && CFEqual(t, typeUUID);
    if (t) CFRelease(t);
    if (!match) continue;
    for (CFTypeRef factoryID : static_cast<CFArrayRef>(factoryList)->values) {
      if (CFGetTypeID(factoryID) != kCFTypeIDString) continue;
      CFUUIDRef f = CFUUIDCreateFromString(nullptr, static_cast<CFStringRef>(factoryID));
      if (f == nullptr) continue;
      // Scans the entries instead of looking the factory up, because a lookup would compare the
      // text and miss a UUID written in another letter case. Names therefore come out in the order
      // of the type's factory list.
      for (auto& [fk, fn] : static_cast<CFDictionaryRef>(factories)->entries) {
        if (CFGetTypeID(fk) != kCFTypeIDString || CFGetTypeID(fn) != kCFTypeIDString) continue;
        CFUUIDRef g = CFUUIDCreateFromString(nullptr, static_cast<CFStringRef>(fk));
        if (g != nullptr && CFEqual(f, g)) CFArrayAppendValue(out, fn);
        if (g) CFRelease(g);
      }
      CFRelease(f);
    }
  }
  return out;
}

}  // namespace platform::coreaudio::plugin
