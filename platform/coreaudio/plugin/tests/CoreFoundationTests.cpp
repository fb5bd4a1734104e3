// Tests of the Core Foundation subset and the plug-in interface types.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/coreaudio/plugin/AudioServerPlugIn.h"
#include "platform/coreaudio/plugin/CoreFoundation.h"

using namespace platform::coreaudio::plugin;
namespace fs = std::filesystem;

namespace {

// The caller owns the result and must release it. Bytes that are not valid UTF-8 give null, which
// the Strings test relies on.
CFStringRef str(const char* s) {
  return CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8);
}

// Copies the characters, so the result stays valid after s is released. The string must have a
// UTF-8 pointer to give, since std::string cannot be built from null.
std::string cString(CFStringRef s) { return CFStringGetCStringPtr(s, kCFStringEncodingUTF8); }

// Gives a test a directory of its own and deletes it with everything inside when the test leaves
// scope, also when an ASSERT returns early.
struct TempDir {
  TempDir() {
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X characters.
    char tmpl[] = "/tmp/cfplugin-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

}  // namespace

// Counted objects follow their retains and releases exactly, while constants ignore releases that
// no retain matches.
TEST(CoreFoundation, RetainReleaseAndImmortals) {
  CFStringRef s = str("hello");
  EXPECT_EQ(CFGetRetainCount(s), 1);
  EXPECT_EQ(CFRetain(s), s);
  EXPECT_EQ(CFGetRetainCount(s), 2);
  CFRelease(s);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRelease(s);

  CFStringRef c = CFSTR("constant");
  EXPECT_EQ(c, CFSTR("constant"));  // interned
  // Nothing retained the constant, so an ordinary string would be gone after the first release.
  // The read below shows that this one survives both.
  CFRelease(c);
  CFRelease(c);
  EXPECT_EQ(cString(CFSTR("constant")), "constant");
  CFRelease(kCFBooleanTrue);
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
}

TEST(CoreFoundation, Strings) {
  CFStringRef s = str("Veyra \xC3\xA9");  // 7 UTF-16 units, 8 UTF-8 bytes
  EXPECT_EQ(CFGetTypeID(s), CFStringGetTypeID());
  EXPECT_EQ(CFStringGetLength(s), 7);
  // Room for the 8 UTF-8 bytes and the terminator. Told that it has only 8 bytes, the conversion
  // below must fail rather than cut the text.
  char buf[9];
  EXPECT_TRUE(CFStringGetCString(s, buf, 9, kCFStringEncodingUTF8));
  EXPECT_STREQ(buf, "Veyra \xC3\xA9");
  EXPECT_FALSE(CFStringGetCString(s, buf, 8, kCFStringEncodingUTF8));
  // The buffer is large enough here; the call fails because the accented letter has no ASCII form.
  EXPECT_FALSE(CFStringGetCString(s, buf, 9, kCFStringEncodingASCII));
  EXPECT_TRUE(CFEqual(s, CFSTR("Veyra \xC3\xA9")));
  EXPECT_FALSE(CFEqual(s, CFSTR("Veyra")));
  EXPECT_EQ(CFStringCompare(CFSTR("a"), CFSTR("b"), 0), kCFCompareLessThan);
  EXPECT_EQ(str("\xC3"), nullptr);  // truncated sequence
  // The same two bytes are valid UTF-8, but each is above 127 and so is refused as ASCII.
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xC3\xA9", kCFStringEncodingASCII), nullptr);
  CFRelease(s);
}

TEST(CoreFoundation, NumbersConvertAndReportLoss) {
  std::int32_t i = -7;
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &i);
  std::int64_t i64 = 0;
  double d = 0;
  // The number was stored as 32 bits and is read back as 64, so the sign must be carried over: -7
  // stays -7.
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt64Type, &i64));
  EXPECT_EQ(i64, -7);
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberFloat64Type, &d));
  EXPECT_EQ(d, -7.0);
  EXPECT_FALSE(CFNumberIsFloatType(n));

  double x = 2.5;
  CFNumberRef f = CFNumberCreate(nullptr, kCFNumberFloat64Type, &x);
  std::int32_t out = 0;
  // The fraction of 2.5 is dropped, which leaves 2 in out, and the false result is the only sign
  // of the loss.
  EXPECT_FALSE(CFNumberGetValue(f, kCFNumberSInt32Type, &out));  // lossy, still stored
  EXPECT_EQ(out, 2);
  std::int8_t small = 0;
  std::int64_t big = 1000;
  CFNumberRef b = CFNumberCreate(nullptr, kCFNumberSInt64Type, &big);
  // 1000 does not fit in 8 signed bits, whose largest value is 127. Only the false result is
  // checked, not what small then holds.
  EXPECT_FALSE(CFNumberGetValue(b, kCFNumberSInt8Type, &small));
  double seven = -7.0;
  CFNumberRef f7 = CFNumberCreate(nullptr, kCFNumberFloat64Type, &seven);
  // Numbers compare by value across storage types, so the 32-bit integer -7 equals the double
  // -7.0.
  EXPECT_TRUE(CFEqual(n, f7));
  // The casts give the list a single element type, which the deduction for the loop needs.
  for (auto r : {static_cast<CFTypeRef>(n), static_cast<CFTypeRef>(f), static_cast<CFTypeRef>(b),
                 static_cast<CFTypeRef>(f7)})
    CFRelease(r);
}

