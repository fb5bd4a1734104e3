#pragma once
// A small Core Foundation subset shared by the audio server stand-in and the
// driver plug-ins it loads: reference-counted strings, numbers, Booleans,
// UUIDs, arrays, dictionaries, file URLs, bundles and XML property lists.
//
// Every object is reached through an opaque reference. Functions with
// "Create" or "Copy" in their name hand out a reference the caller owns and
// must CFRelease; "Get" functions hand out a borrowed one. Constant strings
// (CFSTR) and the two Booleans are immortal: retain and release do nothing.
// Retain and release are lock-free and thread-safe; creating objects
// allocates and must stay off real-time threads.
//
// The library is a shared object so that the host and every plug-in see one
// set of process-wide tables (constant strings, registered bundles).

#include <cstddef>
#include <cstdint>

namespace platform::coreaudio::plugin {

using Boolean = bool;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFOptionFlags = unsigned long;

struct CFObject;  // opaque base of every object
struct CFStringObject;
struct CFNumberObject;
struct CFBooleanObject;
struct CFUUIDObject;
struct CFArrayObject;
struct CFDictionaryObject;
struct CFURLObject;
struct CFBundleObject;
struct CFDataObject;
struct CFAllocatorObject;

using CFTypeRef = const void*;
using CFPropertyListRef = const void*;
using CFStringRef = const CFStringObject*;
using CFNumberRef = const CFNumberObject*;
using CFBooleanRef = const CFBooleanObject*;
using CFUUIDRef = const CFUUIDObject*;
using CFArrayRef = const CFArrayObject*;
using CFMutableArrayRef = CFArrayObject*;
using CFDictionaryRef = const CFDictionaryObject*;
using CFMutableDictionaryRef = CFDictionaryObject*;
using CFURLRef = const CFURLObject*;
using CFBundleRef = CFBundleObject*;
using CFDataRef = const CFDataObject*;
using CFAllocatorRef = const CFAllocatorObject*;

// Allocators are accepted for call shape only; everything uses the heap.
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

// Type identifiers answered by CFGetTypeID.
enum : CFTypeID {
  kCFTypeIDNone = 0,
  kCFTypeIDString = 1,
  kCFTypeIDNumber = 2,
  kCFTypeIDBoolean = 3,
  kCFTypeIDUUID = 4,
  kCFTypeIDArray = 5,
  kCFTypeIDDictionary = 6,
  kCFTypeIDURL = 7,
  kCFTypeIDBundle = 8,
  kCFTypeIDData = 9,
};
CFTypeID CFStringGetTypeID();
CFTypeID CFNumberGetTypeID();
CFTypeID CFBooleanGetTypeID();
CFTypeID CFUUIDGetTypeID();
CFTypeID CFArrayGetTypeID();
CFTypeID CFDictionaryGetTypeID();
CFTypeID CFURLGetTypeID();
CFTypeID CFBundleGetTypeID();
CFTypeID CFDataGetTypeID();

// ---- every object -----------------------------------------------------------

CFTypeRef CFRetain(CFTypeRef object);  // answers object; null is not allowed
void CFRelease(CFTypeRef object);      // null is not allowed
CFIndex CFGetRetainCount(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);
// Value equality: strings by text, numbers by value, UUIDs by bytes, arrays
// and dictionaries element by element, URLs by path; others by identity.
Boolean CFEqual(CFTypeRef a, CFTypeRef b);

// ---- strings ----------------------------------------------------------------

using CFStringEncoding = std::uint32_t;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
inline constexpr CFStringEncoding kCFStringEncodingASCII = 0x0600;

enum CFComparisonResult : CFIndex {
  kCFCompareLessThan = -1,
  kCFCompareEqualTo = 0,
  kCFCompareGreaterThan = 1
};

// An immortal, interned string for a literal; the same text always answers the
// same reference. Allocates on first use of a text.
CFStringRef CFStringMakeConstantString(const char* utf8);
#define CFSTR(literal) (::platform::coreaudio::plugin::CFStringMakeConstantString("" literal ""))

// Answers null when cString is null or not valid in the encoding (UTF-8 and
// ASCII are supported).
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* cString,
                                      CFStringEncoding encoding);
