// The property answers of every object of the driver, and the writes that
// change its state.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <span>

#include "VeyraAudio/Driver.h"
#include "platform/coreaudio/plugin/GlobalQueue.h"
#include "platform/coreaudio/plugin/SystemLog.h"

namespace veyra::driver {

namespace {

// Evaluated at compile time, which is what lets the codes serve as case labels and table entries
// below.
constexpr UInt32 k(const char (&code)[5]) { return fourCC(code); }
// A name of the driver's identity as a string object (made once per name, never released).
CFStringRef name(const char* utf8) { return CFStringMakeConstantString(utf8); }
// The private talking-client properties of the main device.
constexpr UInt32 kToci = kPropertyTalkingClientsIndicator;
constexpr UInt32 kTocc = kPropertyTalkingClientsCount;

// What an object id stands for. Each property call first turns the id into a Kind, then uses the
// Kind to pick a table of selectors and a function that answers. The main device and its companion
// share kinds, so where their answers differ the id itself is passed along.
enum class Kind { none, plugIn, box, device, stream, level, mute, pitch, clockSource };

// Ids the driver does not have become Kind::none, which the callers answer with
// kAudioHardwareBadObjectError, or with false in hasProperty.
Kind kindOf(AudioObjectID id) {
  switch (id) {
    case kObjectPlugIn: return Kind::plugIn;
    case kObjectBox: return Kind::box;
    case kObjectDevice:
    case kObjectCompanion: return Kind::device;
    case kObjectInputStream:
    case kObjectOutputStream:
    case kObjectCompanionInputStream:
    case kObjectCompanionOutputStream: return Kind::stream;
    case kObjectInputVolume:
    case kObjectOutputVolume: return Kind::level;
    case kObjectInputMute:
    case kObjectOutputMute: return Kind::mute;
    case kObjectPitch: return Kind::pitch;
    case kObjectClockSource:
    case kObjectCompanionClockSource: return Kind::clockSource;
    default: return Kind::none;
  }
}

// Size kListSize marks answers whose size depends on state or scope.
constexpr UInt32 kListSize = 0xFFFFFFFFu;

// One selector an object kind knows. The tables decide whether a property exists, what size is
// reported and whether it may be written; the get and set functions hold the answers. A new
// property therefore needs a table row and a case, and the two must agree on the size.
struct PropertyInfo {
  AudioObjectPropertySelector selector;
  // Bytes reported by getPropertyDataSize: 8 for an object reference, 0 for a list that is always
  // empty. Some sizes hide a count: 208 is 13 ranges of 16 bytes and 728 is 13 formats of 56
  // bytes, so they must change together with the number of supported sample rates.
  UInt32 size;
  // Tells isPropertySettable what to answer and setAnswer what to let through.
  bool settable;
};

// ownd and dev# follow the box: the devices appear only while it is acquired. box# has a fixed
// size, as the one box is always listed.
constexpr PropertyInfo kPlugInProperties[] = {
    {k("bcls"), 4, false},         {k("clas"), 4, false},         {k("stdv"), 4, false},
    {k("lmak"), 8, false},         {k("ownd"), kListSize, false}, {k("box#"), 4, false},
    {k("dev#"), kListSize, false}, {k("uidb"), 4, false},         {k("uidd"), 4, false},
    {k("rsrc"), 8, false},
};

// Three rows can be written: lnam, iden and bxon, each with its own case in setBox. bdv# depends
// on the acquired state, so its size is worked out by listSize.
constexpr PropertyInfo kBoxProperties[] = {
    {k("bcls"), 4, false},         {k("clas"), 4, false}, {k("stdv"), 4, false},
    {k("lnam"), 8, true},          {k("lmod"), 8, false}, {k("lmak"), 8, false},
    {k("snum"), 8, false},         {k("fwvn"), 8, false}, {k("iden"), 4, true},
    {k("ownd"), 0, false},         {k("buid"), 8, false}, {k("tran"), 4, false},
    {k("bhau"), 4, false},         {k("bhvi"), 4, false}, {k("bhmi"), 4, false},
    {k("bpro"), 4, false},         {k("bxon"), 4, true},  {k("bxof"), 4, false},
    {k("bdv#"), kListSize, false},
};

// clang-format off
constexpr PropertyInfo kDeviceProperties[] = {
    {k("bcls"), 4, false},         {k("clas"), 4, false},         {k("stdv"), 4, false},
    {k("lnam"), 8, false},         {k("lmak"), 8, false},         {k("uid "), 8, false},
    {k("muid"), 8, false},         {k("tran"), 4, false},         {k("akin"), 4, false},
    {k("clkd"), 4, false},         {k("livn"), 4, false},         {k("goin"), 4, false},
    {k("dflt"), 4, false},         {k("sflt"), 4, false},         {k("ltnc"), 4, false},
    {k("saft"), 4, false},         {k("ring"), 4, false},         {k("fsiz"), 4, false},
    {k("fsz#"), 16, false},        {k("nsrt"), 8, true},          {k("nsr#"), 208, false},
    {k("stm#"), kListSize, false}, {k("ctrl"), kListSize, false}, {k("ownd"), kListSize, false},
    {k("icon"), 8, false},         {k("hidn"), 4, false},         {k("dch2"), 8, false},
    {k("srnd"), 52, false},        {k("cust"), kListSize, false}, {kToci, 8, false},
    {kTocc, 8, false},
};
// clang-format on

constexpr PropertyInfo kStreamProperties[] = {
    {k("bcls"), 4, false}, {k("clas"), 4, false}, {k("stdv"), 4, false},   {k("sact"), 4, true},
    {k("sdir"), 4, false}, {k("term"), 4, false}, {k("schn"), 4, false},   {k("ltnc"), 4, false},
    {k("sfmt"), 40, true}, {k("pft "), 40, true}, {k("sfma"), 728, false}, {k("pfta"), 728, false},
    {k("ownd"), 0, false},
};

// No row is settable, yet setAnswer accepts and ignores writes to lcsv and lcdv. lcsd and lcds are
// conversions that read their input from the answer buffer.
constexpr PropertyInfo kLevelProperties[] = {
    {k("bcls"), 4, false},  {k("clas"), 4, false}, {k("stdv"), 4, false}, {k("cscp"), 4, false},
    {k("celm"), 4, false},  {k("ownd"), 0, false}, {k("lcsv"), 4, false}, {k("lcdv"), 4, false},
    {k("lcdr"), 16, false}, {k("lcsd"), 4, false}, {k("lcds"), 4, false},
};

// bcvl is marked as not settable, though setAnswer accepts a write of 4 bytes to it without
// effect.
constexpr PropertyInfo kMuteProperties[] = {
    {k("bcls"), 4, false}, {k("clas"), 4, false}, {k("stdv"), 4, false}, {k("cscp"), 4, false},
    {k("celm"), 4, false}, {k("ownd"), 0, false}, {k("bcvl"), 4, false},
};

// spcv is the only writable row; setPitch turns its value into the rate of the adjustable clock.
constexpr PropertyInfo kPitchProperties[] = {
    {k("bcls"), 4, false}, {k("clas"), 4, false}, {k("stdv"), 4, false}, {k("cscp"), 4, false},
    {k("celm"), 4, false}, {k("ownd"), 0, false}, {k("spcv"), 4, true},
};

// scai is 8 bytes for the two item ids 0 and 1. scin is 8 bytes for one string reference, and
// which item it names comes from the qualifier.
constexpr PropertyInfo kClockSourceProperties[] = {
    {k("bcls"), 4, false}, {k("clas"), 4, false}, {k("stdv"), 4, false},
    {k("cscp"), 4, false}, {k("celm"), 4, false}, {k("ownd"), 0, false},
    {k("scai"), 8, false}, {k("scci"), 4, true},  {k("scin"), 8, false},
};

// The switch has no default, so a compiler that warns about unhandled enum values can point at a
// Kind added without a table. Kind::none gets an empty span, in which find finds nothing.
std::span<const PropertyInfo> propertiesOf(Kind kind) {
  switch (kind) {
    case Kind::plugIn: return kPlugInProperties;
    case Kind::box: return kBoxProperties;
    case Kind::device: return kDeviceProperties;
    case Kind::stream: return kStreamProperties;
    case Kind::level: return kLevelProperties;
    case Kind::mute: return kMuteProperties;
    case Kind::pitch: return kPitchProperties;
    case Kind::clockSource: return kClockSourceProperties;
    case Kind::none: break;
  }
  return {};
}

// Returns a pointer into a constant table, which stays valid for the life of the program, or null
// when this kind does not know the selector.
const PropertyInfo* find(Kind kind, AudioObjectPropertySelector selector) {
  for (const PropertyInfo& p : propertiesOf(kind))
    if (p.selector == selector) return &p;
  return nullptr;
}

// hasProperty denies these selectors for the companion, although both devices share one table.
bool isMainOnly(AudioObjectPropertySelector selector) {
  return selector == k("cust") || selector == kPropertyTalkingClientsIndicator ||
         selector == kPropertyTalkingClientsCount;
}

// hasProperty reports these only for input or output scope; asked with the global scope, the
// device says it does not have them.
bool isScopedDeviceProperty(AudioObjectPropertySelector selector) {
  return selector == k("dch2") || selector == k("dflt") || selector == k("ltnc") ||
         selector == k("saft") || selector == k("sflt") || selector == k("srnd");
}

// ---- state snapshots ---------------------------------------------------------------

bool boxAcquired() {
  // Copies the flag under the lock and lets go at once, so the box may change right after the
  // call. A list size asked for earlier can therefore differ from the list given later, which
  // Answer::list copes with by cutting to the buffer.
  DriverState& s = state();
  std::lock_guard lock(s.stateMutex);
  return s.boxAcquired;
}

double currentSampleRate() {
  // The rate in force now; a rate asked for through requestSampleRate does not show here while it
  // is only pending.
  DriverState& s = state();
  std::lock_guard lock(s.stateMutex);
  return s.sampleRate;
}

// Streams or controls of a device in the requested scope, in table order:
// global scope lists all of them; input and output those of that scope.
// The pitch control is left out of control lists while it is hidden.
struct IDList {
  // Room for 16 ids, and add does not check it: a device's object table must not grow past that
  // without enlarging this array.
  std::array<UInt32, 16> ids{};
  UInt32 count = 0;
  void add(UInt32 id) { ids[count++] = id; }
};

// streams and controls pick one kind of sub-object; owned applies no filter by kind and takes
// both.
enum class ListKind { streams, controls, owned };

// Builds the list for stm#, ctrl and ownd from the device's table. listSize and getDevice both use
// it, so the reported size and the ids follow the same rules.
IDList deviceObjects(AudioObjectID device, AudioObjectPropertyScope scope, ListKind what) {
  bool pitchVisible;
  {
    // Copied first, so the lock is not held while the table is walked.
    DriverState& s = state();
    std::lock_guard lock(s.stateMutex);
    pitchVisible = s.pitchControlVisible;
  }
  std::span<const SubObject> table = device == kObjectDevice
                                         ? std::span<const SubObject>(kMainDeviceObjects)
                                         : std::span<const SubObject>(kCompanionObjects);
  IDList list;
  // An unknown scope gives an empty list rather than an error.
  if (scope != kAudioObjectPropertyScopeGlobal && scope != kAudioObjectPropertyScopeInput &&
      scope != kAudioObjectPropertyScopeOutput)
    return list;
  for (const SubObject& o : table) {
    if (scope != kAudioObjectPropertyScopeGlobal && o.scope != scope) continue;
    if (what == ListKind::streams && o.kind != SubObjectKind::stream) continue;
    if (what == ListKind::controls && o.kind != SubObjectKind::control) continue;
    // Applies to control lists alone: the owned list names the pitch control even while it is
    // hidden.
    if (what == ListKind::controls && o.id == kObjectPitch && !pitchVisible) continue;
    list.add(o.id);
  }
  return list;
}

// The byte sizes of the rows marked kListSize, at 4 bytes per id. Only those rows get here, so the
// last return of each case stands for the one selector that is left. The numbers must match the
// lists in getPlugIn, getBox and getDevice.
UInt32 listSize(AudioObjectID objectID, Kind kind, const AudioObjectPropertyAddress& a) {
  switch (kind) {
    case Kind::plugIn:
      // 12 bytes are the box and two devices; 4 are the box alone.
      if (a.mSelector == k("ownd")) return boxAcquired() ? 12 : 4;
      return boxAcquired() ? 8 : 0;                // dev#
    case Kind::box: return boxAcquired() ? 4 : 0;  // bdv#
    case Kind::device:
      if (a.mSelector == k("stm#"))
        return 4 * deviceObjects(objectID, a.mScope, ListKind::streams).count;
      if (a.mSelector == k("ctrl"))
        return 4 * deviceObjects(objectID, a.mScope, ListKind::controls).count;
      if (a.mSelector == k("ownd"))
        return 4 * deviceObjects(objectID, a.mScope, ListKind::owned).count;
      // Two entries, as many as getDevice lists for cust; the companion has none.
      return objectID == kObjectDevice ? 2 * sizeof(AudioServerPlugInCustomPropertyInfo)
                                       : 0;  // cust
    default: return 0;
  }
}

// ---- answering into the caller's buffer ----------------------------------------------

class Answer {
 public:
  // Wraps the caller's buffer without owning it. getPropertyData has already checked both
  // pointers, and outSize is written only when an answer succeeds, so after an error it keeps its
  // old value.
  Answer(UInt32 capacity, void* out, UInt32* outSize)
      : capacity_(capacity), out_(out), outSize_(outSize) {}