TEST(CoreFoundation, UUIDs) {
  // Lower-case digits are accepted here, while the string made from the UUID further down is upper
  // case.
  CFUUIDRef t = CFUUIDCreateFromString(nullptr, CFSTR("443abab8-e7b3-491a-b985-beb9187030db"));
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(CFEqual(t, kAudioServerPlugInTypeUUID()));
  EXPECT_TRUE(CFUUIDGetUUIDBytes(t) == kAudioServerPlugInTypeUUIDBytes);
  CFStringRef s = CFUUIDCreateString(nullptr, t);
  EXPECT_EQ(cString(s), "443ABAB8-E7B3-491A-B985-BEB9187030DB");
  // This compares pointers: repeated calls must return the same object. The next check compares
  // contents instead.
  EXPECT_EQ(kIUnknownUUID(), kIUnknownUUID());
  EXPECT_FALSE(CFEqual(kIUnknownUUID(), kAudioServerPlugInDriverInterfaceUUID()));
  // In turn: empty, one digit short at 35 characters, an x where the first hyphen belongs, and a G
  // that is not a hexadecimal digit.
  for (const char* bad :
       {"", "443ABAB8-E7B3-491A-B985-BEB9187030D", "443ABAB8xE7B3-491A-B985-BEB9187030DB",
        "G43ABAB8-E7B3-491A-B985-BEB9187030DB"})
    EXPECT_EQ(CFUUIDCreateFromString(nullptr, CFStringMakeConstantString(bad)), nullptr) << bad;
  CFRelease(s);
  CFRelease(t);
}