CFStringRef CFStringCreateCopy(CFAllocatorRef allocator, CFStringRef string);
// Length in UTF-16 code units, as the platform counts it.
CFIndex CFStringGetLength(CFStringRef string);
// Copies the text and a terminating zero into buffer; false (buffer left with
// an empty string when bufferSize > 0) when it does not fit.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);
// The zero-terminated UTF-8 text, valid as long as the string lives.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options);

// ---- numbers and Booleans ---------------------------------------------------

enum CFNumberType : CFIndex {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberIntType = 9,
  kCFNumberDoubleType = 13,
};

CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* valuePtr);
// Converts to the requested type; false when the conversion is lossy (the
// converted value is still stored).
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr);
Boolean CFNumberIsFloatType(CFNumberRef number);

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef boolean);

// ---- UUIDs ------------------------------------------------------------------

struct CFUUIDBytes {
  std::uint8_t byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  std::uint8_t byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef allocator, CFUUIDBytes bytes);
// An immortal UUID; the same bytes always answer the same reference.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef allocator, std::uint8_t b0, std::uint8_t b1,
                                         std::uint8_t b2, std::uint8_t b3, std::uint8_t b4,
                                         std::uint8_t b5, std::uint8_t b6, std::uint8_t b7,
                                         std::uint8_t b8, std::uint8_t b9, std::uint8_t b10,
                                         std::uint8_t b11, std::uint8_t b12, std::uint8_t b13,
                                         std::uint8_t b14, std::uint8_t b15);
// Text of the form "443ABAB8-E7B3-491A-B985-BEB9187030DB" (either case);
// null when malformed.
CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef allocator, CFStringRef text);
CFStringRef CFUUIDCreateString(CFAllocatorRef allocator, CFUUIDRef uuid);  // upper case
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

// ---- arrays and dictionaries ------------------------------------------------
// Containers always retain their elements (keys and values); callback
// arguments are accepted for call shape only and may be null.

struct CFArrayCallBacks {
  CFIndex version;
};
struct CFDictionaryKeyCallBacks {
  CFIndex version;
};
struct CFDictionaryValueCallBacks {
  CFIndex version;
};
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex count,
                         const CFArrayCallBacks* callBacks);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks);
CFIndex CFArrayGetCount(CFArrayRef array);
CFTypeRef CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
void CFArrayAppendValue(CFMutableArrayRef array, CFTypeRef value);

// Keys are compared with CFEqual; insertion order is kept.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex count, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary);
CFTypeRef CFDictionaryGetValue(CFDictionaryRef dictionary, CFTypeRef key);  // borrowed, or null
// Fills keys and values (either may be null) in insertion order.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void** keys,
                                  const void** values);
void CFDictionarySetValue(CFMutableDictionaryRef dictionary, CFTypeRef key, CFTypeRef value);
void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, CFTypeRef key);

// ---- data -------------------------------------------------------------------

CFDataRef CFDataCreate(CFAllocatorRef allocator, const std::uint8_t* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef data);
const std::uint8_t* CFDataGetBytePtr(CFDataRef data);

// ---- file URLs --------------------------------------------------------------

enum CFURLPathStyle : CFIndex { kCFURLPOSIXPathStyle = 0 };

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef path,
                                       CFURLPathStyle style, Boolean isDirectory);
CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle style);
// Copies the zero-terminated path into buffer; false when it does not fit.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase,
                                         std::uint8_t* buffer, CFIndex maxBufferLength);
CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef allocator, CFURLRef url,
                                               CFStringRef component, Boolean isDirectory);

// ---- property lists ---------------------------------------------------------
// The XML property-list format (plist 1.0): dict, array, string, integer,
// real, true, false, data. Dates are not supported. A property list is at most
// kCFPropertyListMaxBytes long and its arrays and dictionaries nest at most
// kCFPropertyListMaxDepth deep (the root's one of them); anything beyond is
// refused like malformed input, never read on.

