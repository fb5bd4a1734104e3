// A client connection to the user's PipeWire session: nodes, metadata and streams.
#include "platform/coreaudio/pipewire/PipeWireSession.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/latency-utils.h>
#include <spa/utils/json.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <thread>

#include "platform/coreaudio/RealtimeSection.h"
#include "platform/coreaudio/Types.h"

namespace platform::coreaudio::pipewire {

namespace {

// connect() and reachable() both come here first, since no other PipeWire call may precede
// pw_init. The once flag lets them run on different threads at the same time.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// A null dictionary and an absent key both give an empty string, so callers cannot tell "absent"
// from "empty". Code that needs the difference looks the key up itself, as onNodeInfo does for the
// rate.
std::string str(const spa_dict* props, const char* key) {
  const char* v = props ? spa_dict_lookup(props, key) : nullptr;
  return v ? std::string(v) : std::string();
}

// Entries of a JSON-like array "[ FL FR ]" or "[ MONO ]".
std::uint32_t countArrayItems(const std::string& text) {
  // Text that is not an array gives 0, and so does an empty string. onNodeInfo takes 0 as
  // "unknown" and goes on to count ports. "[ FL FR ]" gives 2.
  spa_json outer, inner;
  spa_json_init(&outer, text.data(), text.size());
  if (spa_json_enter_array(&outer, &inner) <= 0) return 0;
  std::uint32_t n = 0;
  const char* value;
  while (spa_json_next(&inner, &value) > 0) ++n;
  return n;
}

// The "name" member of {"name":"..."}; empty when absent or malformed.
std::string jsonName(const char* value) {
  if (!value) return {};
  spa_json outer, object;
  spa_json_init(&outer, value, std::strlen(value));
  if (spa_json_enter_object(&outer, &object) <= 0) return {};
  // Reads the object as key, value, key, value. Each pass takes one key, then either returns its
  // value or steps over it.
  char key[64];
  while (spa_json_get_string(&object, key, sizeof key) > 0) {
    if (std::strcmp(key, "name") == 0) {
      char name[1024];
      if (spa_json_get_string(&object, name, sizeof name) > 0) return name;
      return {};
    }
    // Steps over the value of another key, so that the next read is a key again. Without this a
    // value that happens to be the text "name" would be taken for the key.
    const char* skip;
    if (spa_json_next(&object, &skip) <= 0) break;
  }
  return {};
}

// Needed because setDefault() puts a node name inside a JSON text: a quote or backslash in the
// name would otherwise end the string early or change it.
std::string jsonQuoted(const std::string& s) {
  std::string out = "\"";
  // The character is unsigned on purpose. Bytes of UTF-8 text from 0x80 up would be negative as
  // signed characters and would fall into the control character branch below.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Gives the fallback for a null value, for text that does not start with a number, and for a
// number below 0 or from 1e7 up. NaN fails the first comparison and infinity the second. Text
// after the number is ignored, so "48000 Hz" gives 48000.
double parseRate(const char* value, double fallback) {
  if (!value) return fallback;
  char* end = nullptr;
  const double r = std::strtod(value, &end);
  return end != value && r >= 0 && r < 1e7 ? r : fallback;
}

struct DeviceProps {
  std::string api, bus, formFactor;
};

// The order of the tests decides. A known bus wins over the virtual flag, so a virtual node with
// bus "usb" counts as USB. A node without any API counts as virtual. One with API "alsa", no bus,
// no "internal" form factor and no virtual flag ends as unknown.
std::uint32_t transportOf(const std::string& api, const std::string& bus,
                          const std::string& formFactor, bool isVirtual) {
  if (api == "bluez5" || bus == "bluetooth") return kAudioDeviceTransportTypeBluetooth;
  if (bus == "usb") return kAudioDeviceTransportTypeUSB;
  if (bus == "pci" || bus == "isa" || formFactor == "internal")
    return kAudioDeviceTransportTypeBuiltIn;
  if (isVirtual || api.empty()) return kAudioDeviceTransportTypeVirtual;
  return kAudioDeviceTransportTypeUnknown;
}

// The context's data loop, where the streams' real-time callbacks run, is
// started by the library unnamed (it takes its starter's name, the
// application's): named here so that thread lists tell it apart.
void nameDataLoopThread(pw_context* context) {
  // Either pointer may be null, when the context has no data loop or the loop has no thread yet;
  // the name is then left as it is. Linux limits a thread name to 15 characters and refuses a
  // longer one, and this one has 13.
  pw_data_loop* data = pw_context_get_data_loop(context);
  spa_thread* thread = data != nullptr ? pw_data_loop_get_thread(data) : nullptr;
  if (thread != nullptr) ::pthread_setname_np(reinterpret_cast<pthread_t>(thread), "veyra-pw-data");
}

}  // namespace

// ---- session ------------------------------------------------------------------------

struct NodeEntry {
  Session::Impl* impl = nullptr;
  PipeWireNode node;
  // Position in the order of appearance. state() sorts by it, because the map is ordered by id and
  // PipeWire gives freed ids to new objects.
  std::uint64_t order = 0;
  // Key into Impl::devices. The initial value matches no device, so a node without a device id
  // uses its own properties alone.
  std::uint32_t deviceID = SPA_ID_INVALID;
  bool isVirtual = false;
  std::string api, bus, formFactor;
  bool ready = false;  // the first info event has arrived
  pw_proxy* proxy = nullptr;
  spa_hook nodeListener{};
};

// Both entries are members of Session::Impl, so their addresses stay fixed while the listener is
// attached. A null proxy means that no such metadata object is bound.
struct MetadataEntry {
  Session::Impl* impl = nullptr;
  std::uint32_t id = SPA_ID_INVALID;
  pw_metadata* proxy = nullptr;
  spa_hook listener{};
  // Chooses the branch in onMetadataProperty and dropMetadata: true for the "settings" object,
  // false for the "default" one.
  bool settings = false;
};

// PipeWire calls the event functions below with the loop lock held, and the public methods take
// the same lock to read or change this state. Two things stand apart: quantum is atomic, so it can
// be read without the lock, and raised has its own mutex.
struct Session::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  std::mutex raiseMutex;
  bool raised = false;  // the data thread is one step above the clients (under raiseMutex)
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};