TEST(CoreFoundation, ContainersRetainTheirElements) {
  CFStringRef k = str("key");
  CFStringRef v = str("value");
  const void* keys[] = {k};
  const void* values[] = {v};
  CFDictionaryRef d = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                         &kCFTypeDictionaryValueCallBacks);
  // One reference belongs to this test and one to the dictionary.
  EXPECT_EQ(CFGetRetainCount(v), 2);
  EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("key")), v);  // keys compare by value
  EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("other")), nullptr);
  CFArrayRef a = CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks);
  EXPECT_EQ(CFArrayGetCount(a), 1);
  EXPECT_EQ(CFArrayGetValueAtIndex(a, 0), v);
  // An index just past the end gives null in this implementation, so callers here can probe it
  // without a crash.
  EXPECT_EQ(CFArrayGetValueAtIndex(a, 1), nullptr);
  // The test, the dictionary and the array hold one reference each. Releasing both containers must
  // bring the count back to 1, or they leak or release too much.
  EXPECT_EQ(CFGetRetainCount(v), 3);
  CFRelease(d);
  CFRelease(a);
  EXPECT_EQ(CFGetRetainCount(v), 1);

  // Even with null callbacks, this dictionary matches keys by content: the constant set below
  // replaces the entry stored under k, although the two are separate objects.
  CFMutableDictionaryRef m = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
  CFDictionarySetValue(m, k, kCFBooleanTrue);
  CFDictionarySetValue(m, CFSTR("key"), v);  // replaces
  EXPECT_EQ(CFDictionaryGetCount(m), 1);
  EXPECT_EQ(CFDictionaryGetValue(m, k), v);
  CFDictionaryRemoveValue(m, k);
  EXPECT_EQ(CFDictionaryGetCount(m), 0);
  CFRelease(m);
  CFRelease(k);
  CFRelease(v);
}

TEST(CoreFoundation, PropertyListRoundTrip) {
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
  std::int32_t i = 42;
  double r = 0.25;
  CFNumberRef ni = CFNumberCreate(nullptr, kCFNumberSInt32Type, &i);
  CFNumberRef nr = CFNumberCreate(nullptr, kCFNumberFloat64Type, &r);
  // The zero and the values above 127 check that data survives as raw bytes, not as text that
  // stops at the first zero.
  std::uint8_t bytes[] = {0, 1, 2, 250, 251};
  CFDataRef data = CFDataCreate(nullptr, bytes, 5);
  CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, nullptr);
  // These characters are XML markup, so they come back unchanged only if they are escaped on
  // writing and restored on reading.
  CFArrayAppendValue(a, CFSTR("x & <y>"));
  CFArrayAppendValue(a, kCFBooleanFalse);
  CFDictionarySetValue(d, CFSTR("int"), ni);
  CFDictionarySetValue(d, CFSTR("real"), nr);
  CFDictionarySetValue(d, CFSTR("data"), data);
  CFDictionarySetValue(d, CFSTR("array"), a);
  CFDictionarySetValue(d, CFSTR("yes"), kCFBooleanTrue);
  CFDataRef xml = CFPropertyListCreateXMLData(nullptr, d);
  ASSERT_NE(xml, nullptr);
  CFPropertyListRef back = CFPropertyListCreateFromXMLData(nullptr, xml);
  ASSERT_NE(back, nullptr);
  // Compares the whole tree by content, so a value that changed type or precision on the way would
  // show up here.
  EXPECT_TRUE(CFEqual(back, d));
  // Pointer comparison: a boolean that was read back must be the shared constant, not a new object
  // equal to it.
  EXPECT_EQ(CFDictionaryGetValue(static_cast<CFDictionaryRef>(back), CFSTR("yes")), kCFBooleanTrue);

  // A URL cannot be written; malformed XML cannot be read.
  CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, CFSTR("/tmp"), kCFURLPOSIXPathStyle, true);
  EXPECT_EQ(CFPropertyListCreateXMLData(nullptr, url), nullptr);
  // The key has no value after it, which makes the dictionary malformed although the tags balance.
  const char* bad = "<plist><dict><key>a</key></dict></plist>";
  // The text is exactly 40 bytes long, so its terminator is left out of the data. Change the count
  // whenever the text changes.
  CFDataRef badData = CFDataCreate(nullptr, reinterpret_cast<const std::uint8_t*>(bad), 40);
  EXPECT_EQ(CFPropertyListCreateFromXMLData(nullptr, badData), nullptr);
  for (CFTypeRef o :
       {static_cast<CFTypeRef>(d), static_cast<CFTypeRef>(ni), static_cast<CFTypeRef>(nr),
        static_cast<CFTypeRef>(data), static_cast<CFTypeRef>(a), static_cast<CFTypeRef>(xml), back,
        static_cast<CFTypeRef>(url), static_cast<CFTypeRef>(badData)})
    CFRelease(o);
}