  template <typename T>
  OSStatus value(const T& v) {
    // A single value is given whole or not at all. The copy goes through memcpy, so the buffer
    // needs no particular alignment.
    if (capacity_ < sizeof(T)) return kAudioHardwareBadPropertySizeError;
    std::memcpy(out_, &v, sizeof(T));
    *outSize_ = sizeof(T);
    return kAudioHardwareNoError;
  }
  OSStatus u32(UInt32 v) { return value(v); }

  // As many whole items as fit.
  template <typename T>
  OSStatus list(const T* items, UInt32 count) {
    // A short buffer is no error for a list: with room for 10 bytes, 4-byte ids yield two items
    // and a reported size of 8.
    UInt32 n = std::min<UInt32>(count, capacity_ / static_cast<UInt32>(sizeof(T)));
    if (n > 0 && items != nullptr) std::memcpy(out_, items, n * sizeof(T));
    *outSize_ = n * static_cast<UInt32>(sizeof(T));
    return kAudioHardwareNoError;
  }
  OSStatus ids(std::initializer_list<UInt32> items) {
    return list(items.begin(), static_cast<UInt32>(items.size()));
  }
  OSStatus ids(const IDList& l) { return list(l.ids.data(), l.count); }

  // A reference the caller owns; made only once the buffer is known to fit.
  template <typename Make>
  OSStatus object(Make make) {
    // If this came after make, a buffer that is too small would leave a new reference that nobody
    // releases.
    if (capacity_ < sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
    CFTypeRef ref = make();
    // make returns null when there is nothing to hand out, such as a box without a name; that
    // becomes an error instead of a null reference.
    if (ref == nullptr) return kAudioHardwareUnspecifiedError;
    return value(ref);
  }
  OSStatus text(CFStringRef constant) {
    // The caller will release what it gets, so a constant string is retained to balance that.
    return object([constant] { return static_cast<CFTypeRef>(CFRetain(constant)); });
  }

  // For getters that must know the room before they create or read something.
  UInt32 capacity() const { return capacity_; }
  // The buffer as the caller filled it; getLevel takes the value to convert from here.
  void* data() const { return out_; }

 private:
  UInt32 capacity_;
  void* out_;
  UInt32* outSize_;
};

// Answers for the plug-in object, the root that leads to the box and the devices. The qualifier
// matters only for uidb and uidd, which look up an object by its UID.
OSStatus getPlugIn(const AudioObjectPropertyAddress& a, UInt32 qualifierSize, const void* qualifier,
                   Answer& out) {
  switch (a.mSelector) {
    case k("bcls"): return out.u32(k("aobj"));
    case k("clas"): return out.u32(k("aplg"));
    case k("stdv"): return out.u32(kAudioObjectUnknown);
    case k("lmak"): return out.text(CFSTR("Apple Inc."));
    case k("ownd"):
      if (boxAcquired()) return out.ids({kObjectBox, kObjectDevice, kObjectCompanion});
      return out.ids({kObjectBox});
    case k("box#"): return out.ids({kObjectBox});
    case k("dev#"):
      if (boxAcquired()) return out.ids({kObjectDevice, kObjectCompanion});
      return out.ids({});
    case k("uidb"):
    case k("uidd"): {
      // The qualifier must be exactly one string reference. Wrong qualifier sizes and a buffer too
      // small for an id share one error code.
      if (qualifierSize != sizeof(CFStringRef) || qualifier == nullptr || out.capacity() < 4)
        return kAudioHardwareBadPropertySizeError;
      CFStringRef uid;
      std::memcpy(&uid, qualifier, sizeof uid);
      // A UID that matches nothing is not an error: the call succeeds and answers
      // kAudioObjectUnknown, as it does for a null string.
      UInt32 id = kAudioObjectUnknown;
      if (uid != nullptr) {
        // Box and main device share one UID, so the selector decides: kMainDeviceUID gives the box
        // for uidb and the main device for uidd. The companion can be found only through uidd.
        if (a.mSelector == k("uidb")) {
          if (CFEqual(uid, name(identity::kMainDeviceUID))) id = kObjectBox;
        } else if (CFEqual(uid, name(identity::kMainDeviceUID))) {
          id = kObjectDevice;
        } else if (CFEqual(uid, name(identity::kCompanionDeviceUID))) {
          id = kObjectCompanion;
        }
      }
      return out.u32(id);
    }
    case k("rsrc"): return out.text(CFSTR(""));
    default: return kAudioHardwareUnknownPropertyError;
  }
}

// Answers for the box. Its name and its acquired state can change while the driver runs; the other
// answers are fixed.
OSStatus getBox(const AudioObjectPropertyAddress& a, Answer& out) {
  switch (a.mSelector) {
    case k("bcls"): return out.u32(k("aobj"));
    case k("clas"): return out.u32(k("abox"));
    case k("stdv"): return out.u32(kObjectPlugIn);
    case k("lnam"):
      // The name is retained while the lock is held. setBox swaps the name under the same lock and
      // then releases the old one, so without it the string could be freed between the read and
      // the retain.
      return out.object([] {
        DriverState& s = state();
        std::lock_guard lock(s.stateMutex);
        return s.boxName == nullptr ? nullptr : CFRetain(s.boxName);
      });
    case k("lmod"): return out.text(name(identity::kPlugInName));
    case k("lmak"): return out.text(CFSTR("Corvane Audio Inc."));
    case k("snum"): return out.text(CFSTR("dd658747-4b9a-4de8-a001-c6a2ef1bb235"));
    case k("fwvn"): return out.text(CFSTR("0.5.1"));
    case k("iden"): return out.u32(0);
    case k("ownd"): return out.ids({});
    case k("buid"):
      // Creates a new string on each call, which the caller owns; no extra retain is needed.
      return out.object([] {
        return static_cast<CFTypeRef>(
            CFStringCreateWithCString(nullptr, identity::kMainDeviceUID, kCFStringEncodingUTF8));
      });
    case k("tran"): return out.u32(k("virt"));
    case k("bhau"): return out.u32(1);
    case k("bhvi"):
    case k("bhmi"):
    case k("bpro"):
    case k("bxof"): return out.u32(0);
    case k("bxon"): return out.u32(boxAcquired() ? 1 : 0);
    case k("bdv#"):
      // The box lists only the main device; the companion shows up in the plug-in's own dev# list.
      if (boxAcquired()) return out.ids({kObjectDevice});
      return out.ids({});
    default: return kAudioHardwareUnknownPropertyError;
  }
}

// Answers for both devices. They share the sample rate, buffer size and formats, while names,
// UIDs, visibility and the default-device flags depend on which one is asked.
OSStatus getDevice(AudioObjectID device, const AudioObjectPropertyAddress& a, Answer& out) {
  const bool main = device == kObjectDevice;
  DriverState& s = state();
  switch (a.mSelector) {
    case k("bcls"): return out.u32(k("aobj"));
    case k("clas"): return out.u32(k("adev"));
    case k("stdv"): return out.u32(kObjectPlugIn);
    case k("lnam"):
      return out.text(name(main ? identity::kMainDeviceName : identity::kCompanionDeviceName));
    case k("lmak"): return out.text(CFSTR("Orest Marovel"));
    case k("uid "):
      return out.text(name(main ? identity::kMainDeviceUID : identity::kCompanionDeviceUID));
    case k("muid"):
      return out.text(
          name(main ? identity::kMainDeviceModelUID : identity::kCompanionDeviceModelUID));
    case k("tran"): return out.u32(k("virt"));
    case k("akin"): return out.ids({device});
    case k("clkd"): return out.u32(0);
    case k("livn"): return out.u32(1);
    // Each device has its own start count, so one can report running while the other is idle.
    case k("goin"): {
      std::lock_guard lock(s.stateMutex);
      return out.u32(s.ioRunning[main ? 0 : 1] != 0 ? 1 : 0);
    }
    case k("dflt"):
    case k("sflt"): return out.u32(main ? 1 : 0);
    case k("ltnc"):
    case k("saft"): return out.u32(0);
    case k("ring"):
    case k("fsiz"): return out.u32(kIOBufferFrames);
    // Minimum and maximum are equal, so the host is offered a single buffer size.
    case k("fsz#"): return out.value(AudioValueRange{kIOBufferFrames, kIOBufferFrames});
    case k("nsrt"): return out.value(currentSampleRate());
    case k("nsr#"): {
      std::array<AudioValueRange, kSupportedSampleRates.size()> ranges{};
      // Rates are single points, not spans: each range has the same lower and upper end.
      for (std::size_t i = 0; i < ranges.size(); ++i)
        ranges[i] = {kSupportedSampleRates[i], kSupportedSampleRates[i]};
      return out.list(ranges.data(), static_cast<UInt32>(ranges.size()));
    }
    case k("stm#"): return out.ids(deviceObjects(device, a.mScope, ListKind::streams));
    case k("ctrl"): return out.ids(deviceObjects(device, a.mScope, ListKind::controls));
    case k("ownd"): return out.ids(deviceObjects(device, a.mScope, ListKind::owned));
    case k("icon"): {
      // Checked before the URL is made: value would refuse a small buffer too, but only after a
      // new reference had been created.
      if (out.capacity() < sizeof(CFURLRef)) return kAudioHardwareBadPropertySizeError;
      CFBundleRef bundle = CFBundleGetBundleWithIdentifier(name(kDriverBundleID));
      if (bundle == nullptr) return kAudioHardwareUnspecifiedError;
      // The copied URL already belongs to this call, so it goes to the caller without another
      // retain. The bundle was only looked up, so it is not released.
      CFURLRef url = CFBundleCopyResourceURL(bundle, CFSTR("VeyraAudio.icns"), nullptr, nullptr);
      if (url == nullptr) return kAudioHardwareUnspecifiedError;
      return out.value(url);
    }
    case k("hidn"): return out.u32(main ? 0 : 1);
    case k("dch2"):
      // A fixed pair: half of it would name one channel of a stereo pair.
      if (out.capacity() < 2 * sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
      return out.ids({1, 2});
    case k("srnd"): {
      if (out.capacity() < audioChannelLayoutSize(2)) return kAudioHardwareBadPropertySizeError;
      // AudioChannelLayout itself has room for one channel description, so the second is placed
      // right behind it. That gives 12 + 20 + 20 = 52 bytes, the size in the property table, and
      // the assertion makes sure that no padding slips in.
      struct {
        AudioChannelLayout header;
        AudioChannelDescription second;
      } layout{};
      static_assert(sizeof(layout) == audioChannelLayoutSize(2));
      // This tag tells the reader to go by the descriptions that follow rather than by a
      // predefined layout.
      layout.header.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
      layout.header.mNumberChannelDescriptions = 2;
      layout.header.mChannelDescriptions[0].mChannelLabel = kAudioChannelLabel_Left;
      layout.second.mChannelLabel = kAudioChannelLabel_Right;
      return out.value(layout);
    }
    case k("cust"): {
      if (!main) return out.ids({});
      // Declares the two private properties to the host as property lists without a qualifier,
      // which is why their values are returned as number objects and not as plain integers.
      const AudioServerPlugInCustomPropertyInfo infos[] = {
          {kPropertyTalkingClientsIndicator, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
           kAudioServerPlugInCustomPropertyDataTypeNone},
          {kPropertyTalkingClientsCount, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
           kAudioServerPlugInCustomPropertyDataTypeNone},
      };
      return out.list(infos, 2);
    }
    case kPropertyTalkingClientsIndicator:
    case kPropertyTalkingClientsCount: {
      const bool indicator = a.mSelector == kPropertyTalkingClientsIndicator;
      // The count is taken once and both forms derive from it: with three talking clients the
      // indicator is 1 and the count 3. The companion answers 0 for both.
      return out.object([main, indicator] {
        std::size_t counted = main ? countedClients() : 0;
        std::int32_t v = indicator ? (counted > 0 ? 1 : 0) : static_cast<std::int32_t>(counted);
        return static_cast<CFTypeRef>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &v));
      });
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
}

// The slot of a stream in DriverState::streamActive. The default stands for the companion's output
// stream, so only stream ids may be passed in.
std::size_t streamIndex(AudioObjectID stream) {
  switch (stream) {
    case kObjectInputStream: return 0;
    case kObjectOutputStream: return 1;
    case kObjectCompanionInputStream: return 2;
    default: return 3;
  }
}

bool isInputStream(AudioObjectID stream) {
  return stream == kObjectInputStream || stream == kObjectCompanionInputStream;
}

// Answers for all four streams. The owning device, direction and terminal type come from the id,
// and only the active flag is kept per stream.
OSStatus getStream(AudioObjectID stream, const AudioObjectPropertyAddress& a, Answer& out) {
  DriverState& s = state();
  switch (a.mSelector) {
    case k("bcls"): return out.u32(k("aobj"));
    case k("clas"): return out.u32(k("astr"));
    case k("stdv"):
      return out.u32(stream == kObjectInputStream || stream == kObjectOutputStream
                         ? kObjectDevice
                         : kObjectCompanion);
    case k("sact"): {
      std::lock_guard lock(s.stateMutex);
      return out.u32(s.streamActive[streamIndex(stream)] ? 1 : 0);
    }
    case k("sdir"): return out.u32(isInputStream(stream) ? 1 : 0);
    case k("term"): return out.u32(isInputStream(stream) ? k("micr") : k("spkr"));
    case k("schn"): return out.u32(1);
    case k("ltnc"): return out.u32(0);
    // Both selectors give the same format, built from the rate that all streams share.
    case k("sfmt"):
    case k("pft "): return out.value(streamFormat(currentSampleRate()));
    case k("sfma"):
    case k("pfta"): {
      std::array<AudioStreamRangedDescription, kSupportedSampleRates.size()> formats{};
      // One entry per supported rate, each with a range of just that rate; the formats differ in
      // nothing else.
      for (std::size_t i = 0; i < formats.size(); ++i)
        formats[i] = {streamFormat(kSupportedSampleRates[i]),
                      {kSupportedSampleRates[i], kSupportedSampleRates[i]}};
      return out.list(formats.data(), static_cast<UInt32>(formats.size()));
    }
    case k("ownd"): return out.ids({});
    default: return kAudioHardwareUnknownPropertyError;
  }
}

constexpr double kMinimumGain = 0.00063095725;  // -64 dB

// Answers the selectors that all controls have in common. Callers must look at handled and not at
// the status, because a handled request can still fail, for example when the buffer is too small,
// and that failure is the final answer.
OSStatus getControlCommon(AudioObjectID control, const AudioObjectPropertyAddress& a, Answer& out,
                          bool& handled) {
  handled = true;
  switch (a.mSelector) {
    case k("stdv"):
      // The companion's clock source is the only control that belongs to the companion.
      return out.u32(control == kObjectCompanionClockSource ? kObjectCompanion : kObjectDevice);
    case k("cscp"): {
      // Clock sources match neither test below and keep the global scope.
      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal;
      if (control == kObjectInputVolume || control == kObjectInputMute)
        scope = kAudioObjectPropertyScopeInput;
      if (control == kObjectOutputVolume || control == kObjectOutputMute || control == kObjectPitch)
        scope = kAudioObjectPropertyScopeOutput;
      return out.u32(scope);
    }
    case k("celm"): return out.u32(kAudioObjectPropertyElementMain);
    case k("ownd"): return out.ids({});
    // Not an error yet: the caller goes on to the selectors of its own control type.
    default: handled = false; return kAudioHardwareUnknownPropertyError;
  }
}

// Only the input volume follows a stored gain. The output volume is fixed at 1.0, which reads as 0
// dB and a scalar of 1.
OSStatus getLevel(AudioObjectID control, const AudioObjectPropertyAddress& a, Answer& out) {
  const double gain = control == kObjectInputVolume
                          ? static_cast<double>(state().inputGain.load(std::memory_order_relaxed))
                          : 1.0;
  switch (a.mSelector) {
    case k("bcls"): return out.u32(k("lvel"));
    case k("clas"): return out.u32(k("vlme"));
    // Places the decibel value on a line from -64 to 0 dB: a gain of 0.1 is -20 dB and gives 44 /
    // 64 = 0.6875. Gains at or below the minimum are answered directly, which also keeps log10
    // away from zero.
    case k("lcsv"):
      return out.value(static_cast<Float32>(
          gain <= kMinimumGain ? 0.0 : (20.0 * std::log10(gain) + 64.0) / 64.0));
    case k("lcdv"):
      return out.value(
          static_cast<Float32>(gain <= kMinimumGain ? -64.0 : 20.0 * std::log10(gain)));
    case k("lcdr"): return out.value(AudioValueRange{-64.0, 0.0});
    case k("lcsd"):
    case k("lcds"): {
      // Converted in place: the caller's buffer holds the value to convert.
      if (out.capacity() < sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
      Float32 v;
      std::memcpy(&v, out.data(), sizeof v);
      // A squared curve from scalar to decibels: 0.5 gives 64 * 0.25 - 64 = -48 dB. The clamp
      // keeps the result between -64 and 0.
      if (a.mSelector == k("lcsd")) {
        v = std::clamp(v, 0.0f, 1.0f);
        v = 64.0f * v * v - 64.0f;
      } else {
        // The inverse of the curve above: -48 dB gives sqrt(16 / 64) = 0.5. Without the clamp, a
        // value below -64 would put a negative number under the root.
        v = std::clamp(v, -64.0f, 0.0f);
        v = std::sqrt((v + 64.0f) / 64.0f);
      }
      return out.value(v);
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
}

// Answers for both clock sources, which share one selected item in the driver state. Writing
// through either control therefore changes what both report.
OSStatus getClockSource(const AudioObjectPropertyAddress& a, UInt32 qualifierSize,
                        const void* qualifier, Answer& out) {
  switch (a.mSelector) {
    case k("bcls"): return out.u32(k("slct"));
    case k("clas"): return out.u32(k("clck"));
    case k("scai"): return out.ids({0, 1});
    case k("scci"): return out.u32(state().clockSourceItem.load(std::memory_order_relaxed));
    // The qualifier holds the item whose name is wanted. Sizes are checked first, and then any
    // item other than 0 or 1 is refused.
    case k("scin"): {
      if (qualifierSize != sizeof(UInt32) || qualifier == nullptr ||
          out.capacity() < sizeof(CFStringRef))
        return kAudioHardwareBadPropertySizeError;
      UInt32 item;
      std::memcpy(&item, qualifier, sizeof item);
      if (item == 0) return out.text(CFSTR("Internal Fixed"));
      if (item == 1) return out.text(CFSTR("Internal Adjustable"));
      return kAudioHardwareIllegalOperationError;
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
}

// Hands the request to the function for the object's kind. getPropertyData has already found the
// selector in the kind's table. For controls, the common selectors are tried first and the
// specific ones only if those did not apply.
OSStatus getAnswer(AudioObjectID objectID, Kind kind, const AudioObjectPropertyAddress& a,
                   UInt32 qualifierSize, const void* qualifier, Answer& out) {
  bool handled = false;
  switch (kind) {
    case Kind::plugIn: return getPlugIn(a, qualifierSize, qualifier, out);
    case Kind::box: return getBox(a, out);
    case Kind::device: return getDevice(objectID, a, out);
    case Kind::stream: return getStream(objectID, a, out);
    case Kind::level: {
      OSStatus r = getControlCommon(objectID, a, out, handled);
      return handled ? r : getLevel(objectID, a, out);
    }
    case Kind::mute: {
      OSStatus r = getControlCommon(objectID, a, out, handled);
      if (handled) return r;
      if (a.mSelector == k("bcls")) return out.u32(k("togl"));
      if (a.mSelector == k("clas")) return out.u32(k("mute"));
      // Always unmuted, in keeping with setAnswer, which accepts mute writes and drops them.
      if (a.mSelector == k("bcvl")) return out.u32(0);
      return kAudioHardwareUnknownPropertyError;
    }
    case Kind::pitch: {
      OSStatus r = getControlCommon(objectID, a, out, handled);
      if (handled) return r;
      if (a.mSelector == k("bcls") || a.mSelector == k("clas")) return out.u32(k("span"));
      if (a.mSelector == k("spcv")) {
        DriverState& s = state();
        // setPitch changes the value under the same lock, so the read cannot meet a write halfway.
        std::lock_guard lock(s.stateMutex);
        return out.value(static_cast<Float32>(s.pitch));
      }
      return kAudioHardwareUnknownPropertyError;
    }
    case Kind::clockSource: {
      OSStatus r = getControlCommon(objectID, a, out, handled);
      return handled ? r : getClockSource(a, qualifierSize, qualifier, out);
    }
    case Kind::none: break;
  }
  return kAudioHardwareBadObjectError;
}

// ---- writes ----------------------------------------------------------------------------

template <typename T>
T read(const void* data) {
  // Copies instead of casting, so the data needs no alignment. The caller must have checked that
  // the pointer is not null and that sizeof(T) bytes are there.
  T v;
  std::memcpy(&v, data, sizeof v);
  return v;
}

// Stores a new nominal rate as pending and, when it differs from the current
// one, asks the host for a configuration change of the given device.
OSStatus requestSampleRate(double rate, AudioObjectID device) {
  // Refused before anything is stored, so a bad rate leaves an earlier pending one in place.
  if (!isSupportedSampleRate(rate)) return kAudioHardwareIllegalOperationError;
  DriverState& s = state();
  bool change;
  {
    std::lock_guard lock(s.stateMutex);
    // Stored even when it equals the current rate, so the latest request always replaces an
    // earlier one.
    s.pendingSampleRate = rate;
    change = rate != s.sampleRate;
  }
  // Asked for after the lock is released. The rate in force is not touched here, so readers keep
  // getting the old one for now.
  if (change) requestConfigurationChangeAsync(device, 1);
  return kAudioHardwareNoError;
}

// Compares every field apart from mSampleRate, one by one, so that the rate can be judged
// separately by requestSampleRate.
bool sameFormatExceptRate(const AudioStreamBasicDescription& a,
                          const AudioStreamBasicDescription& b) {
  return a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags &&
         a.mBytesPerPacket == b.mBytesPerPacket && a.mFramesPerPacket == b.mFramesPerPacket &&
         a.mBytesPerFrame == b.mBytesPerFrame && a.mChannelsPerFrame == b.mChannelsPerFrame &&
         a.mBitsPerChannel == b.mBitsPerChannel && a.mReserved == b.mReserved;
}

// Unlike the other setters, this one can be handed null data, as setAnswer sends box writes here
// before its own null check. Each case that reads the data has to check it.
OSStatus setBox(const AudioObjectPropertyAddress& a, UInt32 size, const void* data) {
  DriverState& s = state();
  switch (a.mSelector) {
    case k("lnam"): {
      if (data == nullptr) return kAudioHardwareIllegalOperationError;
      if (size != sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      auto name = read<CFStringRef>(data);
      // The type check keeps other kinds of object out of boxName, which is later handed to
      // callers as a string.
      if (name == nullptr || CFGetTypeID(name) != CFStringGetTypeID())
        return kAudioHardwareIllegalOperationError;
      // The stored name outlives this call, so the driver takes a reference of its own before it
      // publishes the pointer.
      CFRetain(name);
      CFStringRef old;
      {
        std::lock_guard lock(s.stateMutex);
        old = s.boxName;
        s.boxName = name;
      }
      // Released only after the swap and outside the lock. A reader that got the old name in
      // getBox holds its own reference, so the string stays alive for it.
      if (old != nullptr) CFRelease(old);
      reportPropertyChanged(kObjectBox, k("lnam"));
      return kAudioHardwareNoError;
    }
    case k("iden"):
      systemLog(
          LogPriority::notice,
          "The identify property has been set on the Box implemented by the VeyraAudio driver.");
      // Only the size is checked; the value is never read, so null data passes. The change is
      // announced two seconds later, and no state is kept.
      if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
      dispatchGlobalAfter(std::chrono::seconds(2),
                          [] { reportPropertyChanged(kObjectBox, k("iden")); });
      return kAudioHardwareNoError;
    case k("bxon"): {
      if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
      if (data == nullptr) return kAudioHardwareIllegalOperationError;
      // Any value other than 0 counts as acquired.
      bool acquired = read<UInt32>(data) != 0;
      bool changed = false;
      {
        std::lock_guard lock(s.stateMutex);
        // Only a real change is stored and announced; writing the same value again succeeds
        // without effect. The write to storage happens under the lock, so stored values keep the
        // order in which the flag changed.
        if (acquired != s.boxAcquired) {
          changed = true;
          s.boxAcquired = acquired;
          AudioServerPlugInHostRef host = s.host.load(std::memory_order_acquire);
          if (host != nullptr && host->WriteToStorage != nullptr)
            host->WriteToStorage(host, CFSTR("box acquired"),
                                 acquired ? kCFBooleanTrue : kCFBooleanFalse);
        }
      }
      if (changed) {
        // Both depend on the flag that was just changed. So does the plug-in's dev# list, whose
        // change is reported from the global queue.
        reportPropertiesChanged(kObjectBox, {k("bxon"), k("bdv#")});
        dispatchGlobalAsync([] { reportPropertyChanged(kObjectPlugIn, k("dev#")); });
      }
      return kAudioHardwareNoError;
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
}

// The data pointer has been checked by setAnswer; each case checks the size before it reads.
OSStatus setStream(AudioObjectID stream, const AudioObjectPropertyAddress& a, UInt32 size,
                   const void* data) {
  DriverState& s = state();
  switch (a.mSelector) {
    case k("sact"): {
      if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
      bool active = read<UInt32>(data) != 0;
      bool changed = false;
      {
        std::lock_guard lock(s.stateMutex);
        bool& flag = s.streamActive[streamIndex(stream)];
        // A reference into the state, valid for use only inside this lock. The notification waits
        // until the lock is gone and is sent only when the flag really flipped.
        if (flag != active) {
          flag = active;
          changed = true;
        }
      }
      if (changed) reportPropertyChanged(stream, k("sact"));
      return kAudioHardwareNoError;
    }
    case k("sfmt"):
    case k("pft "): {
      if (size != sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
      // The format is compared with the driver's own format at the same rate, so here only the
      // rest can fail. Whether the rate is supported is decided by requestSampleRate, with a
      // different error code.
      auto format = read<AudioStreamBasicDescription>(data);
      if (!sameFormatExceptRate(format, streamFormat(format.mSampleRate)))
        return kAudioDeviceUnsupportedFormatError;
      // A format change of either device's stream changes the main device's rate.
      return requestSampleRate(format.mSampleRate, kObjectDevice);
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
}

// Stores the pitch and derives the adjustable clock's rate from it. getZeroTimeStamp uses that
// rate only while clock source item 1 is selected.
OSStatus setPitch(UInt32 size, const void* data) {
  if (size != sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
  Float32 raw = read<Float32>(data);
  // A value that is not a number would make the adjustable clock's rate one too.
  if (!std::isfinite(raw)) return kAudioHardwareIllegalOperationError;
  // Finite values outside the range are pulled to the nearest end rather than refused, so 1.7 is
  // stored as 1.0.
  Float32 value = std::clamp(raw, 0.0f, 1.0f);
  DriverState& s = state();
  bool changed = false;
  {
    std::lock_guard lock(s.stateMutex);
    if (value != s.pitch) {
      changed = true;
      s.pitch = value;
      // The pitch shifts the rate by up to one percent around the middle. With 500 ticks per
      // frame, 0 gives 505, 0.5 gives 500 and 1 gives 495; fewer ticks per frame mean a faster
      // clock.
      double ticks = s.hostTicksPerFrame.load(std::memory_order_relaxed);
      s.adjustedHostTicksPerFrame.store(
          ticks + (ticks / 100.0) * (-2.0) * (static_cast<double>(value) - 0.5),
          std::memory_order_relaxed);
    }
  }
  if (changed) reportPropertyChanged(kObjectPitch, k("spcv"));
  return kAudioHardwareNoError;
}

// Chooses between the fixed clock (0) and the adjustable one (1). Any value other than 0 is taken
// as 1, so a write cannot select an item that does not exist.
OSStatus setClockSource(AudioObjectID control, UInt32 size, const void* data) {
  if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  UInt32 item = read<UInt32>(data) != 0 ? 1 : 0;
  DriverState& s = state();
  bool changed = false;
  {
    std::lock_guard lock(s.stateMutex);
    if (item != s.clockSourceItem.load(std::memory_order_relaxed)) {
      changed = true;
      s.clockSourceItem.store(item, std::memory_order_relaxed);
    }
  }
  // The notice names the control that was written, while the configuration change always goes to
  // the main device, which owns the pitch control.
  if (changed) {
    reportPropertyChanged(control, k("scci"));
    // The configuration change shows (2) or hides (3) the pitch control.
    requestConfigurationChangeAsync(kObjectDevice, item == 1 ? 2 : 3);
  }
  return kAudioHardwareNoError;
}

// Decides whether a write is allowed and passes it to the setter for the kind. The order of the
// checks matters: ignored values come first, then the table, then the box, and only then the null
// test.
OSStatus setAnswer(AudioObjectID objectID, Kind kind, const AudioObjectPropertyAddress& a,
                   UInt32 size, const void* data) {
  const PropertyInfo* info = find(kind, a.mSelector);
  // Level and mute values accept a write of the right size and ignore it.
  const bool ignoredValue =
      (kind == Kind::level && (a.mSelector == k("lcsv") || a.mSelector == k("lcdv"))) ||
      (kind == Kind::mute && a.mSelector == k("bcvl"));
  // These rows are not settable in the tables, so the test has to come before the settable check.
  // The data is never read, which is why a null pointer does no harm here.
  if (ignoredValue)
    return size == sizeof(UInt32) ? kAudioHardwareNoError : kAudioHardwareBadPropertySizeError;
  if (info == nullptr || !info->settable) return kAudioHardwareUnknownPropertyError;
  // The box goes ahead of the null check because its iden write needs no data.
  if (kind == Kind::box) return setBox(a, size, data);
  if (data == nullptr) return kAudioHardwareIllegalOperationError;
  switch (kind) {
    case Kind::device:
      // The table has just one settable device property, nsrt, so the selector need not be looked
      // at again.
      if (size != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
      return requestSampleRate(read<Float64>(data), objectID);
    case Kind::stream: return setStream(objectID, a, size, data);
    case Kind::pitch: return setPitch(size, data);
    case Kind::clockSource: return setClockSource(objectID, size, data);
    default: return kAudioHardwareUnknownPropertyError;
  }
}

}  // namespace

// ---- the five property operations ----------------------------------------------------------

Boolean hasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                    const AudioObjectPropertyAddress* address) {
  // This call has no error code to return, so bad arguments and unknown objects all come out as
  // false.
  if (!isDriver(driver) || address == nullptr) return false;
  Kind kind = kindOf(objectID);
  if (find(kind, address->mSelector) == nullptr) return false;
  if (kind == Kind::device) {
    // The shared device table lists these selectors for both devices, so the companion has to be
    // ruled out by its id.
    if (objectID == kObjectCompanion && isMainOnly(address->mSelector)) return false;
    if (isScopedDeviceProperty(address->mSelector))
      return address->mScope == kAudioObjectPropertyScopeInput ||
             address->mScope == kAudioObjectPropertyScopeOutput;
  }
  return true;
}

// Answers from the table alone, without looking at driver state. The output is written only on
// success.
OSStatus isPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                            const AudioObjectPropertyAddress* address, Boolean* outIsSettable) {
  if (!isDriver(driver)) return kAudioHardwareBadObjectError;
  if (address == nullptr || outIsSettable == nullptr) return kAudioHardwareIllegalOperationError;
  Kind kind = kindOf(objectID);
  if (kind == Kind::none) return kAudioHardwareBadObjectError;
  const PropertyInfo* info = find(kind, address->mSelector);
  if (info == nullptr) return kAudioHardwareUnknownPropertyError;
  if (kind == Kind::device && (address->mSelector == kPropertyTalkingClientsIndicator ||
                               address->mSelector == kPropertyTalkingClientsCount))
    return kAudioHardwareUnknownPropertyError;
  *outIsSettable = info->settable;
  return kAudioHardwareNoError;
}

// Fixed sizes come straight from the table; rows marked kListSize are worked out for the current
// state and scope. The box may change before the data is fetched, so the size holds only for the
// moment of the call.
OSStatus getPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                             const AudioObjectPropertyAddress* address, UInt32, const void*,
                             UInt32* outDataSize) {
  if (!isDriver(driver)) return kAudioHardwareBadObjectError;
  if (address == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  Kind kind = kindOf(objectID);
  if (kind == Kind::none) return kAudioHardwareBadObjectError;
  const PropertyInfo* info = find(kind, address->mSelector);
  if (info == nullptr) return kAudioHardwareUnknownPropertyError;
  *outDataSize = info->size == kListSize ? listSize(objectID, kind, *address) : info->size;
  return kAudioHardwareNoError;
}

OSStatus getPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                         const void* qualifierData, UInt32 dataSize, UInt32* outDataSize,
                         void* outData) {
  if (!isDriver(driver)) return kAudioHardwareBadObjectError;
  if (address == nullptr || outDataSize == nullptr || outData == nullptr)
    return kAudioHardwareIllegalOperationError;
  Kind kind = kindOf(objectID);
  if (kind == Kind::none) return kAudioHardwareBadObjectError;
  // Tells an unknown selector apart from an unknown object before any getter runs. The scope is
  // not checked here; the list getters look at it themselves.
  if (find(kind, address->mSelector) == nullptr) return kAudioHardwareUnknownPropertyError;
  // The answer writes straight into the caller's buffer and size, and lives only for this call.
  Answer out(dataSize, outData, outDataSize);
  return getAnswer(objectID, kind, *address, qualifierDataSize, qualifierData, out);
}

// Checks the driver, address and object, then leaves the rest to setAnswer. Null data is let
// through, because whether it matters depends on the property.
OSStatus setPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                         const AudioObjectPropertyAddress* address, UInt32, const void*,
                         UInt32 dataSize, const void* data) {
  if (!isDriver(driver)) return kAudioHardwareBadObjectError;
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  Kind kind = kindOf(objectID);
  if (kind == Kind::none) return kAudioHardwareBadObjectError;
  return setAnswer(objectID, kind, *address, dataSize, data);
}

}  // namespace veyra::driver