  bool connected = false;
  // Sequence number of the latest sync() request. onCoreDone ignores an answer with another
  // number, such as the late answer to a request that has timed out.
  int pendingSeq = 0;
  bool syncDone = false;
  // One counter for nodes, stream nodes and ports alike. Its values have gaps within each kind, so
  // only their order means anything.
  std::uint64_t nextOrder = 0;
  std::map<std::uint32_t, std::unique_ptr<NodeEntry>> nodes;
  std::map<std::uint32_t, PipeWireStreamNode> streamNodes;                // by id
  std::map<std::uint32_t, PipeWireLink> links;                            // by id
  std::map<std::uint32_t, std::pair<std::uint64_t, PipeWirePort>> ports;  // by id, with order
  std::vector<pw_proxy*> madeLinks;                                       // link()'s, kept
  std::map<std::uint32_t, std::uint64_t> streamOrder;
  std::set<std::uint32_t> ownNodes;  // nodes of this session's own streams
  std::map<std::uint32_t, DeviceProps> devices;
  MetadataEntry defaults;
  MetadataEntry settings;
  std::string defaultSource, defaultSink;
  double clockRate = 48000.0, forcedRate = 0.0;
  // clock.quantum, clock.min-quantum, clock.force-quantum (0: unset).
  std::uint32_t clockQuantum = 0, minQuantum = 0, forcedQuantum = 0;
  // Holds the result of updateQuantum(), never a raw setting.
  std::atomic<std::uint32_t> quantum{kDefaultQuantum};
  // Runs on the loop's thread under the loop lock, so a handler that blocks holds up every event
  // of the session and every method that takes the lock.
  std::function<void()> changed;

  static constexpr std::uint32_t kDefaultQuantum = 1024;  // PipeWire's default clock.quantum
  // A forced quantum wins outright, even below the minimum. Otherwise it is the larger of the
  // normal quantum and the minimum. With 1024 and a minimum of 2048 the result is 2048; with 256
  // forced as well it is 256; with nothing set it is 1024.
  void updateQuantum() {
    const std::uint32_t q =
        forcedQuantum > 0 ? forcedQuantum
                          : std::max(clockQuantum > 0 ? clockQuantum : kDefaultQuantum, minQuantum);
    quantum.store(q, std::memory_order_relaxed);
  }

  void notify() {
    if (changed) changed();
  }

  // Works field by field: a node's own property wins and the device's fills the gap. A node with
  // API "alsa" and no bus, on a device with bus "usb", is reported as USB.
  void refreshTransport(NodeEntry& e) {
    DeviceProps d;
    if (auto it = devices.find(e.deviceID); it != devices.end()) d = it->second;
    const std::string api = !e.api.empty() ? e.api : d.api;
    const std::string bus = !e.bus.empty() ? e.bus : d.bus;
    const std::string form = !e.formFactor.empty() ? e.formFactor : d.formFactor;
    e.node.transport = transportOf(api, bus, form, e.isVirtual);
  }

  void dropNode(std::uint32_t id) {
    auto it = nodes.find(id);
    if (it == nodes.end()) return;
    // The hook goes first, while both the proxy's listener list and the entry that holds the hook
    // still exist. Erasing the entry with the hook still linked would leave the list pointing into
    // freed memory.
    spa_hook_remove(&it->second->nodeListener);
    if (it->second->proxy) pw_proxy_destroy(it->second->proxy);
    nodes.erase(it);
  }