TEST(CoreFoundation, BundleRegistersLooksUpResourcesAndFactories) {
  TempDir dir;
  fs::path bundle = dir.path / "Thing.driver";
  fs::create_directories(bundle / "Contents/Resources");
  fs::create_directories(bundle / "Contents/MacOS");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // bundle is opened.
  std::ofstream(bundle / "Contents/Resources/Icon.icns") << "icon";
  // Two factories are declared, but only the first is listed under the plug-in type. The
  // executable is named here and never created, which the null checks below depend on.
  std::ofstream(bundle / "Contents/Info.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>test.bundle.thing</string>
  <key>CFBundleExecutable</key><string>Thing</string>
  <key>CFPlugInFactories</key><dict>
    <key>11111111-2222-3333-4444-555555555555</key><string>Thing_Create</string>
    <key>66666666-2222-3333-4444-555555555555</key><string>Other_Create</string>
  </dict>
  <key>CFPlugInTypes</key><dict>
    <key>443ABAB8-E7B3-491A-B985-BEB9187030DB</key><array><string>11111111-2222-3333-4444-555555555555</string></array>
  </dict>
</dict></plist>)";
  CFStringRef path = str(bundle.c_str());
  CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, true);
  CFBundleRef b = CFBundleCreate(nullptr, url);
  ASSERT_NE(b, nullptr);
  // Opening the same path again returns the bundle already registered instead of a second object.
  EXPECT_EQ(CFBundleCreate(nullptr, url), b);
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("test.bundle.thing")), b);
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("test.bundle.none")), nullptr);

  CFURLRef icon = CFBundleCopyResourceURL(b, CFSTR("Icon.icns"), nullptr, nullptr);
  ASSERT_NE(icon, nullptr);
  CFStringRef iconPath = CFURLCopyFileSystemPath(icon, kCFURLPOSIXPathStyle);
  EXPECT_EQ(cString(iconPath), (bundle / "Contents/Resources/Icon.icns").string());
  // The name and the type may be given apart: Icon with icns must lead to the same file as
  // Icon.icns without a type.
  CFURLRef iconByType = CFBundleCopyResourceURL(b, CFSTR("Icon"), CFSTR("icns"), nullptr);
  EXPECT_TRUE(CFEqual(icon, iconByType));
  EXPECT_EQ(CFBundleCopyResourceURL(b, CFSTR("Missing.icns"), nullptr, nullptr), nullptr);
  // Contents/MacOS is empty, so there is no executable to return and no code in which the function
  // below could be found.
  EXPECT_EQ(CFBundleCopyExecutableURL(b), nullptr);
  EXPECT_EQ(CFBundleGetFunctionPointerForName(b, CFSTR("Thing_Create")), nullptr);

  // The lookup takes two steps: the type leads to a list of factory UUIDs, and each of those leads
  // to a function name. Other_Create belongs to no type, so one name is expected.
  CFArrayRef names = CFBundleCopyFactoryFunctionNamesForType(b, kAudioServerPlugInTypeUUID());
  ASSERT_EQ(CFArrayGetCount(names), 1);
  EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(names, 0), CFSTR("Thing_Create")));
  // A type the bundle does not offer gives an empty array rather than null, so the result still
  // has to be released.
  CFArrayRef none = CFBundleCopyFactoryFunctionNamesForType(b, kIUnknownUUID());
  EXPECT_EQ(CFArrayGetCount(none), 0);

  CFURLRef missing = CFURLCreateWithFileSystemPath(nullptr, CFSTR("/nonexistent/X.driver"),
                                                   kCFURLPOSIXPathStyle, true);
  EXPECT_EQ(CFBundleCreate(nullptr, missing), nullptr);
  for (CFTypeRef o : {static_cast<CFTypeRef>(path), static_cast<CFTypeRef>(url),
                      static_cast<CFTypeRef>(icon), static_cast<CFTypeRef>(iconPath),
                      static_cast<CFTypeRef>(iconByType), static_cast<CFTypeRef>(names),
                      static_cast<CFTypeRef>(none), static_cast<CFTypeRef>(missing)})
    CFRelease(o);
}

