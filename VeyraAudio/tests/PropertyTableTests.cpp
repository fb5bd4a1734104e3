// The property answers of every object, as one table, and the common rules of
// the property operations.

#include <array>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "VeyraAudio/tests/DriverFixture.h"

using namespace veyra::driver::testing;

namespace {

// Checks what the driver answers to property queries. The expected answers are built as rows, each
// pairing an object, selector and scope with the bytes or Core Foundation value that must come
// back. The first test walks the rows, asks whether the property exists and can be set, reads its
// size and data, then repeats the read with a buffer one byte short. It sets nothing, so the rows
// describe the driver's state straight after set-up. The other two tests cover what a row cannot
// express: error statuses for bad arguments, qualifier checks, and reads that convert a value in
// the caller's buffer.
constexpr AudioObjectPropertyScope kInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;

// The order matters as much as the values: the rate and format lists built from this array are
// compared byte for byte, so the driver must report its rates in this same ascending order.
const double kRates[] = {8000,   16000,  24000,  44100,  48000,  88200, 96000,
                         176400, 192000, 352800, 384000, 705600, 768000};

// The kind decides which fields count. Raw answers are compared as bytes, real32 within a
// tolerance, and the other three arrive as a reference to a Core Foundation object whose type and
// content are checked.
struct Expect {
  enum class Kind { raw, text, number, url, real32 } kind = Kind::raw;
  std::vector<std::uint8_t> bytes;  // raw
  UInt32 itemSize = 0;              // raw lists: size of one item; 0 for fixed-size answers
  std::string text;                 // text, url (path suffix)
  double number = 0;                // number, real32
  // Text, number and url answers are one 8-byte reference however long the content is, so even
  // text("") expects 8 bytes, not 0.
  UInt32 size() const {
    return kind == Kind::raw ? static_cast<UInt32>(bytes.size()) : kind == Kind::real32 ? 4 : 8;
  }
};

// Copies the object's memory as it stands, padding included, so T must be trivially copyable and
// have all its bytes set. It leaves itemSize at 0, which marks the answer as one that must not be
// cut short.
template <typename T>
Expect value(const T& v) {
  Expect e;
  auto p = reinterpret_cast<const std::uint8_t*>(&v);
  e.bytes.assign(p, p + sizeof(T));
  return e;
}
// Keeps the item size beside the bytes so that the short-buffer check expects truncation instead
// of an error. An empty vector gives zero bytes but still counts as a list: the read must succeed
// and report size 0.
template <typename T>
Expect listOf(const std::vector<T>& items) {
  Expect e;
  auto p = reinterpret_cast<const std::uint8_t*>(items.data());
  e.bytes.assign(p, p + items.size() * sizeof(T));
  e.itemSize = sizeof(T);
  return e;
}
Expect u32(UInt32 v) { return value(v); }
// The array reference accepts exactly four characters and the terminator, so a code of another
// length does not compile.
Expect code(const char (&c)[5]) { return u32(fourCC(c)); }
// ids({3}) and u32(3) hold the same four bytes but differ in itemSize: with a 3-byte buffer the
// first must succeed with nothing written, the second must be refused.
Expect ids(std::vector<UInt32> v) { return listOf(v); }
Expect text(const char* t) { return {Expect::Kind::text, {}, 0, t, 0}; }
Expect number(int n) { return {Expect::Kind::number, {}, 0, {}, static_cast<double>(n)}; }
// Only the end of the path is given, because the directory in front of it depends on where the
// bundle was built.
Expect url(const char* suffix) { return {Expect::Kind::url, {}, 0, suffix, 0}; }
Expect real32(double v) { return {Expect::Kind::real32, {}, 0, {}, v}; }

// The fields has and expect are checked independently. Device 3's 'dflt' in global scope, for
// example, must be denied by HasProperty and still read as 1.
struct Row {
  AudioObjectID object;
  const char* selector;
  AudioObjectPropertyScope scope;
  bool has;
  std::optional<bool> settable;  // nullopt: IsPropertySettable answers 'who?'
  Expect expect;
  UInt32 qualifierSize = 0;
  // The row does not own this memory. It must outlive the table, so the rows point at constants of
  // namespace scope and not at locals of the function that builds them.
  const void* qualifier = nullptr;
};

std::string describe(const Row& r) {
  return "object " + std::to_string(r.object) + " '" + r.selector + "' scope " +
         std::to_string(r.scope);
}

// A UID qualifier is the address of the variable holding the string reference, not the reference
// itself. That is why the rows pass &kMainUID with a size of 8.
const CFStringRef kMainUID = CFSTR("VeyraAudio_UID");
const CFStringRef kCompanionUID = CFSTR("VeyraAudio_Companion_UID");
const CFStringRef kOtherUID = CFSTR("SomethingElse_UID");
const UInt32 kItem0 = 0, kItem1 = 1;

// Object ids repeat across rows: 1 owns 2, 3 and 12, device 3 owns 4 to 11, and device 12 owns 13
// to 15. Adding or renumbering an object therefore means changing its owner's 'ownd' rows, any
// stream or control lists that name it, and the 'stdv' row of the object itself.
std::vector<Row> propertyTable() {
  std::vector<AudioValueRange> rateRanges;
  std::vector<AudioStreamRangedDescription> rangedFormats;
  for (double r : kRates) {
    // Equal minimum and maximum make each entry a single rate instead of a span.
    rateRanges.push_back({r, r});
    rangedFormats.push_back({format(r), {r, r}});
  }
  // AudioChannelLayout declares room for only one channel description, so the second is laid
  // directly behind it to form one block: 12 bytes of header and two descriptions of 20 give 52.
  // The empty braces zero the fields not set below, which the byte comparison also covers.
  struct {
    AudioChannelLayout header;
    AudioChannelDescription second;
  } layout{};
  // Must agree with the number of descriptions laid out above, since it tells a reader of the
  // layout how far the trailing array goes.
  layout.header.mNumberChannelDescriptions = 2;
  layout.header.mChannelDescriptions[0].mChannelLabel = 1;
  layout.second.mChannelLabel = 2;
  // Expected from device 3 only. The 'cust' row of device 12 expects an empty list and a false
  // HasProperty.
  std::vector<AudioServerPlugInCustomPropertyInfo> custom{{fourCC("toci"), fourCC("plst"), 0},
                                                          {fourCC("tocc"), fourCC("plst"), 0}};

  // Rows with the same object, selector and scope may appear more than once if their qualifiers
  // differ, as with 'uidd', where the UID passed in selects device 3, device 12 or 0 for no match.
  std::vector<Row> rows = {
      // plug-in
      {1, "bcls", kGlobal, true, false, code("aobj")},
      {1, "clas", kGlobal, true, false, code("aplg")},
      {1, "stdv", kGlobal, true, false, u32(0)},
      {1, "lmak", kGlobal, true, false, text("Apple Inc.")},
      {1, "ownd", kGlobal, true, false, ids({2, 3, 12})},
      {1, "box#", kGlobal, true, false, ids({2})},
      {1, "dev#", kGlobal, true, false, ids({3, 12})},
      {1, "uidb", kGlobal, true, false, u32(2), 8, &kMainUID},
      {1, "uidb", kGlobal, true, false, u32(0), 8, &kCompanionUID},
      {1, "uidd", kGlobal, true, false, u32(3), 8, &kMainUID},
      {1, "uidd", kGlobal, true, false, u32(12), 8, &kCompanionUID},
      {1, "uidd", kGlobal, true, false, u32(0), 8, &kOtherUID},
      {1, "rsrc", kGlobal, true, false, text("")},
      // box
      {2, "bcls", kGlobal, true, false, code("aobj")},
      {2, "clas", kGlobal, true, false, code("abox")},
      {2, "stdv", kGlobal, true, false, u32(1)},
      {2, "lnam", kGlobal, true, true, text("VeyraAudio Box")},
      {2, "lmod", kGlobal, true, false, text("VeyraAudio")},
      {2, "lmak", kGlobal, true, false, text("Corvane Audio Inc.")},
      {2, "snum", kGlobal, true, false, text("dd658747-4b9a-4de8-a001-c6a2ef1bb235")},
      {2, "fwvn", kGlobal, true, false, text("0.5.1")},
      {2, "iden", kGlobal, true, true, u32(0)},
      {2, "ownd", kGlobal, true, false, ids({})},
      {2, "buid", kGlobal, true, false, text("VeyraAudio_UID")},
      {2, "tran", kGlobal, true, false, code("virt")},
      {2, "bhau", kGlobal, true, false, u32(1)},
      {2, "bhvi", kGlobal, true, false, u32(0)},
      {2, "bhmi", kGlobal, true, false, u32(0)},
      {2, "bpro", kGlobal, true, false, u32(0)},
      {2, "bxon", kGlobal, true, true, u32(1)},
      {2, "bxof", kGlobal, true, false, u32(0)},
      {2, "bdv#", kGlobal, true, false, ids({3})},
      // main device
      {3, "bcls", kGlobal, true, false, code("aobj")},
      {3, "clas", kGlobal, true, false, code("adev")},
      {3, "stdv", kGlobal, true, false, u32(1)},
      {3, "lnam", kGlobal, true, false, text("Veyra Audio")},
      {3, "lmak", kGlobal, true, false, text("Orest Marovel")},
      {3, "uid ", kGlobal, true, false, text("VeyraAudio_UID")},
      {3, "muid", kGlobal, true, false, text("VeyraAudio_ModelUID")},
      {3, "tran", kGlobal, true, false, code("virt")},
      {3, "akin", kGlobal, true, false, ids({3})},
      {3, "clkd", kGlobal, true, false, u32(0)},
      {3, "livn", kGlobal, true, false, u32(1)},
      {3, "goin", kGlobal, true, false, u32(0)},
      {3, "dflt", kInput, true, false, u32(1)},
      {3, "dflt", kGlobal, false, false, u32(1)},
      {3, "sflt", kOutput, true, false, u32(1)},
      {3, "ltnc", kInput, true, false, u32(0)},
      {3, "saft", kOutput, true, false, u32(0)},
      {3, "saft", kGlobal, false, false, u32(0)},
      {3, "ring", kGlobal, true, false, u32(480)},
      {3, "fsiz", kGlobal, true, false, u32(480)},
      {3, "fsz#", kGlobal, true, false, value(AudioValueRange{480, 480})},
      {3, "nsrt", kGlobal, true, true, value(48000.0)},
      {3, "nsr#", kGlobal, true, false, listOf(rateRanges)},
      {3, "stm#", kGlobal, true, false, ids({4, 7})},
      {3, "stm#", kInput, true, false, ids({4})},
      {3, "stm#", kOutput, true, false, ids({7})},
      {3, "ctrl", kGlobal, true, false, ids({5, 6, 8, 9, 11})},  // pitch control hidden
      {3, "ctrl", kInput, true, false, ids({5, 6})},
      {3, "ctrl", kOutput, true, false, ids({8, 9})},
      {3, "ownd", kGlobal, true, false, ids({4, 5, 6, 7, 8, 9, 10, 11})},
      {3, "ownd", kInput, true, false, ids({4, 5, 6})},
      {3, "ownd", kOutput, true, false, ids({7, 8, 9, 10})},
      {3, "icon", kGlobal, true, false,
       url("VeyraAudio.driver/Contents/Resources/VeyraAudio.icns")},
      {3, "hidn", kGlobal, true, false, u32(0)},
      // A fixed pair, not a list: a buffer of one channel answers '!siz'.
      {3, "dch2", kOutput, true, false, value(std::array<UInt32, 2>{1, 2})},
      {3, "dch2", kGlobal, false, false, value(std::array<UInt32, 2>{1, 2})},
      {3, "srnd", kOutput, true, false, value(layout)},
      {3, "cust", kGlobal, true, false, listOf(custom)},
      {3, "toci", kGlobal, true, std::nullopt, number(0)},
      {3, "tocc", kGlobal, true, std::nullopt, number(0)},
      // companion device
      {12, "clas", kGlobal, true, false, code("adev")},
      {12, "stdv", kGlobal, true, false, u32(1)},
      {12, "lnam", kGlobal, true, false, text("Veyra Audio (Companion)")},
      {12, "lmak", kGlobal, true, false, text("Orest Marovel")},
      {12, "uid ", kGlobal, true, false, text("VeyraAudio_Companion_UID")},
      {12, "muid", kGlobal, true, false, text("VeyraAudio_Companion_ModelUID")},
      {12, "akin", kGlobal, true, false, ids({12})},
      {12, "goin", kGlobal, true, false, u32(0)},
      {12, "dflt", kInput, true, false, u32(0)},
      {12, "sflt", kInput, true, false, u32(0)},
      {12, "nsrt", kGlobal, true, true, value(48000.0)},
      {12, "stm#", kGlobal, true, false, ids({13, 14})},
      {12, "stm#", kInput, true, false, ids({13})},
      {12, "stm#", kOutput, true, false, ids({14})},
      {12, "ctrl", kGlobal, true, false, ids({15})},
      {12, "ctrl", kInput, true, false, ids({})},
      {12, "ownd", kGlobal, true, false, ids({13, 14, 15})},
      {12, "ownd", kOutput, true, false, ids({14})},
      {12, "hidn", kGlobal, true, false, u32(1)},
      {12, "cust", kGlobal, false, false, ids({})},
      {12, "toci", kGlobal, false, std::nullopt, number(0)},
      {12, "tocc", kGlobal, false, std::nullopt, number(0)},
      // pitch control
      {10, "bcls", kGlobal, true, false, code("span")},
      {10, "clas", kGlobal, true, false, code("span")},
      {10, "stdv", kGlobal, true, false, u32(3)},
      {10, "cscp", kGlobal, true, false, code("outp")},
      {10, "celm", kGlobal, true, false, u32(0)},
      {10, "ownd", kGlobal, true, false, ids({})},
      {10, "spcv", kGlobal, true, true, real32(0.5)},
  };
  // streams
  for (AudioObjectID s : {4u, 7u, 13u, 14u}) {
    // Streams 4 and 13 are the input sides of devices 3 and 12. The flag picks the expected
    // direction and terminal type; the rest of the rows are the same for both directions.
    bool input = s == 4 || s == 13;
    // The comparison with 12 finds the owner: streams 4 and 7 lie below it and belong to device 3,
    // while 13 and 14 belong to device 12.
    std::vector<Row> streamRows = {
        {s, "bcls", kGlobal, true, false, code("aobj")},
        {s, "clas", kGlobal, true, false, code("astr")},
        {s, "stdv", kGlobal, true, false, u32(s < 12 ? 3 : 12)},
        {s, "sact", kGlobal, true, true, u32(1)},
        {s, "sdir", kGlobal, true, false, u32(input ? 1 : 0)},
        {s, "term", kGlobal, true, false, input ? code("micr") : code("spkr")},
        {s, "schn", kGlobal, true, false, u32(1)},
        {s, "ltnc", kGlobal, true, false, u32(0)},
        {s, "sfmt", kGlobal, true, true, value(format(48000))},
        {s, "pft ", kGlobal, true, true, value(format(48000))},
        {s, "sfma", kGlobal, true, false, listOf(rangedFormats)},
        {s, "pfta", kGlobal, true, false, listOf(rangedFormats)},
        {s, "ownd", kGlobal, true, false, ids({})},
    };
    rows.insert(rows.end(), streamRows.begin(), streamRows.end());
  }
  // level and mute controls
  for (AudioObjectID c : {5u, 8u}) {
    // Control 5 is on the input side and 8 on the output side. The conversions 'lcds' and 'lcsd'
    // have no rows here because their answer depends on what the buffer holds on entry; the last
    // test covers them.
    std::vector<Row> levelRows = {
        {c, "bcls", kGlobal, true, false, code("lvel")},
        {c, "clas", kGlobal, true, false, code("vlme")},
        {c, "stdv", kGlobal, true, false, u32(3)},
        {c, "cscp", kGlobal, true, false, c == 5 ? code("inpt") : code("outp")},
        {c, "celm", kGlobal, true, false, u32(0)},
        {c, "ownd", kGlobal, true, false, ids({})},
        {c, "lcsv", kGlobal, true, false, real32(1.0)},
        {c, "lcdv", kGlobal, true, false, real32(0.0)},
        {c, "lcdr", kGlobal, true, false, value(AudioValueRange{-64, 0})},
    };
    rows.insert(rows.end(), levelRows.begin(), levelRows.end());
  }
  for (AudioObjectID c : {6u, 9u}) {
    // Both mute controls start at 0 and differ only in the scope they report.
    std::vector<Row> muteRows = {
        {c, "bcls", kGlobal, true, false, code("togl")},
        {c, "clas", kGlobal, true, false, code("mute")},
        {c, "stdv", kGlobal, true, false, u32(3)},
        {c, "cscp", kGlobal, true, false, c == 6 ? code("inpt") : code("outp")},
        {c, "celm", kGlobal, true, false, u32(0)},
        {c, "ownd", kGlobal, true, false, ids({})},
        {c, "bcvl", kGlobal, true, false, u32(0)},
    };
    rows.insert(rows.end(), muteRows.begin(), muteRows.end());
  }
  // clock sources
  for (AudioObjectID c : {11u, 15u}) {
    // The current item, 0, has to be one of the ids listed by 'scai'. Item names are read with a
    // 4-byte item id as qualifier, hence two 'scin' rows for each clock source.
    std::vector<Row> clockRows = {
        {c, "bcls", kGlobal, true, false, code("slct")},
        {c, "clas", kGlobal, true, false, code("clck")},
        {c, "stdv", kGlobal, true, false, u32(c == 11 ? 3 : 12)},
        {c, "cscp", kGlobal, true, false, code("glob")},
        {c, "celm", kGlobal, true, false, u32(0)},
        {c, "ownd", kGlobal, true, false, ids({})},
        {c, "scai", kGlobal, true, false, ids({0, 1})},
        {c, "scci", kGlobal, true, true, u32(0)},
        {c, "scin", kGlobal, true, false, text("Internal Fixed"), 4, &kItem0},
        {c, "scin", kGlobal, true, false, text("Internal Adjustable"), 4, &kItem1},
    };
    rows.insert(rows.end(), clockRows.begin(), clockRows.end());
  }
  return rows;
}

// A failed ASSERT here leaves only this function, so the calling test carries on with its
// short-buffer read and the next row. The size passed in is the one the driver reported, and each
// case checks it before touching the data.
void checkAnswer(const Row& r, const Expect& e, const std::vector<std::uint8_t>& data,
                 UInt32 size) {
  switch (e.kind) {
    case Expect::Kind::raw:
      ASSERT_EQ(size, e.bytes.size());
      // The size was asserted first, so this range cannot run past the buffer, which is 64 bytes
      // longer than the expected answer. Only the reported bytes are compared.
      EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + size), e.bytes);
      break;
    case Expect::Kind::real32: {
      ASSERT_EQ(size, 4u);
      float f;
      // Copied out because a byte vector may not be read through a pointer to another type.
      std::memcpy(&f, data.data(), 4);
      EXPECT_NEAR(f, e.number, 1e-6);
      break;
    }
    default: {
      ASSERT_EQ(size, 8u);
      CFTypeRef ref;
      // The eight bytes are the reference itself, not the content of the object.
      std::memcpy(&ref, data.data(), sizeof ref);
      ASSERT_NE(ref, nullptr);
      if (e.kind == Expect::Kind::text) {
        ASSERT_EQ(CFGetTypeID(ref), CFStringGetTypeID());
        EXPECT_EQ(std::string(
                      CFStringGetCStringPtr(static_cast<CFStringRef>(ref), kCFStringEncodingUTF8)),
                  e.text);
      } else if (e.kind == Expect::Kind::number) {
        ASSERT_EQ(CFGetTypeID(ref), CFNumberGetTypeID());
        // Starts at a value no row expects, so a conversion that fails cannot pass for the
        // expected 0.
        std::int32_t n = -1;
        EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(ref), kCFNumberSInt32Type, &n));
        EXPECT_EQ(n, static_cast<std::int32_t>(e.number));
      } else {
        ASSERT_EQ(CFGetTypeID(ref), CFURLGetTypeID());
        // A Copy function hands over ownership, so this path is released separately from the
        // answer.
        CFStringRef path =
            CFURLCopyFileSystemPath(static_cast<CFURLRef>(ref), kCFURLPOSIXPathStyle);
        std::string p = CFStringGetCStringPtr(path, kCFStringEncodingUTF8);
        EXPECT_TRUE(p.ends_with(e.text)) << p;
        // A matching name is not enough: the icon has to exist on disk, so the bundle must be
        // fully built before the test runs.
        EXPECT_TRUE(fs::exists(p));
        CFRelease(path);
      }
      CFRelease(ref);  // the caller owns the answer
    }
  }
  (void)r;
}