  // Puts back the values that apply without this object, so that nothing of a vanished one stays
  // in state(). Clearing the proxy also lets onGlobal bind a successor with the same name.
  void dropMetadata(MetadataEntry& m) {
    if (!m.proxy) return;
    spa_hook_remove(&m.listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m.proxy));
    m.proxy = nullptr;
    m.id = SPA_ID_INVALID;
    if (m.settings) {
      clockRate = 48000.0;
      forcedRate = 0.0;
      clockQuantum = minQuantum = forcedQuantum = 0;
      updateQuantum();
    } else {
      defaultSource.clear();
      defaultSink.clear();
    }
  }

  // Forgets everything learned from the server. It runs under the loop lock from onCoreError, or
  // without it from the destructor once the loop thread has ended. The core and the registry stay
  // for the destructor, which needs the proxies gone before it disconnects the core.
  void disconnectAll() {
    while (!nodes.empty()) dropNode(nodes.begin()->first);
    streamNodes.clear();
    links.clear();
    ports.clear();
    for (pw_proxy* proxy : madeLinks) pw_proxy_destroy(proxy);
    madeLinks.clear();
    streamOrder.clear();
    dropMetadata(defaults);
    dropMetadata(settings);
    devices.clear();
  }

  // ---- events ----
  static void onNodeInfo(void* data, const pw_node_info* info) {
    auto* e = static_cast<NodeEntry*>(data);
    const spa_dict* p = info->props;
    // An info event can report other changes, such as the node's state or its ports. Without the
    // property flag the values read earlier stay as they are.
    if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
      std::string description = str(p, PW_KEY_NODE_DESCRIPTION);
      if (description.empty()) description = str(p, PW_KEY_NODE_NICK);
      if (description.empty()) description = e->node.name;
      e->node.description = description;
      std::uint32_t channels = 0;
      if (const char* c = spa_dict_lookup(p, PW_KEY_AUDIO_CHANNELS))
        channels = static_cast<std::uint32_t>(std::atoi(c));
      // The channel count comes from the first source that gives one: audio.channels, then the
      // number of positions, then the node's ports, then 2. A node with only "[ FL FR ]" gets 2
      // here.
      if (channels == 0) channels = countArrayItems(str(p, "audio.position"));
      e->node.channels = channels;
      if (const char* r = spa_dict_lookup(p, PW_KEY_AUDIO_RATE)) {
        const double rate = parseRate(r, 0.0);
        // A rate that is zero or cannot be read leaves the field empty, like a missing property,
        // so readers never see a rate of 0.
        e->node.rate = rate > 0 ? std::optional<double>(rate) : std::nullopt;
      } else {
        e->node.rate.reset();
      }
      if (const char* d = spa_dict_lookup(p, PW_KEY_DEVICE_ID))
        e->deviceID = static_cast<std::uint32_t>(std::atoi(d));
      e->api = str(p, PW_KEY_DEVICE_API);
      e->bus = str(p, PW_KEY_DEVICE_BUS);
      e->formFactor = str(p, PW_KEY_DEVICE_FORM_FACTOR);
      const std::string virt = str(p, PW_KEY_NODE_VIRTUAL);
      e->isVirtual =
          virt == "true" || virt == "1" || str(p, PW_KEY_FACTORY_NAME) == "support.null-audio-sink";
    }
    if (e->node.channels == 0) {
      // A source sends its audio through output ports and a sink receives it through input ports,
      // so the direction decides which number counts. The ports may not exist yet at the first
      // event, hence the last resort of 2.
      const std::uint32_t ports = e->node.source ? info->n_output_ports : info->n_input_ports;
      e->node.channels = ports > 0 ? ports : 2;
    }
    e->impl->refreshTransport(*e);
    // From here on state() lists the node. onGlobal does not notify for it, because channels, rate
    // and transport are known only now.
    e->ready = true;
    e->impl->notify();
  }

  static int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char*,
                                const char* value) {
    // Serves both metadata objects; the data pointer tells which one. A null key means that all
    // properties of the subject were removed, and a null value that this one was.
    auto* m = static_cast<MetadataEntry*>(data);
    Impl& s = *m->impl;
    // Session-wide values are stored under the core's id. Properties of other subjects, such as
    // the target.object that setStreamTarget() writes for a stream node, are ignored.
    if (subject != PW_ID_CORE) return 0;
    if (m->settings) {
      if (!key) {
        s.clockRate = 48000.0;
        s.forcedRate = 0.0;
        s.clockQuantum = s.minQuantum = s.forcedQuantum = 0;
        s.updateQuantum();
      } else if (std::strcmp(key, "clock.quantum") == 0 ||
                 std::strcmp(key, "clock.min-quantum") == 0 ||
                 std::strcmp(key, "clock.force-quantum") == 0) {
        // A removed or unreadable value gives 0, which means "unset" for all three settings. The
        // clamp keeps the conversion to an integer within range.
        const double q = std::clamp(parseRate(value, 0.0), 0.0, 65536.0);
        (key[6] == 'q'   ? s.clockQuantum
         : key[6] == 'm' ? s.minQuantum
                         : s.forcedQuantum) = static_cast<std::uint32_t>(q);
        // Example: a change of clock.quantum from 1024 to 512 while 256 is forced is stored, but
        // the result stays 256 and nobody is notified.
        const auto before = s.quantum.load(std::memory_order_relaxed);
        s.updateQuantum();
        // Only a new quantum is a change of the state (its devices' buffers).
        if (s.quantum.load(std::memory_order_relaxed) == before) return 0;
      } else if (std::strcmp(key, "clock.rate") == 0) {
        s.clockRate = parseRate(value, 48000.0);
        // Zero passes parseRate, but the clock rate has no "unset" value as the forced rate has,
        // so it falls back to 48000.
        if (s.clockRate <= 0) s.clockRate = 48000.0;
      } else if (std::strcmp(key, "clock.force-rate") == 0) {
        s.forcedRate = parseRate(value, 0.0);
      } else {
        return 0;
      }
    } else {
      if (!key) {
        s.defaultSource.clear();
        s.defaultSink.clear();
      } else if (std::strcmp(key, "default.audio.source") == 0) {
        // The value is a JSON object that holds the node's name, not its id. A removed or
        // malformed value gives an empty name, which means no default.
        s.defaultSource = jsonName(value);
      } else if (std::strcmp(key, "default.audio.sink") == 0) {
        s.defaultSink = jsonName(value);
      } else {
        return 0;
      }
    }
    s.notify();
    return 0;
  }

  static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) {
    auto* s = static_cast<Impl*>(data);
    // A property that is missing from a link or a port reads as an empty string, which strtoul
    // turns into 0.
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
      PipeWireLink link;
      link.id = id;
      link.outputNode = static_cast<std::uint32_t>(
          std::strtoul(str(props, PW_KEY_LINK_OUTPUT_NODE).c_str(), nullptr, 10));
      link.inputNode = static_cast<std::uint32_t>(
          std::strtoul(str(props, PW_KEY_LINK_INPUT_NODE).c_str(), nullptr, 10));
      link.outputPort = static_cast<std::uint32_t>(
          std::strtoul(str(props, PW_KEY_LINK_OUTPUT_PORT).c_str(), nullptr, 10));
      link.inputPort = static_cast<std::uint32_t>(
          std::strtoul(str(props, PW_KEY_LINK_INPUT_PORT).c_str(), nullptr, 10));
      s->links[id] = link;
      s->notify();
      return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
      PipeWirePort port;
      port.id = id;
      port.node =
          static_cast<std::uint32_t>(std::strtoul(str(props, PW_KEY_NODE_ID).c_str(), nullptr, 10));
      port.index =
          static_cast<std::uint32_t>(std::strtoul(str(props, PW_KEY_PORT_ID).c_str(), nullptr, 10));
      port.output = str(props, PW_KEY_PORT_DIRECTION) == "out";
      port.monitor = str(props, PW_KEY_PORT_MONITOR) == "true";
      port.name = str(props, PW_KEY_PORT_NAME);
      port.channel = str(props, PW_KEY_AUDIO_CHANNEL);
      // Assigning replaces whatever was stored under a reused id, and the new number puts the port
      // after those already known.
      s->ports[id] = {s->nextOrder++, std::move(port)};
      s->notify();
      return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      const std::string cls = str(props, PW_KEY_MEDIA_CLASS);
      // Stream nodes belong to clients. The registry's own properties are enough for them, so they
      // are not bound and can be announced at once.
      if (cls.rfind("Stream/", 0) == 0) {
        PipeWireStreamNode n;
        n.id = id;
        n.serial = std::strtoull(str(props, PW_KEY_OBJECT_SERIAL).c_str(), nullptr, 10);
        n.name = str(props, PW_KEY_NODE_NAME);
        n.mediaClass = cls;
        n.application = str(props, PW_KEY_APP_NAME);
        s->streamNodes[id] = n;
        s->streamOrder[id] = s->nextOrder++;
        s->notify();
        return;
      }
      // The comparison is exact, so other classes, "Audio/Duplex" for example, are not treated as
      // devices.
      if (cls != "Audio/Source" && cls != "Audio/Sink") return;
      auto e = std::make_unique<NodeEntry>();
      e->impl = s;
      e->order = s->nextOrder++;
      e->node.id = id;
      e->node.source = cls == "Audio/Source";
      e->node.name = str(props, PW_KEY_NODE_NAME);
      e->node.description = str(props, PW_KEY_NODE_DESCRIPTION);
      e->node.serial = std::strtoull(str(props, PW_KEY_OBJECT_SERIAL).c_str(), nullptr, 10);
      e->proxy = static_cast<pw_proxy*>(
          pw_registry_bind(s->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
      if (!e->proxy) return;
      // The listener keeps a pointer to this table and not a copy, so the table must outlive every
      // hook. That is why it is static; the other event tables in the code are static for the same
      // reason.
      static const pw_node_events events = [] {
        pw_node_events ev{};
        ev.version = PW_VERSION_NODE_EVENTS;
        ev.info = &Impl::onNodeInfo;
        return ev;
      }();
      pw_node_add_listener(reinterpret_cast<pw_node*>(e->proxy), &e->nodeListener, &events,
                           e.get());
      // Clears an entry left under the same id before the new one takes its place. The listener's
      // data pointer stays valid through the move, since only the owning pointer moves and not the
      // entry.
      s->dropNode(id);
      s->nodes[id] = std::move(e);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
      // Kept only for refreshTransport(), so its arrival alone changes nothing that state()
      // returns.
      s->devices[id] = DeviceProps{str(props, PW_KEY_DEVICE_API), str(props, PW_KEY_DEVICE_BUS),
                                   str(props, PW_KEY_DEVICE_FORM_FACTOR)};
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
      const std::string name = str(props, PW_KEY_METADATA_NAME);
      MetadataEntry* m = name == "default"    ? &s->defaults
                         : name == "settings" ? &s->settings
                                              : nullptr;
      // The first object of each name is used, and further ones are ignored while it is bound.
      // Binding again would overwrite a hook that is still linked.
      if (!m || m->proxy) return;
      m->impl = s;
      m->settings = m == &s->settings;
      m->id = id;
      m->proxy = static_cast<pw_metadata*>(
          pw_registry_bind(s->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
      if (!m->proxy) return;
      static const pw_metadata_events events = [] {
        pw_metadata_events ev{};
        ev.version = PW_VERSION_METADATA_EVENTS;
        ev.property = &Impl::onMetadataProperty;
        return ev;
      }();
      pw_metadata_add_listener(m->proxy, &m->listener, &events, m);
    }
  }

  static void onGlobalRemove(void* data, std::uint32_t id) {
    auto* s = static_cast<Impl*>(data);
    // An id stands for one global at a time, so the chain ends at the first container that knows
    // it. An id found nowhere, such as that of a client, causes no notification.
    if (s->ports.erase(id)) {
      s->notify();
    } else if (s->links.erase(id) || s->streamNodes.erase(id)) {
      s->streamOrder.erase(id);
      s->notify();
    } else if (s->nodes.count(id)) {
      s->dropNode(id);
      s->notify();
    } else if (s->defaults.id == id) {
      s->dropMetadata(s->defaults);
      s->notify();
    } else if (s->settings.id == id) {
      s->dropMetadata(s->settings);
      s->notify();
    } else if (s->devices.erase(id)) {
      // Nodes of a removed device are removed on their own.
    }
  }

  static void onCoreDone(void* data, std::uint32_t id, int seq) {
    auto* s = static_cast<Impl*>(data);
    // Sets the flag that sync() waits for and wakes it. The signal alone is not enough, as the
    // wait can also end for other reasons.
    if (id == PW_ID_CORE && seq == s->pendingSeq) {
      s->syncDone = true;
      pw_thread_loop_signal(s->loop, false);
    }
  }

  static void onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
    auto* s = static_cast<Impl*>(data);
    // A broken pipe on the core means that the connection is gone; other errors leave the session
    // as it is. The handler is then told of a disconnected, empty state, and the signal ends a
    // waiting sync() before its timeout.
    if (id == PW_ID_CORE && res == -EPIPE) {
      s->connected = false;
      s->disconnectAll();
      s->notify();
      pw_thread_loop_signal(s->loop, false);
    }
  }
};

Session::Session() : impl_(std::make_unique<Impl>()) {}

// Also cleans up after a connect() or reachable() that gave up halfway, so each part is checked
// before it is released. Stopping the loop joins its thread, which must not happen under the loop
// lock. The rest goes from the inside out: proxies, registry, core, context, loop.
Session::~Session() {
  if (!impl_->loop) return;
  pw_thread_loop_stop(impl_->loop);
  // The loop thread has ended: tear down without it.
  impl_->changed = nullptr;
  impl_->disconnectAll();
  if (impl_->registry) {
    spa_hook_remove(&impl_->registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(impl_->registry));
  }
  if (impl_->core) {
    spa_hook_remove(&impl_->coreListener);
    pw_core_disconnect(impl_->core);
  }
  if (impl_->context) pw_context_destroy(impl_->context);
  pw_thread_loop_destroy(impl_->loop);
}

// Returns a session whose first state is complete, or throws SessionUnavailable. A throw drops the
// only reference, so ~Session releases whatever exists by then; each throw happens without the
// loop lock, because stopping the loop needs its thread to run on.
std::shared_ptr<Session> Session::connect(std::chrono::milliseconds timeout) {
  initOnce();
  std::shared_ptr<Session> session(new Session());
  Impl& s = *session->impl_;
  s.loop = pw_thread_loop_new("veyra-pw", nullptr);
  if (!s.loop) throw SessionUnavailable("PipeWire: cannot create the client loop");
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop),
                             pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (!s.context) throw SessionUnavailable("PipeWire: cannot create a context");
  nameDataLoopThread(s.context);
  if (pw_thread_loop_start(s.loop) < 0)
    throw SessionUnavailable("PipeWire: cannot start the client loop");

  // The loop's thread is running from here on, so the core and the registry may be used only under
  // its lock. Holding it until both listeners are attached means that no event can be handled
  // before there is someone to receive it.
  pw_thread_loop_lock(s.loop);
  s.core = pw_context_connect(s.context, pw_properties_new(PW_KEY_APP_NAME, "veyra", nullptr), 0);
  if (!s.core) {
    // Saved before the unlock, which could overwrite errno.
    const int err = errno;
    pw_thread_loop_unlock(s.loop);
    throw SessionUnavailable(std::string("no PipeWire session reachable: ") + std::strerror(err));
  }
  static const pw_core_events coreEvents = [] {
    pw_core_events ev{};
    ev.version = PW_VERSION_CORE_EVENTS;
    ev.done = &Impl::onCoreDone;
    ev.error = &Impl::onCoreError;
    return ev;
  }();
  pw_core_add_listener(s.core, &s.coreListener, &coreEvents, &s);
  s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
  static const pw_registry_events registryEvents = [] {
    pw_registry_events ev{};
    ev.version = PW_VERSION_REGISTRY_EVENTS;
    ev.global = &Impl::onGlobal;
    ev.global_remove = &Impl::onGlobalRemove;
    return ev;
  }();
  pw_registry_add_listener(s.registry, &s.registryListener, &registryEvents, &s);
  s.connected = true;
  pw_thread_loop_unlock(s.loop);

  // Two round trips: the globals, then the node infos and metadata values
  // that binding them asked for.
  for (int i = 0; i < 2; ++i)
    if (!session->sync(timeout))
      throw SessionUnavailable("the PipeWire session did not answer in time");
  return session;
}