// An Info.plist is outside input to whoever reads it (the root installer,
// every user's host and application): at most 256 KiB, and arrays and
// dictionaries nested at most 64 deep, or it is refused like malformed input,
// from bytes and from a file alike, and never by running out of stack.
TEST(CoreFoundation, PropertyListsHaveASizeAndNestingLimit) {
  constexpr int kDepthLimit = 64;
  constexpr std::size_t kSizeLimit = 256 * 1024;
  // Writes all opening tags and then all closing ones, so the depth equals levels: 2 gives open,
  // open, close, close.
  const auto nested = [](int levels, const char* open, const char* close) {
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < levels; ++i) text += open;
    for (int i = 0; i < levels; ++i) text += close;
    return text + "</plist>";
  };
  // `levels` dictionaries, each the value of the one around it, around an empty array.
  const auto dictionaries = [](int levels) {
    std::string text = "<plist>";
    for (int i = 0; i < levels; ++i) text += "<dict><key>k</key>";
    // The innermost array counts as a level too. With 63 dictionaries the depth is 64 and the text
    // parses; with 64 it is 65 and the text is refused.
    text += "<array/>";
    for (int i = 0; i < levels; ++i) text += "</dict>";
    return text + "</plist>";
  };
  // A dictionary whose only value is padded with spaces to `size` bytes in all.
  const auto ofSize = [](std::size_t size) {
    const std::string head = "<plist><dict><key>k</key><string>";
    const std::string tail = "</string></dict></plist>";
    // The fixed parts take 33 and 24 bytes, so 262144 bytes in all need 262087 spaces. A size
    // below 57 would wrap around in the unsigned subtraction.
    return head + std::string(size - head.size() - tail.size(), ' ') + tail;
  };
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // Each limit is tried at its last accepted value and one step beyond. The 69,000-level text
  // breaks both limits, since at 15 bytes a level its tags alone take 1,035,000 bytes.
  const std::vector<Case> cases = {
      {"arrays at the limit", nested(kDepthLimit, "<array>", "</array>"), true},
      {"arrays one past it", nested(kDepthLimit + 1, "<array>", "</array>"), false},
      {"dictionaries and an array at the limit", dictionaries(kDepthLimit - 1), true},
      {"dictionaries and an array one past it", dictionaries(kDepthLimit), false},
      {"69,000 levels in 1 MB", nested(69000, "<array>", "</array>"), false},
      {"exactly 256 KiB", ofSize(kSizeLimit), true},
      {"one byte over 256 KiB", ofSize(kSizeLimit + 1), false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const std::uint8_t*>(c.text.data()),
                                  static_cast<CFIndex>(c.text.size()));
    // The same text goes through both entry points, so a limit enforced in only one of them fails
    // the test.
    CFPropertyListRef fromBytes = CFPropertyListCreateFromXMLData(nullptr, data);
    EXPECT_EQ(fromBytes != nullptr, c.parses);
    const fs::path file = dir.path / "Info.plist";
    // The file is reused for each case; truncating it keeps the end of a longer earlier text from
    // spoiling a shorter one.
    std::ofstream(file, std::ios::trunc | std::ios::binary) << c.text;
    CFPropertyListRef fromFile = CFPropertyListCreateFromFile(file.c_str());
    EXPECT_EQ(fromFile != nullptr, c.parses);
    for (CFTypeRef o : {static_cast<CFTypeRef>(data), fromBytes, fromFile})
      if (o != nullptr) CFRelease(o);
  }
  // A FIFO named as the file is refused at once, never waited on for a writer.
  const fs::path fifo = dir.path / "fifo.plist";
  // An ordinary blocking open for reading would hang here, because nothing ever opens the other
  // end of the FIFO.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(CFPropertyListCreateFromFile(fifo.c_str()), nullptr);
}