class PropertyTable : public DriverTest {
 protected:
  // The base set-up runs first. A fatal failure in here makes GoogleTest skip the test body, so no
  // row is checked without the bundle.
  void SetUp() override {
    DriverTest::SetUp();
    // The audio server has loaded the bundle: its resources can be found by identifier.
    CFStringRef path =
        CFStringCreateWithCString(nullptr, driverBundlePath().c_str(), kCFStringEncodingUTF8);
    CFURLRef u = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, true);
    // The bundle reference is kept and not released, so the bundle stays loaded for lookups by
    // identifier while the tests run.
    ASSERT_NE(CFBundleCreate(nullptr, u), nullptr);
    CFRelease(u);
    CFRelease(path);
  }
};

}  // namespace

// The trace names the row in each failure message. Most checks are EXPECTs, so one wrong property
// does not hide the others.
TEST_F(PropertyTable, EveryObjectAnswersItsTable) {
  auto& ops = driver.ops();
  for (const Row& r : propertyTable()) {
    SCOPED_TRACE(describe(r));
    AudioObjectPropertyAddress a = address(code4(r.selector), r.scope);
    EXPECT_EQ(ops.HasProperty(driver.ref, r.object, 0, &a), r.has);

    // Starts as the opposite of the expected answer, so an operation that returns 0 without
    // writing the flag fails. For a row expecting false it starts as true.
    Boolean settable = !r.settable.value_or(false);
    OSStatus settableStatus = ops.IsPropertySettable(driver.ref, r.object, 0, &a, &settable);
    if (r.settable) {
      EXPECT_EQ(settableStatus, 0);
      EXPECT_EQ(settable, *r.settable);
    } else {
      EXPECT_EQ(settableStatus, kAudioHardwareUnknownPropertyError);
    }

    // From here on the row's has value plays no part: size and data must be answered even where
    // HasProperty said no.
    const Expect& e = r.expect;
    UInt32 size = 0;
    EXPECT_EQ(
        ops.GetPropertyDataSize(driver.ref, r.object, 0, &a, r.qualifierSize, r.qualifier, &size),
        0);
    EXPECT_EQ(size, e.size());

    // The spare 64 bytes show that the driver reports the length of its answer and not of the
    // buffer: a u32 row offers 68 bytes and must get 4 back. The 0xEE filling exposes bytes that
    // were counted but not written.
    std::vector<std::uint8_t> data(e.size() + 64, 0xEE);
    // A size no row expects, so a read that leaves it untouched is noticed.
    UInt32 written = 0xFFFF;
    // Fatal, unlike the checks above: without an answer there is nothing to compare, and the whole
    // test ends at this row.
    ASSERT_EQ(ops.GetPropertyData(driver.ref, r.object, 0, &a, r.qualifierSize, r.qualifier,
                                  static_cast<UInt32>(data.size()), &written, data.data()),
              0);
    checkAnswer(r, e, data, written);

    // One byte short: fixed answers refuse, lists are cut to whole items.
    if (e.size() == 0) continue;
    written = 0xFFFF;
    // Empty answers have already been skipped, because 0 - 1 would wrap to the largest UInt32 and
    // offer a huge buffer instead of a short one.
    OSStatus shortStatus = ops.GetPropertyData(driver.ref, r.object, 0, &a, r.qualifierSize,
                                               r.qualifier, e.size() - 1, &written, data.data());
    if (e.itemSize == 0) {
      EXPECT_EQ(shortStatus, kAudioHardwareBadPropertySizeError);
    } else {
      EXPECT_EQ(shortStatus, 0);
      // Integer division drops the partial item. Streams 4 and 7 take 8 bytes, so 7 bytes give 7 /
      // 4 * 4 = 4, one id. The 13 rate ranges of 16 bytes take 208, so 207 bytes give 192, twelve
      // ranges. A list of one id gives 0.
      EXPECT_EQ(written, (e.size() - 1) / e.itemSize * e.itemSize);
    }
  }
}