// Makes a short-lived connection without a registry, waits for one round trip and drops it all
// when the local session goes out of scope. Every failure, exceptions included, gives false.
bool Session::reachable(std::chrono::milliseconds timeout) {
  try {
    initOnce();
    Session s;
    Impl& i = *s.impl_;
    i.loop = pw_thread_loop_new("veyra-pw-probe", nullptr);
    if (!i.loop) return false;
    i.context = pw_context_new(pw_thread_loop_get_loop(i.loop), nullptr, 0);
    if (!i.context || pw_thread_loop_start(i.loop) < 0) return false;
    pw_thread_loop_lock(i.loop);
    i.core = pw_context_connect(i.context, nullptr, 0);
    if (i.core) {
      static const pw_core_events coreEvents = [] {
        pw_core_events ev{};
        ev.version = PW_VERSION_CORE_EVENTS;
        ev.done = &Impl::onCoreDone;
        ev.error = &Impl::onCoreError;
        return ev;
      }();
      pw_core_add_listener(i.core, &i.coreListener, &coreEvents, &i);
      i.connected = true;
    }
    pw_thread_loop_unlock(i.loop);
    return i.core && s.sync(timeout);
  } catch (...) {
    return false;
  }
}

// When the server answers, it has handled all that was sent before and its events for that have
// been delivered here. False means a timeout or a lost connection. It must not be called on the
// loop's thread, which would then wait for itself.
bool Session::sync(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pw_thread_loop_lock(s.loop);
  if (!s.connected) {
    pw_thread_loop_unlock(s.loop);
    return false;
  }
  s.syncDone = false;
  // The number is stored under the lock, so the answer cannot be handled before pendingSeq holds
  // the value that onCoreDone compares with.
  s.pendingSeq = pw_core_sync(s.core, PW_ID_CORE, s.pendingSeq);
  while (!s.syncDone && s.connected) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The wait takes an absolute time, worked out again on each pass so that early wake-ups do not
    // extend the timeout. With 0.4 ms left the count is cut to 0 and raised to 1 ms, which avoids
    // a busy loop. The lock is released during the wait, letting the loop's thread work.
    timespec abstime;
    pw_thread_loop_get_time(s.loop, &abstime,
                            static_cast<int64_t>(std::max<long long>(left, 1)) * SPA_NSEC_PER_MSEC);
    pw_thread_loop_timed_wait_full(s.loop, &abstime);
  }
  const bool done = s.syncDone && s.connected;
  pw_thread_loop_unlock(s.loop);
  return done;
}