inline constexpr CFIndex kCFPropertyListMaxBytes = 256 * 1024;
inline constexpr int kCFPropertyListMaxDepth = 64;

enum CFPropertyListMutabilityOptions : CFOptionFlags { kCFPropertyListImmutable = 0 };
enum CFPropertyListFormat : CFIndex { kCFPropertyListXMLFormat_v1_0 = 100 };

// Parses XML; null on malformed input or an unsupported element.
CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef allocator, CFDataRef xml);
// Reads and parses a regular file (a link's target; never a FIFO or device
// waited on); null when it cannot be read or parsed.
CFPropertyListRef CFPropertyListCreateFromFile(const char* path);
// Serialises to XML; null when the value holds something a property list
// cannot (URLs, bundles, UUIDs).
CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef allocator, CFPropertyListRef propertyList);

// ---- bundles ----------------------------------------------------------------
// A bundle is a directory "<Name>.<ext>/Contents" holding "Info.plist",
// "MacOS/<CFBundleExecutable>" (a shared object; "<CFBundleExecutable>.so" is
// also accepted) and "Resources/". Creating a bundle reads its Info.plist and
// registers it under its CFBundleIdentifier for the life of the process;
// creating the same directory again answers the registered bundle, retained.
// The executable is only ever a file of "Contents/MacOS" itself: its name is
// a plain file name (CFBundleIsPlainExecutableName), and the file it leads to
// (links resolved) lies inside that folder.

extern const CFStringRef kCFBundleIdentifierKey;  // "CFBundleIdentifier"
extern const CFStringRef kCFBundleExecutableKey;  // "CFBundleExecutable"
extern const CFStringRef kCFBundleVersionKey;     // "CFBundleVersion"
extern const CFStringRef kCFPlugInFactoriesKey;   // "CFPlugInFactories"
extern const CFStringRef kCFPlugInTypesKey;       // "CFPlugInTypes"

// Null when the directory has no readable Info.plist with an identifier.
CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);
// CFBundleCreate on a bundle folder the caller has checked and holds open
// (`folder`, a descriptor of it; the bundle keeps a duplicate): its
// Info.plist and executable are read and loaded through that descriptor,
// each name inside opened without following a link, never by resolving the
// path again. The URL stays the bundle's name (CFBundleCopyBundleURL, its
// resources). (Not in the platform's API: the plug-in host loads what it checked.)
CFBundleRef CFBundleCreateFromOpenFolder(CFAllocatorRef allocator, CFURLRef bundleURL, int folder);
// A registered bundle (borrowed), or null.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID);
CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);          // borrowed
CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle);  // borrowed
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
// "Contents/Resources/[subDir/]name[.type]" when that file exists, else null.
CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName,
                                 CFStringRef resourceType, CFStringRef subDirName);
// The executable when it exists inside "Contents/MacOS", else null.
CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle);
// Whether a CFBundleExecutable value names a file of "Contents/MacOS" itself:
// not empty, no "/", not "." or "..". (Not in the platform's API: the check
// that the bundle layer and those who read Info.plist files themselves share.)
Boolean CFBundleIsPlainExecutableName(const char* name);
// Loads the executable (once; it stays loaded) and looks up an exported
// symbol; null when either fails.
void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);
// Unloads the executable and forgets the bundle, so that creating a bundle
// for the same directory reads it anew (a replaced bundle loads its new
// code). Function pointers from the bundle are invalid afterwards; the bundle
// object itself stays valid for whoever still holds it.
void CFBundleUnloadExecutable(CFBundleRef bundle);
// Names of the factory functions that the Info.plist registers for a plug-in
// type (CFPlugInTypes maps type UUID -> factory UUIDs, CFPlugInFactories maps
// factory UUID -> function name). Answers an array of strings, possibly empty.
CFArrayRef CFBundleCopyFactoryFunctionNamesForType(CFBundleRef bundle, CFUUIDRef typeUUID);

}  // namespace platform::coreaudio::plugin