// Puts each bad argument through all five operations, which must agree on the status. HasProperty
// has no status to return and must simply say false.
TEST_F(PropertyTable, CommonRulesOfThePropertyOperations) {
  auto& ops = driver.ops();
  auto name = address(fourCC("lnam"));
  auto unknown = address(fourCC("zzzz"));
  UInt32 size = 0, value = 0;
  Boolean settable = false;
  // Never released, because every read into it in this test is expected to fail.
  CFStringRef text = nullptr;
  struct Case {
    const char* what;
    AudioObjectID object;
    const AudioObjectPropertyAddress* address;
    OSStatus status;
  };
  // Each case has one thing wrong, so the status can be traced to it. Object 16 is the first id
  // after the last object of the table, 15.
  const Case cases[] = {
      {"object 0", 0, &name, kAudioHardwareBadObjectError},
      {"object 16", 16, &name, kAudioHardwareBadObjectError},
      {"no address", 3, nullptr, kAudioHardwareIllegalOperationError},
      {"unknown selector", 3, &unknown, kAudioHardwareUnknownPropertyError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(ops.HasProperty(driver.ref, c.object, 0, c.address));
    EXPECT_EQ(ops.IsPropertySettable(driver.ref, c.object, 0, c.address, &settable), c.status);
    EXPECT_EQ(ops.GetPropertyDataSize(driver.ref, c.object, 0, c.address, 0, nullptr, &size),
              c.status);
    EXPECT_EQ(ops.GetPropertyData(driver.ref, c.object, 0, c.address, 0, nullptr, 8, &size, &text),
              c.status);
    // The value is a dummy: the call has to be refused for its object, address or selector.
    EXPECT_EQ(ops.SetPropertyData(driver.ref, c.object, 0, c.address, 0, nullptr, 4, &value),
              c.status);
  }
  // Missing out pointers of reads.
  EXPECT_EQ(ops.IsPropertySettable(driver.ref, 3, 0, &name, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(ops.GetPropertyDataSize(driver.ref, 3, 0, &name, 0, nullptr, nullptr),
            kAudioHardwareIllegalOperationError);
  // The size pointer and then the data pointer are left out while all else is valid, so neither
  // can hide the missing check of the other.
  EXPECT_EQ(ops.GetPropertyData(driver.ref, 3, 0, &name, 0, nullptr, 8, nullptr, &text),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(ops.GetPropertyData(driver.ref, 3, 0, &name, 0, nullptr, 8, &size, nullptr),
            kAudioHardwareIllegalOperationError);
  // A 4-byte buffer for a text.
  EXPECT_EQ(driver.get(3, fourCC("lnam"), &value, 4, &size), kAudioHardwareBadPropertySizeError);
}

TEST_F(PropertyTable, QualifiersAndInPlaceConversions) {
  UInt32 size = 0, id = 0;
  CFStringRef text = nullptr;
  // The first id past the two items, 0 and 1, that a clock source lists.
  const UInt32 item2 = 2;
  // Holds a valid item id in too few bytes, so only the qualifier's size can be the reason for
  // refusal.
  const std::uint16_t shortItem = 0;
  struct QualifierCase {
    const char* what;
    AudioObjectID object;
    const char* selector;
    UInt32 qualifierSize;
    const void* qualifier;
    OSStatus status;
  };
  // A wrong qualifier size and a well-formed qualifier naming no item are different errors: the
  // first is a bad size, the second an illegal operation.
  const QualifierCase cases[] = {
      {"uidd with a 4-byte qualifier", 1, "uidd", 4, &kItem0, kAudioHardwareBadPropertySizeError},
      {"uidd without a qualifier", 1, "uidd", 0, nullptr, kAudioHardwareBadPropertySizeError},
      {"uidb without a qualifier", 1, "uidb", 0, nullptr, kAudioHardwareBadPropertySizeError},
      {"scin of item 2", 11, "scin", 4, &item2, kAudioHardwareIllegalOperationError},
      {"scin with a 2-byte qualifier", 15, "scin", 2, &shortItem,
       kAudioHardwareBadPropertySizeError},
  };
  for (const QualifierCase& c : cases) {
    // Eight bytes are enough for either answer, a 4-byte id or a string reference, so a size error
    // here must come from the qualifier.
    EXPECT_EQ(driver.get(c.object, code4(c.selector), &text, 8, &size, kGlobal, c.qualifierSize,
                         c.qualifier),
              c.status)
        << c.what;
  }
  // The reverse of the cases above: the qualifier is good and the buffer too small, 3 bytes for a
  // 4-byte id here and 4 bytes for an 8-byte reference below.
  EXPECT_EQ(driver.get(1, fourCC("uidd"), &id, 3, &size, kGlobal, 8, &kMainUID),
            kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(driver.get(11, fourCC("scin"), &id, 4, &size, kGlobal, 4, &kItem0),
            kAudioHardwareBadPropertySizeError);
  // akin with no room answers an empty list.
  EXPECT_EQ(driver.get(3, fourCC("akin"), &id, 0, &size), 0);
  EXPECT_EQ(size, 0u);

  // The driver reads the input from the data buffer and writes the result over it, so both are one
  // float.
  struct Conversion {
    const char* selector;
    float in;
    float out;
  };
  // The expected values follow scalar = sqrt((dB + 64) / 64) and its inverse dB = 64 * scalar *
  // scalar - 64. So -16 dB gives sqrt(48 / 64), and 0.5 gives 16 - 64 = -48. Input is clamped
  // before converting: -1 has to count as 0 and give -64, whereas squaring it unclamped would give
  // 0 dB.
  const Conversion conversions[] = {
      {"lcds", -16.0f, std::sqrt(0.75f)},
      {"lcds", -100.0f, 0.0f},
      {"lcds", 5.0f, 1.0f},
      {"lcsd", 0.5f, -48.0f},
      {"lcsd", 2.0f, 0.0f},
      {"lcsd", -1.0f, -64.0f},
  };
  for (AudioObjectID control : {5u, 8u}) {
    for (const Conversion& c : conversions) {
      // A fresh copy for each call, since the call overwrites it and the same inputs serve both
      // controls.
      float v = c.in;
      EXPECT_EQ(driver.get(control, code4(c.selector), &v, 4, &size), 0);
      EXPECT_NEAR(v, c.out, 1e-5) << c.selector << " " << c.in;
    }
  }
}