// Returns a copy taken under one lock, so its lists fit together and stay valid after later
// events. Nodes, streams and ports come in order of appearance, links in order of id. Nodes whose
// first info event is still due are left out.
SessionState Session::state() const {
  Impl& s = *impl_;
  SessionState out;
  pw_thread_loop_lock(s.loop);
  out.connected = s.connected;
  std::vector<const NodeEntry*> ready;
  for (auto& [id, e] : s.nodes)
    if (e->ready) ready.push_back(e.get());
  std::sort(ready.begin(), ready.end(), [](auto* a, auto* b) { return a->order < b->order; });
  for (auto* e : ready) out.nodes.push_back(e->node);
  out.defaultSource = s.defaultSource;
  out.defaultSink = s.defaultSink;
  out.clockRate = s.clockRate;
  out.forcedRate = s.forcedRate;
  std::vector<std::pair<std::uint64_t, PipeWireStreamNode>> streams;
  for (const auto& [id, n] : s.streamNodes) {
    PipeWireStreamNode copy = n;
    // Worked out here and not when the node appears, because the registry may announce a node
    // before our stream has learned its id.
    copy.own = s.ownNodes.count(id) != 0;
    streams.emplace_back(s.streamOrder[id], std::move(copy));
  }
  std::sort(streams.begin(), streams.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [order, n] : streams) out.streams.push_back(std::move(n));
  for (const auto& [id, l] : s.links) out.links.push_back(l);
  std::vector<std::pair<std::uint64_t, PipeWirePort>> ports;
  for (const auto& [id, p] : s.ports) ports.push_back(p);
  std::sort(ports.begin(), ports.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [order, p] : ports) out.ports.push_back(std::move(p));
  pw_thread_loop_unlock(s.loop);
  return out;
}