// A bundle's executable is a file of its own Contents/MacOS: a name that
// leads anywhere else finds no executable, even where a file waits there.
TEST(CoreFoundation, ABundlesExecutableIsAPlainFileOfContentsMacOS) {
  TempDir dir;
  const fs::path outside = dir.path / "outside.so";
  std::ofstream(outside) << "code";
  struct Case {
    const char* executable;
    const char* planted;  // where the file is, under Contents/MacOS (a name joined to it)
    bool link;            // the planted file is a link to a file outside the bundle
    bool found;
  };
  // The first two rows show that the name is tried as written and with .so added. The last row
  // repeats the second with a link in place of the file, so the link alone explains the different
  // result.
  const std::vector<Case> cases = {
      {"Thing", "Thing", false, true},
      {"Thing", "Thing.so", false, true},
      {"../Thing", "../Thing", false, false},
      {"../../../outside", "../../../outside", false, false},
      {"a/b", "a/b", false, false},
      {"/abs", "abs", false, false},
      {"..", "..", false, false},
      {"", "", false, false},
      {"Thing", "Thing.so", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.executable) + " at " + c.planted);
    // A known path would return the bundle registered earlier, so each case gets a directory and
    // an identifier of its own.
    const fs::path bundle = dir.path / ("Case" + std::to_string(++n) + ".driver");
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>test.exec." << n
        << "</string><key>CFBundleExecutable</key><string>" << c.executable
        << "</string></dict></plist>";
    // Resolves the dots in the text of the path: ../Thing lands in Contents and ../../../outside
    // lands beside the bundle. A file really exists at those places, so a lookup that followed the
    // name would find it.
    const fs::path planted = (bundle / "Contents/MacOS" / c.planted).lexically_normal();
    // Only a name with a slash can need another directory, as a/b needs Contents/MacOS/a.
    if (std::string(c.planted).find('/') != std::string::npos)
      fs::create_directories(planted.parent_path());
    if (c.link)
      fs::create_symlink(outside, planted);
    else if (!fs::exists(planted))
      std::ofstream(planted) << "code";
    CFStringRef path = str(bundle.c_str());
    CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, true);
    CFBundleRef b = CFBundleCreate(nullptr, url);
    // A bad executable name does not stop the bundle from opening; only the executable lookup
    // turns it down.
    ASSERT_NE(b, nullptr);
    CFURLRef executable = CFBundleCopyExecutableURL(b);
    EXPECT_EQ(executable != nullptr, c.found);
    for (CFTypeRef o : {static_cast<CFTypeRef>(path), static_cast<CFTypeRef>(url),
                        static_cast<CFTypeRef>(executable)})
      if (o != nullptr) CFRelease(o);
  }
}

TEST(AudioServerPlugInTypes, FourCharacterCodesAndSizes) {
  // The first character fills the highest byte: 0x21 for the exclamation mark, then 0x6F, 0x62 and
  // 0x6A.
  EXPECT_EQ(fourCC("!obj"), 0x216F626Au);
  EXPECT_EQ(kAudioHardwareBadObjectError, 0x216F626A);
  EXPECT_EQ(kAudioHardwareIllegalOperationError, 0x6E6F7065);
  EXPECT_EQ(kAudioObjectPropertyScopeGlobal, 0x676C6F62u);
  // The value is above the largest signed 32-bit number, hence the cast from an unsigned literal.
  EXPECT_EQ(kE_NOINTERFACE, static_cast<HRESULT>(0x80000004u));
  // Plug-ins call through this table by position, so its layout must not change. With 8-byte
  // pointers it is 184 bytes; an added or lost entry fails this check, but two swapped entries
  // would not.
  EXPECT_EQ(sizeof(AudioServerPlugInDriverInterface),
            23 * sizeof(void*));  // reserved + 22 operations
}
