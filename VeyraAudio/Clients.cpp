// Client tracking of the main device and its two custom properties: whether,
// and how many, clients other than the application itself are doing IO.

#include <algorithm>
#include <cstring>

#include "VeyraAudio/Driver.h"

namespace veyra::driver {

namespace {

// Keeps the main device's client records and derives from them how many clients count: those doing
// IO that are not the application itself. Records fill the front of a fixed array, and clientMutex
// guards both the array and its count, so the helpers ending in Locked expect the caller to hold
// it. The host adds and removes clients, while setClientDoingIO changes a flag and returns the
// count on both sides of the change. Clients of the companion device are accepted but not
// recorded.
bool isCounted(const DriverClientRecord& r) { return r.isDoingIO && !r.isSelf; }

std::size_t countedLocked(const DriverState& s) {
  return static_cast<std::size_t>(
      std::count_if(s.clients.begin(),
                    s.clients.begin() + static_cast<std::ptrdiff_t>(s.clientCount), isCounted));
}

DriverClientRecord* findLocked(DriverState& s, UInt32 clientID) {
  for (std::size_t i = 0; i < s.clientCount; ++i)
    if (s.clients[i].clientID == clientID) return &s.clients[i];
  return nullptr;
}

// Shifts the later records down one place, which keeps their order; index must be below
// clientCount. A pointer to the removed record or a later one no longer refers to the same client.
void removeAtLocked(DriverState& s, std::size_t index) {
  std::move(s.clients.begin() + static_cast<std::ptrdiff_t>(index) + 1,
            s.clients.begin() + static_cast<std::ptrdiff_t>(s.clientCount),
            s.clients.begin() + static_cast<std::ptrdiff_t>(index));
  --s.clientCount;
}

// Copies the identifier as UTF-8, cut to 255 bytes on a character boundary.
void copyBundleID(CFStringRef bundleID, char (&out)[kBundleIDBytes]) {
  out[0] = '\0';
  if (bundleID == nullptr) return;
  const char* text = CFStringGetCStringPtr(bundleID, kCFStringEncodingUTF8);
  if (text == nullptr) return;
  std::size_t n = std::strlen(text);
  // text[n] is the first byte dropped. While it is a continuation byte the cut moves back: with a
  // three-byte character at bytes 254 to 256, n goes from 255 to 254 and the whole character is
  // left out.
  if (n > kBundleIDBytes - 1) {
    n = kBundleIDBytes - 1;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, text, n);
  out[n] = '\0';
}

void fill(DriverClientRecord& r, const AudioServerPlugInClientInfo& info) {
  r.clientID = info.mClientID;
  r.processID = info.mProcessID;
  r.isDoingIO = false;
  copyBundleID(info.mBundleID, r.bundleID);
  static const CFStringRef applicationID = CFStringMakeConstantString(kApplicationBundleID);
  // Compares the full string, so cutting the stored copy cannot change the answer.
  r.isSelf = info.mBundleID != nullptr && CFEqual(info.mBundleID, applicationID);
}

OSStatus checkClientCall(AudioServerPlugInDriverRef driver, AudioObjectID device,
                         const AudioServerPlugInClientInfo* clientInfo) {
  if (!isDriver(driver)) return kAudioHardwareBadObjectError;
  if (device != kObjectDevice && device != kObjectCompanion) return kAudioHardwareBadObjectError;
  if (clientInfo == nullptr) return kAudioHardwareIllegalOperationError;
  return kAudioHardwareNoError;
}

}  // namespace

OSStatus addDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                         const AudioServerPlugInClientInfo* clientInfo) {
  if (OSStatus e = checkClientCall(driver, device, clientInfo)) return e;
  if (device == kObjectCompanion) return kAudioHardwareNoError;
  DriverState& s = state();
  std::lock_guard lock(s.clientMutex);
  // A repeated ID rewrites its record in place, which also clears its IO flag.
  if (DriverClientRecord* r = findLocked(s, clientInfo->mClientID)) {
    fill(*r, *clientInfo);
    return kAudioHardwareNoError;
  }
  if (s.clientCount == kClientCapacity) {
    auto end = s.clients.begin() + static_cast<std::ptrdiff_t>(s.clientCount);
    // New records join at the end, so the first idle one found is the one that joined earliest.
    auto idle = std::find_if(s.clients.begin(), end,
                             [](const DriverClientRecord& r) { return !r.isDoingIO; });
    if (idle == end) return kAudioHardwareNoError;  // every record is doing IO: not recorded
    removeAtLocked(s, static_cast<std::size_t>(idle - s.clients.begin()));
  }
  fill(s.clients[s.clientCount++], *clientInfo);
  return kAudioHardwareNoError;
}

OSStatus removeDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                            const AudioServerPlugInClientInfo* clientInfo) {
  if (OSStatus e = checkClientCall(driver, device, clientInfo)) return e;
  if (device == kObjectCompanion) return kAudioHardwareNoError;
  DriverState& s = state();
  bool wasCounted = false;
  {
    std::lock_guard lock(s.clientMutex);
    if (DriverClientRecord* r = findLocked(s, clientInfo->mClientID)) {
      // Read before the removal, because the next record moves into the slot r points to.
      wasCounted = isCounted(*r);
      removeAtLocked(s, static_cast<std::size_t>(r - s.clients.data()));
    }
  }
  // Sent after the lock is released: countedClients takes the same mutex, so a host that asks for
  // the count in response must not find it held here.
  if (wasCounted) reportPropertyChanged(kObjectDevice, kPropertyTalkingClientsIndicator);
  return kAudioHardwareNoError;
}

ClientIOChange setClientDoingIO(UInt32 clientID, bool doingIO) {
  DriverState& s = state();
  std::lock_guard lock(s.clientMutex);
  // Both counts are taken under one lock, so a difference comes from this call alone. For an
  // unknown client or the application's own they are equal.
  ClientIOChange change{countedLocked(s), 0, false, false};
  if (DriverClientRecord* r = findLocked(s, clientID)) {
    change.found = true;
    change.wasDoingIO = r->isDoingIO;
    r->isDoingIO = doingIO;
  }
  change.countedAfter = countedLocked(s);
  return change;
}

std::size_t countedClients() {
  DriverState& s = state();
  std::lock_guard lock(s.clientMutex);
  return countedLocked(s);
}

}  // namespace veyra::driver