bool Session::link(std::uint32_t outputPort, std::uint32_t inputPort,
                   std::chrono::milliseconds timeout) {
  // Asks the server for a link between two ports, given by global id, and waits until the registry
  // shows it. The timeout applies once to the round trip and once more to the search, so a call
  // can take about twice as long.
  Impl& s = *impl_;
  pw_thread_loop_lock(s.loop);
  pw_proxy* proxy = nullptr;
  if (s.connected) {
    const std::string out = std::to_string(outputPort), in = std::to_string(inputPort);
    pw_properties* props =
        pw_properties_new(PW_KEY_LINK_OUTPUT_PORT, out.c_str(), PW_KEY_LINK_INPUT_PORT, in.c_str(),
                          PW_KEY_OBJECT_LINGER, "false", nullptr);
    proxy = static_cast<pw_proxy*>(pw_core_create_object(
        s.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    // The link is made not to linger, so it lives only as long as its proxy. Keeping the proxy
    // keeps the link until the session is disconnected or destroyed.
    if (proxy) s.madeLinks.push_back(proxy);
  }
  pw_thread_loop_unlock(s.loop);
  if (!proxy || !sync(timeout)) return false;
  // The server announces the link once it has made it.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Each look takes and releases the lock, so the loop's thread can handle the announcement
    // during the pause between two looks.
    const auto now = state();
    for (const auto& l : now.links)
      if (l.outputPort == outputPort && l.inputPort == inputPort) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Session::setChangeHandler(std::function<void()> handler) {
  // The lock keeps the handler from being replaced during a call. Once this returns to another
  // thread, the old handler is no longer running and will not be called again.
  pw_thread_loop_lock(impl_->loop);
  impl_->changed = std::move(handler);
  pw_thread_loop_unlock(impl_->loop);
}

bool Session::setDefault(bool source, const std::string& nodeName) {
  Impl& s = *impl_;
  pw_thread_loop_lock(s.loop);
  bool ok = false;
  // Writes the configured default, a wish addressed to the session manager. The default in force
  // is a separate key that onMetadataProperty follows, so state() changes only when that one does.
  // True means that the request was sent, not that it was granted.
  if (s.defaults.proxy) {
    const std::string value = "{\"name\":" + jsonQuoted(nodeName) + "}";
    ok = pw_metadata_set_property(
             s.defaults.proxy, PW_ID_CORE,
             source ? "default.configured.audio.source" : "default.configured.audio.sink",
             "Spa:String:JSON", value.c_str()) >= 0;
  }
  pw_thread_loop_unlock(s.loop);
  return ok;
}

std::uint32_t Session::quantum() const noexcept {
  // No lock is taken, so a real-time thread may call this. Relaxed order is enough because the
  // number stands alone and no other data is published with it.
  return impl_->quantum.load(std::memory_order_relaxed);
}

bool Session::setStreamTarget(std::uint32_t streamNodeID, std::uint64_t targetSerial) {
  Impl& s = *impl_;
  pw_thread_loop_lock(s.loop);
  bool ok = false;
  // The property belongs to the stream's node, named by its id, while the target is named by its
  // serial. Serials are not reused, so a late request cannot hit a newer node that got the same
  // id.
  if (s.defaults.proxy)
    ok = pw_metadata_set_property(s.defaults.proxy, streamNodeID, "target.object", "Spa:Id",
                                  std::to_string(targetSerial).c_str()) >= 0;
  pw_thread_loop_unlock(s.loop);
  return ok;
}

namespace {

// Carries the request to the data thread and the answer back. An empty reason means success, and a
// priority of 0 means that no real-time priority was found.
struct DataThreadPriority {
  bool raise = false;
  int priority = 0;
  std::string why;
};

// Runs on the data thread itself: the scheduler's own view of it, whoever set it.
int onDataThread(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data) {
  auto& p = *static_cast<DataThreadPriority*>(data);
  const int policy = sched_getscheduler(0);
  sched_param param{};
  if (policy < 0 || sched_getparam(0, &param) != 0) {
    p.why = std::string("its scheduling is unknown: ") + std::strerror(errno);
    return 0;
  }
  // The policy can carry the reset-on-fork flag, which must be masked out for the comparison. The
  // call below passes the policy with the flag, since an unprivileged thread may not clear it.
  const int base = policy & ~SCHED_RESET_ON_FORK;
  if (base != SCHED_FIFO && base != SCHED_RR) {
    p.why = "it has no real-time priority";
    return 0;
  }
  p.priority = param.sched_priority;
  if (!p.raise) return 0;
  if (param.sched_priority >= sched_get_priority_max(base)) {
    p.why = "it runs at the highest real-time priority already";
    return 0;
  }
  // One step up: a thread at 83 asks for 84. If that is refused, the reported priority stays 83,
  // because it is updated only after success.
  param.sched_priority += 1;
  if (sched_setscheduler(0, policy, &param) != 0) {
    p.why = "real-time priority " + std::to_string(param.sched_priority) +
            " was refused: " + std::strerror(errno);
    return 0;
  }
  p.priority = param.sched_priority;
  return 0;
}

DataThreadPriority askDataThread(pw_context* context, bool raise) {
  DataThreadPriority p;
  p.raise = raise;
  pw_data_loop* data = context != nullptr ? pw_context_get_data_loop(context) : nullptr;
  if (data == nullptr || pw_data_loop_get_thread(data) == nullptr) {
    p.why = "the session has no data thread";
    return p;
  }
  // The call blocks until the function has run on the data thread. That makes it valid to hand
  // over a pointer to a local variable and to read the answer right after.
  pw_data_loop_invoke(data, &onDataThread, 0, nullptr, 0, true, &p);
  return p;
}

}  // namespace

// Returns an empty string on success, otherwise the reason. The flag keeps a second call from
// adding another step, 83 to 84 and then 85, and the mutex does so for calls made at the same
// time. After a failure the flag stays false, so a later call tries again.
std::string Session::raiseDataThreadAboveClients() {
  std::lock_guard<std::mutex> lock(impl_->raiseMutex);
  if (impl_->raised) return {};
  std::string why = askDataThread(impl_->context, true).why;
  impl_->raised = why.empty();
  return why;
}

int Session::dataThreadPriority() const { return askDataThread(impl_->context, false).priority; }

bool Session::setSetting(const std::string& key, const std::string& value) {
  Impl& s = *impl_;
  pw_thread_loop_lock(s.loop);
  bool ok = false;
  // True means that the request was sent. The fields in state() follow when the server reports the
  // property back to onMetadataProperty.
  if (s.settings.proxy)
    ok = pw_metadata_set_property(s.settings.proxy, PW_ID_CORE, key.c_str(), nullptr,
                                  value.c_str()) >= 0;
  pw_thread_loop_unlock(s.loop);
  return ok;
}

// ---- streams ------------------------------------------------------------------------

const char* streamStateName(StreamState state) {
  switch (state) {
    case StreamState::connecting: return "connecting";
    case StreamState::paused: return "paused";
    case StreamState::streaming: return "streaming";
    case StreamState::unconnected: return "unconnected";
    case StreamState::error: return "error";
  }
  return "?";
}

// Works on two threads. Processing runs on the data thread; state, format and latency events and
// the public methods use the loop lock. The data thread must not wait for that lock, so what both
// sides need passes through atomics.
struct Stream::Impl {
  Stream* owner = nullptr;
  Session::Impl* session = nullptr;
  StreamOptions options;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  // Points into memory that PipeWire owns and may withdraw. onIOChanged sets it, and the data
  // thread loads it anew in each cycle.
  std::atomic<spa_io_position*> position{nullptr};
  std::string error;         // under the loop lock
  std::uint32_t nodeID = 0;  // under the loop lock
  mutable std::mutex latencyMutex;
  std::optional<Stream::Latency> upstream;  // under latencyMutex
  // Data thread only.
  std::uint64_t lastPosition = 0;
  std::uint64_t lastDuration = 0;
  bool havePosition = false;

  static void onProcess(void* data) {
    auto* s = static_cast<Impl*>(data);
    // Lives until the function returns, so it covers both the processing and the trigger. The
    // trigger comes after process() has queued its buffer, and it also happens in a cycle where no
    // buffer was available.
    realtime::Section section;
    process(s);
    // The stream this one hands on to runs next, in the same graph cycle.
    if (Stream* next = s->options.then; next && next->impl_->stream)
      pw_stream_trigger_process(next->impl_->stream);
  }

  static void process(Impl* s) {
    // Without a free buffer nothing is processed, and the cycle and position counters stay
    // unchanged.
    pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
    if (!b) return;
    spa_buffer* buf = b->buffer;
    const std::uint32_t channels = s->options.channels;
    const std::uint32_t stride = 4 * channels;
    if (buf->n_datas > 0 && buf->datas[0].data && stride > 0) {
      spa_data& d = buf->datas[0];
      std::uint32_t frames = 0;
      float* samples = nullptr;
      if (s->options.capture) {
        // Offset and size come from the other side of the buffer, so both are limited to the
        // mapped memory. The remainder cannot underflow, because the offset is already at most
        // maxsize. 8192 bytes of stereo give 8192 / 8 = 1024 frames.
        const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        frames = size / stride;
        samples = reinterpret_cast<float*>(static_cast<std::uint8_t*>(d.data) + offset);
      } else {
        // Starts from what the buffer can hold and reduces it to what the graph asks for; 0 means
        // no particular wish. A stereo buffer of 8192 bytes holds 1024 frames, and with 256
        // requested the chunk is 256 * 8 = 2048 bytes.
        frames = d.maxsize / stride;
        if (b->requested)
          frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(b->requested, frames));
        samples = static_cast<float*>(d.data);
        d.chunk->offset = 0;
        d.chunk->stride = static_cast<std::int32_t>(stride);
        d.chunk->size = frames * stride;
      }
      // processCycle has precedence, so a stream that sets both callbacks gets only this one. The
      // cycle is marked valid only when the graph's clock is available; streamRate is filled in
      // either way.
      if (frames > 0 && s->options.processCycle) {
        StreamCycle cycle;
        if (const spa_io_position* p = s->position.load(std::memory_order_acquire)) {
          cycle.valid = true;
          cycle.position = p->clock.position;
          cycle.duration = p->clock.duration;
          cycle.nsec = p->clock.nsec;
          cycle.clockID = p->clock.id;
          cycle.rate = p->clock.rate.denom;
        }
        cycle.streamRate = s->owner->formatRate_.load(std::memory_order_relaxed);
        s->options.processCycle(s->options.context, samples, frames, channels, cycle);
      } else if (frames > 0 && s->options.process) {
        s->options.process(s->options.context, samples, frames, channels);
      }
      s->owner->lastFrames_.store(frames, std::memory_order_relaxed);
    }
    if (const spa_io_position* p = s->position.load(std::memory_order_acquire)) {
      const std::uint64_t pos = p->clock.position;
      const std::uint64_t dur = p->clock.duration;
      // Whole cycles missed; the driver's small position corrections are no skip.
      const std::uint64_t expected = s->lastPosition + s->lastDuration;
      // With the last cycle at 48000 and 1024 long, 49024 is expected. Position 51072 gives (2048
      // + 512) / 1024 = 2 missed cycles. Position 49034 is less than half a cycle late and counts
      // as none. The comparison comes first, so a position that went backwards never reaches the
      // unsigned subtraction.
      if (s->havePosition && dur > 0 && pos >= expected + dur / 2)
        s->owner->skipped_.fetch_add((pos - expected + dur / 2) / dur, std::memory_order_relaxed);
      s->lastPosition = pos;
      s->lastDuration = dur;
      s->havePosition = true;
    }
    s->owner->cycles_.fetch_add(1, std::memory_order_relaxed);
    // Each dequeued buffer must go back, also when it carried no frames, or the stream would run
    // out of buffers.
    pw_stream_queue_buffer(s->stream, b);
  }

  static void onIOChanged(void* data, std::uint32_t id, void* area, std::uint32_t size) {
    auto* s = static_cast<Impl*>(data);
    // A removed area arrives as null, and one too small for the structure is treated the same way.
    // The data thread then goes on without clock data.
    if (id == SPA_IO_Position)
      s->position.store(
          area && size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr,
          std::memory_order_release);
  }

  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* s = static_cast<Impl*>(data);
    if (id == SPA_PARAM_Latency) {
      // The latency from the other side of the stream's port: upstream for
      // a capture stream, downstream for a playback one.
      spa_latency_info info;
      std::memset(&info, 0, sizeof info);
      // A removed or unreadable parameter leaves the last known latency in place.
      if (!param || spa_latency_parse(param, &info) < 0) return;
      const spa_direction upstream =
          s->options.capture ? SPA_DIRECTION_OUTPUT : SPA_DIRECTION_INPUT;
      if (info.direction != upstream) return;
      std::lock_guard<std::mutex> lock(s->latencyMutex);
      s->upstream = Stream::Latency{info.max_quantum, static_cast<std::int32_t>(info.max_rate),
                                    static_cast<std::int64_t>(info.max_ns)};
      return;
    }
    if (id != SPA_PARAM_Format) return;
    spa_audio_info_raw info;
    std::memset(&info, 0, sizeof info);
    std::uint32_t rate = 0;
    // The rate becomes 0 when the format is withdrawn or cannot be read, so 0 means that no format
    // is agreed.
    if (param && spa_format_audio_raw_parse(param, &info) >= 0) rate = info.rate;
    s->owner->formatRate_.store(rate, std::memory_order_release);
  }

  // The EnumFormat parameter of the stream's options at `rate`.
  static const spa_pod* enumFormat(spa_pod_builder& builder, const StreamOptions& o,
                                   std::uint32_t rate) {
    // Offers one sample format, interleaved 32-bit floats, which the stride of 4 bytes per channel
    // and the float pointers in process() rely on. The pod lives in the builder's buffer, so it is
    // valid only as long as that buffer.
    spa_audio_info_raw info;
    std::memset(&info, 0, sizeof info);
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate;
    info.channels = o.channels;
    if (o.channels == 1) {
      info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else if (o.channels == 2) {
      info.position[0] = SPA_AUDIO_CHANNEL_FL;
      info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
      info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    return spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
  }

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                             const char* error) {
    // Runs under the loop lock, and so does the stateChanged callback at its end. The error text
    // is kept, so a later change without a text passes on the last one.
    auto* s = static_cast<Impl*>(data);
    StreamState mapped = StreamState::connecting;
    switch (state) {
      case PW_STREAM_STATE_ERROR: mapped = StreamState::error; break;
      case PW_STREAM_STATE_UNCONNECTED: mapped = StreamState::unconnected; break;
      case PW_STREAM_STATE_CONNECTING: mapped = StreamState::connecting; break;
      case PW_STREAM_STATE_PAUSED: mapped = StreamState::paused; break;
      case PW_STREAM_STATE_STREAMING: mapped = StreamState::streaming; break;
    }
    if (error) s->error = error;
    if (const std::uint32_t node = pw_stream_get_node_id(s->stream); node != SPA_ID_INVALID) {
      s->nodeID = node;
      // Records the node as ours, so that state() can mark it. Inserting the same id at every
      // change does no harm in a set.
      s->session->ownNodes.insert(node);
    }
    s->owner->state_.store(mapped, std::memory_order_release);
    if (s->options.stateChanged) s->options.stateChanged(mapped, s->error);
  }
};

std::unique_ptr<Stream> Session::createStream(StreamOptions options) {
  return std::unique_ptr<Stream>(new Stream(shared_from_this(), std::move(options)));
}

// Only a bad channel count throws. Later failures leave an object in the error state with a text
// in error(), so the caller must check the state.
Stream::Stream(std::shared_ptr<Session> session, StreamOptions options)
    : session_(std::move(session)), impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.owner = this;
  s.session = session_->impl_.get();
  s.options = std::move(options);
  // Checked before the properties are allocated, so the exception leaves nothing to free.
  if (s.options.channels == 0 || s.options.channels > 64)
    throw std::invalid_argument("stream channel count out of range");
  const auto& o = s.options;
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           o.capture ? "Capture" : "Playback", PW_KEY_NODE_NAME,
                                           o.nodeName.c_str(), nullptr);
  if (!o.description.empty())
    pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, o.description.c_str());
  if (!o.mediaClass.empty()) pw_properties_set(props, PW_KEY_MEDIA_CLASS, o.mediaClass.c_str());
  if (o.target) pw_properties_set(props, PW_KEY_TARGET_OBJECT, o.target->c_str());
  if (o.captureSink) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  if (!o.latency.empty()) pw_properties_set(props, PW_KEY_NODE_LATENCY, o.latency.c_str());
  if (o.dontReconnect) pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
  // Set last, so an entry here replaces a value derived from the options above; a "node.latency"
  // entry wins over o.latency, for instance.
  for (const auto& [key, value] : o.properties)
    pw_properties_set(props, key.c_str(), value.c_str());

  Session::Impl& si = *s.session;
  pw_thread_loop_lock(si.loop);
  if (!si.connected) {
    pw_thread_loop_unlock(si.loop);
    // Freed by hand only on this path: pw_stream_new takes ownership of the properties.
    pw_properties_free(props);
    state_.store(StreamState::error);
    s.error = "the PipeWire session is gone";
    return;
  }
  s.stream = pw_stream_new(si.core, o.nodeName.c_str(), props);
  if (!s.stream) {
    pw_thread_loop_unlock(si.loop);
    state_.store(StreamState::error);
    s.error = "cannot create a PipeWire stream";
    return;
  }
  static const pw_stream_events events = [] {
    pw_stream_events ev{};
    ev.version = PW_VERSION_STREAM_EVENTS;
    ev.state_changed = &Impl::onStateChanged;
    ev.io_changed = &Impl::onIOChanged;
    ev.process = &Impl::onProcess;
    ev.param_changed = &Impl::onParamChanged;
    return ev;
  }();
  pw_stream_add_listener(s.stream, &s.listener, &events, &s);

  std::uint8_t podBuffer[1024];
  spa_pod_builder builder;
  spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
  const spa_pod* params[1] = {Impl::enumFormat(builder, o, o.rate)};
  // Mapped buffers give process() a plain data pointer. The RT flag makes onProcess run on the
  // data thread and not on the loop's thread.
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (o.autoconnect) flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_AUTOCONNECT);
  if (o.dontReconnect) flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_DONT_RECONNECT);
  // Such a stream is run by pw_stream_trigger_process, which is what onProcess calls for the
  // stream named in another one's `then`.
  if (o.triggered) flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_TRIGGER);
  const int res = pw_stream_connect(s.stream, o.capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                                    PW_ID_ANY, flags, params, 1);
  if (res < 0) {
    s.error = std::string("cannot connect the PipeWire stream: ") + std::strerror(-res);
    state_.store(StreamState::error);
  }
  pw_thread_loop_unlock(si.loop);
}

Stream::~Stream() {
  if (!impl_->stream) return;
  Session::Impl& si = *impl_->session;
  // The lock keeps events and state() away during the teardown. The session itself is still alive,
  // because the stream holds a reference to it.
  pw_thread_loop_lock(si.loop);
  if (impl_->nodeID != 0) si.ownNodes.erase(impl_->nodeID);
  // Removed before the stream is destroyed, so that state changes during the destruction do not
  // reach onStateChanged, which would record the node again and call the owner's callback.
  spa_hook_remove(&impl_->listener);
  // Destroying the stream removes its node from the data loop synchronously.
  pw_stream_destroy(impl_->stream);
  impl_->stream = nullptr;
  pw_thread_loop_unlock(si.loop);
}

std::string Stream::error() const {
  Session::Impl& si = *impl_->session;
  pw_thread_loop_lock(si.loop);
  std::string e = impl_->error;
  pw_thread_loop_unlock(si.loop);
  return e;
}

// Offers the same format at another rate. True means only that the offer was accepted; the agreed
// rate arrives later through onParamChanged.
bool Stream::renegotiate(std::uint32_t rate) {
  Session::Impl& si = *impl_->session;
  pw_thread_loop_lock(si.loop);
  int res = -EINVAL;
  if (impl_->stream) {
    std::uint8_t podBuffer[1024];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
    const spa_pod* params[1] = {Impl::enumFormat(builder, impl_->options, rate)};
    // Only a paused stream negotiates again; a running one would merely
    // drop its format.
    pw_stream_set_active(impl_->stream, false);
    res = pw_stream_update_params(impl_->stream, params, 1);
    pw_stream_set_active(impl_->stream, true);
  }
  pw_thread_loop_unlock(si.loop);
  return res >= 0;
}

// Publishes the same fixed amount in two forms, as the stream's processing latency and as the
// latency of its port. Minimum and maximum are equal because the amount has no range. A stream
// that could not be created gives false.
bool Stream::setProcessLatency(const Latency& latency) {
  Session::Impl& si = *impl_->session;
  pw_thread_loop_lock(si.loop);
  int res = -EINVAL;
  if (impl_->stream) {
    std::uint8_t podBuffer[1024];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
    spa_process_latency_info info;
    std::memset(&info, 0, sizeof info);
    info.quantum = latency.quantum;
    info.rate = latency.frames;
    info.ns = latency.ns;
    // The stream's own port says what it adds downstream (its direction):
    // the graph adds it to the latency it reports past the stream.
    spa_latency_info port;
    std::memset(&port, 0, sizeof port);
    port.direction = impl_->options.capture ? SPA_DIRECTION_INPUT : SPA_DIRECTION_OUTPUT;
    port.min_quantum = port.max_quantum = latency.quantum;
    port.min_rate = port.max_rate = static_cast<std::uint32_t>(latency.frames);
    port.min_ns = port.max_ns = static_cast<std::uint64_t>(latency.ns);
    const spa_pod* params[2] = {
        spa_process_latency_build(&builder, SPA_PARAM_ProcessLatency, &info),
        spa_latency_build(&builder, SPA_PARAM_Latency, &port)};
    res = pw_stream_update_params(impl_->stream, params, 2);
  }
  pw_thread_loop_unlock(si.loop);
  return res >= 0;
}

std::optional<Stream::Latency> Stream::upstreamLatency() const {
  // Has its own mutex, so reading does not wait for the loop. The result is empty until the first
  // latency from the upstream side arrives.
  std::lock_guard<std::mutex> lock(impl_->latencyMutex);
  return impl_->upstream;
}

// Gives 0 until a state change has brought the node's id.
std::uint32_t Stream::nodeID() const {
  Session::Impl& si = *impl_->session;
  pw_thread_loop_lock(si.loop);
  const std::uint32_t id = impl_->nodeID;
  pw_thread_loop_unlock(si.loop);
  return id;
}

}  // namespace platform::coreaudio::pipewire
