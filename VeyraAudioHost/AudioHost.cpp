// The driver host service (see AudioHost.h). The nodes' process callbacks run
// on the PipeWire session's data thread; attaching the driver runs on the
// constructing thread and on the folder-watch thread (the plug-in host's for one
// folder, the host's own for two).
#include "VeyraAudioHost/AudioHost.h"
#include "VeyraAudioHost/ReaderPosition.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/Bootstrap.h"
#include "platform/coreaudio/PlugInHost.h"
#include "VeyraAudio/DriverFolders.h"
#include "VeyraAudioHost/RecorderMemory.h"
#include "platform/coreaudio/pipewire/PipeWireSession.h"

namespace veyra::audiohost {

namespace ca = platform::coreaudio;
namespace pw = platform::coreaudio::pipewire;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kChannels = 2;  // the driver's stream layout

std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

AudioHostOptions parseAudioHostOptions(const std::vector<std::string>& arguments) {
  AudioHostOptions o;
  o.plugInFolder = identity::kLocalDriverFolder;
  o.packagedPlugInFolder = identity::kPackagedDriverFolder;
  // A folder named on purpose is the only one, unless the package's is named too.
  if (auto env = environment("VEYRA_DRIVER_FOLDER"); !env.empty()) {
    o.plugInFolder = env;
    o.packagedPlugInFolder.clear();
  }
  bool packagedNamed = false;
  const std::string state = environment("XDG_STATE_HOME");
  if (!state.empty() && fs::path(state).is_absolute())
    o.stateFolder = fs::path(state) / "veyra-audio-host";
  else if (auto home = environment("HOME"); !home.empty())
    o.stateFolder = fs::path(home) / ".local/state/veyra-audio-host";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= arguments.size() || arguments[i + 1].empty())
        throw std::invalid_argument(a + " needs a folder");
      return arguments[++i];
    };
    if (a == "--plug-in-folder") {
      o.plugInFolder = value();
      if (!packagedNamed) o.packagedPlugInFolder.clear();
    } else if (a == "--package-plug-in-folder") {
      o.packagedPlugInFolder = value();
      packagedNamed = true;
    } else if (a == "--state-folder")
      o.stateFolder = value();
    else
      throw std::invalid_argument("unknown argument " + a);
  }
  if (o.plugInFolder.empty()) throw std::invalid_argument("no plug-in folder");
  if (o.stateFolder.empty()) throw std::invalid_argument("no state folder (set XDG_STATE_HOME)");
  return o;
}

namespace {

// One of the four nodes and the driver IO behind it.
struct Node {
  AudioHost::Impl* host = nullptr;
  const char* name = "";
  bool reader = false;
  bool mainDevice = false;
  std::atomic<ca::PlugInDriverIO*> io{nullptr};
  std::atomic<int> busy{0};
  // The graph's rate when it differs from the node's format (0: they agree);
  // the watcher thread then offers the node's format again at that rate.
  std::atomic<std::uint32_t> graphRateToTake{0};
  std::unique_ptr<pw::Stream> stream;
  // Data thread: where a reader's next read starts and a writer's next write
  // (ReaderPosition, WriterPosition), and the writer a reader reads after.
  ReaderPosition readPosition;
  WriterPosition writePosition;
  const Node* writer = nullptr;

  // Swaps the driver IO; the old one is deleted once no cycle uses it.
  void attach(std::unique_ptr<ca::PlugInDriverIO> next) {
    ca::PlugInDriverIO* old = io.exchange(next.release(), std::memory_order_acq_rel);
    while (busy.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    delete old;
  }
  static void process(void* context, float* samples, std::uint32_t frames, std::uint32_t channels,
                      const pw::StreamCycle& cycle) noexcept;
};

}  // namespace

struct AudioHost::Impl {
  AudioHostOptions options;
  std::shared_ptr<pw::Session> session;
  std::shared_ptr<ca::AudioServer> server;
  std::shared_ptr<ca::AudioServer> previousServer;
  Node source, sink, companionIn, companionOut;
  std::mutex attachMutex;
  // Held while the nodes' streams are made or withdrawn (attaching) and while the watcher
  // thread uses them.
  std::mutex streamsMutex;
  std::atomic<bool> attached{false};
  std::atomic<bool> published{false};
  std::atomic<int> attachments{0};
  // Data thread only: the cycle's sample time.
  std::uint64_t lastNsec = 0;
  double sampleTime = 0;
  std::uint64_t lastDuration = 0;
  bool running = false;
  // When a node last ran (steady clock, ns), and how often the graph came
  // back after an idle stretch (each time the loopback was left behind).
  std::int64_t lastRunNs = 0;
  std::atomic<std::uint64_t> resumes{0};
  std::atomic<std::uint64_t> cycles{0};
  // The watcher thread: remembers the recorders of "Veyra Audio" and, once
  // after the start, moves the remembered ones back.
  std::thread watcher;
  std::mutex watchMutex;
  std::condition_variable watchWake;
  bool watchStop = false;     // under watchMutex
  bool watchChanged = false;  // under watchMutex
  std::atomic<int> movedBack{0};
  std::atomic<bool> restoreDone{false};

  Node* nodes[4] = {&source, &sink, &companionIn, &companionOut};

  // The folder whose bundle is loaded (under folderMutex), and the thread that
  // follows both folders when there are two. While it moves the driver from one
  // folder to the other, the plug-in host's change reports attach nothing: the
  // new driver is attached once, behind the same nodes.
  mutable std::mutex folderMutex;
  fs::path loadedFolder;
  std::atomic<bool> switching{false};
  std::thread folderWatcher;
  std::mutex folderWatchMutex;
  std::condition_variable folderWake;
  bool folderWatchStop = false;  // under folderWatchMutex

  std::vector<fs::path> folders() const {
    std::vector<fs::path> all{options.plugInFolder};
    if (!options.packagedPlugInFolder.empty()) all.push_back(options.packagedPlugInFolder);
    return all;
  }
  fs::path currentFolder() const {
    std::lock_guard<std::mutex> lock(folderMutex);
    return loadedFolder;
  }

  // Why each bundle was last not used, so that each reason is logged once.
  std::mutex reportMutex;
  std::map<fs::path, std::string> reported;  // under reportMutex
  void reportUnused(const fs::path& bundle, const std::string& why) {
    std::lock_guard<std::mutex> lock(reportMutex);
    std::string& last = reported[bundle];
    if (last == why) return;
    last = why;
    std::fprintf(stderr, "veyra-audio-host: %s is not used: %s\n", bundle.c_str(), why.c_str());
  }
  void reportUsed(const fs::path& bundle) {
    std::lock_guard<std::mutex> lock(reportMutex);
    reported.erase(bundle);
  }

  // The folders whose bundle may be loaded, best first; the others' bundles
  // (a bundle there that fails a check) are reported.
  std::vector<driver::DriverFolderChoice> candidates() {
    for (const fs::path& folder : folders()) {
      const fs::path bundle = folder / identity::kDriverBundleName;
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(bundle, ec))) continue;
      auto problem = driver::driverBundleProblem(folder);
      if (!problem && !driver::installedDriverBundleVersion(folder))
        problem = "its Info.plist has no CFBundleShortVersionString";
      if (problem) reportUnused(bundle, *problem);
    }
    return driver::rankDriverFolders(folders());
  }

  // The bundles that did not load, with their signatures then (settle's thread only).
  std::map<fs::path, std::string> failedLoads;

  // Whether the driver's plug-in came from the folder's bundle.
  bool driverLoadedFrom(const fs::path& folder) {
    auto& host = server->plugIns();
    const auto list = ca::readObjectListProperty(
        ca::kAudioObjectSystemObject, ca::globalAddress(ca::kAudioHardwarePropertyPlugInList));
    if (!list) return false;
    const std::string bundle = (folder / identity::kDriverBundleName).lexically_normal().string();
    for (ca::AudioObjectID p : *list)
      if (host.bundlePathOf(p) == bundle &&
          ca::readStringProperty(p, ca::globalAddress(ca::kAudioPlugInPropertyBundleID)) ==
              kDriverBundleID)
        return true;
    return false;
  }

  // Runs the best bundle that loads: the loaded folder's is brought in line
  // with its folder (replaced, removed, back); when it is not the best any
  // more, or does not load, the next folder's is loaded in its place. A
  // bundle that fails a check or does not load is reported once, and the
  // next one runs: "Veyra Audio" stays while any folder has a driver that works.
  void settle(bool initial) {
    auto& host = server->plugIns();
    const fs::path before = currentFolder();
    for (const auto& choice : candidates()) {
      const fs::path bundle = choice.folder / identity::kDriverBundleName;
      // A bundle that did not load is tried again only once it changes: the
      // driver that runs is not reloaded for it on every look at the folders.
      if (const auto failed = failedLoads.find(bundle);
          failed != failedLoads.end() && failed->second == signatureOf(bundle))
        continue;
      bool changed = true;
      if (!initial && choice.folder == before) {
        // Attached below once it loads: a replacement that fails leaves the
        // nodes in place for the next folder's driver.
        switching.store(true);
        changed = host.rescanFolder(before.string());
        switching.store(false);
      } else {
        moveTo(choice.folder);
      }
      if (driverLoadedFrom(choice.folder)) {
        failedLoads.erase(bundle);
        reportUsed(bundle);
        if (changed) {
          if (!initial && choice.folder != before)
            std::fprintf(stderr, "veyra-audio-host: the driver moves from %s to %s\n",
                         before.c_str(), choice.folder.c_str());
          attach();
        }
        return;
      }
      failedLoads[bundle] = signatureOf(bundle);
      const std::string why = host.lastError();
      const std::string prefix = bundle.lexically_normal().string() + ": ";
      reportUnused(bundle, why.starts_with(prefix) ? "it did not load: " + why.substr(prefix.size())
                                                   : std::string("it did not load"));
    }
    // No folder has a driver that loads.
    if (initial || !before.empty()) moveTo(options.plugInFolder);
    attach();
  }

  // The loaded folder's bundle goes and `folder`'s is loaded, with no
  // attachment in between (the caller attaches).
  void moveTo(const fs::path& folder) {
    auto& host = server->plugIns();
    switching.store(true);
    const fs::path current = currentFolder();
    if (!current.empty()) host.unloadBundle((current / identity::kDriverBundleName).string());
    {
      std::lock_guard<std::mutex> lock(folderMutex);
      loadedFolder = folder;
    }
    host.rescanFolder(folder.string());
    switching.store(false);
  }

  // The graph idled when no node ran for this long (the cycles of a running
  // graph are at most 8192 frames, 186 ms at 44.1 kHz, apart), or when the
  // clock moved on by more than four of the last cycles at once.
  static constexpr std::int64_t kIdleNs = 250'000'000;
  // How far the sample time jumps when the graph comes back: a whole ring.
  static constexpr double kResumeJump = 65536;

  double cycleTime(const pw::StreamCycle& c) noexcept {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    const bool rested = running && now - lastRunNs > kIdleNs;
    lastRunNs = now;
    if (!running || c.nsec != lastNsec || rested) {
      // A new cycle: the sample time moves on by the last cycle's length, so
      // it stays continuous when the graph's driver (and its counter) changes.
      const std::uint64_t rate = c.rate != 0 ? c.rate : 48000;
      const bool resumed =
          rested || (running && lastDuration != 0 && c.nsec > lastNsec &&
                     c.nsec - lastNsec > 4 * lastDuration * 1'000'000'000ull / rate);
      sampleTime = running ? sampleTime + static_cast<double>(lastDuration) : double(1u << 24);
      if (resumed) {
        // Back after an idle stretch (every writer and recorder had stopped;
        // the clock did not run meanwhile). What the driver's rings still hold
        // is old audio at the very next sample times: the sample time jumps a
        // whole ring ahead, where nothing was ever written, and every reader
        // starts again at the cycle's own time, so a new recorder gets
        // silence until something writes again.
        sampleTime += kResumeJump;
        for (Node* n : nodes) {
          n->readPosition.forget();
          n->writePosition.forget();
        }
        resumes.fetch_add(1, std::memory_order_relaxed);
      }
      running = true;
      lastNsec = c.nsec;
      lastDuration = c.duration;
      cycles.fetch_add(1, std::memory_order_relaxed);
    }
    return sampleTime;
  }

  void attach() {
    std::lock_guard<std::mutex> lock(attachMutex);
    std::optional<ca::AudioObjectID> plugIn;
    if (const auto list = ca::readObjectListProperty(
            ca::kAudioObjectSystemObject, ca::globalAddress(ca::kAudioHardwarePropertyPlugInList)))
      for (ca::AudioObjectID p : *list)
        if (ca::readStringProperty(p, ca::globalAddress(ca::kAudioPlugInPropertyBundleID)) ==
            kDriverBundleID)
          plugIn = p;
    std::optional<ca::AudioObjectID> main, companion;
    if (plugIn) {
      main = ca::translateUIDToDevice(*plugIn, kMainDeviceUID);
      companion = ca::translateUIDToDevice(*plugIn, kCompanionDeviceUID);
    }
    auto& host = server->plugIns();
    auto open = [&](const std::optional<ca::AudioObjectID>& device) {
      return device ? host.openDriverIO(*device) : nullptr;
    };
    auto a = open(main), b = open(main), c = open(companion), d = open(companion);
    const bool ok =
        a && b && c && d && a->channels(true) == kChannels && c->channels(false) == kChannels;
    if (!ok) a.reset(), b.reset(), c.reset(), d.reset();
    source.attach(std::move(a));
    sink.attach(std::move(b));
    companionIn.attach(std::move(c));
    companionOut.attach(std::move(d));
    attached.store(ok);
    if (!ok && published.load()) {
      // The driver went away (removed, not replaced): nothing would reach "Veyra Audio"
      // any more, so its nodes go too, and clients see the device leave instead of a
      // silent one; they come back once a driver is there again.
      withdraw();
      std::fprintf(stderr, "veyra-audio-host: the driver is gone; the nodes are withdrawn\n");
    }
    if (ok) {
      const int n = attachments.fetch_add(1) + 1;
      publish();
      const fs::path folder = currentFolder();
      const auto version = driver::installedDriverBundleVersion(folder);
      std::fprintf(stderr, "veyra-audio-host: driver attached (%d): version %s from %s\n", n,
                   version ? version->c_str() : "?", folder.c_str());
    } else {
      // Why: a bundle of the folder that did not load (broken, or not a driver).
      const std::string why = host.lastError();
      std::fprintf(stderr, "veyra-audio-host: no driver%s%s; the nodes are silent\n",
                   why.empty() ? "" : ": ", why.c_str());
    }
  }

  void withdraw() {
    std::lock_guard<std::mutex> lock(streamsMutex);
    published.store(false);
    // No process callback runs after its stream is gone; the writers go first, since each
    // starts its reader's cycles.
    for (Node* n : {&companionIn, &sink, &source, &companionOut}) n->stream.reset();
    forwarded[0].reset();
    forwarded[1].reset();
  }

  void publish() {
    if (published.load()) return;
    std::lock_guard<std::mutex> lock(streamsMutex);
    auto make = [&](Node& node, const char* name, const char* mediaClass, const char* description,
                    bool device, pw::Stream* then) {
      pw::StreamOptions o;
      node.name = name;
      o.capture = !node.reader;  // a reader node plays what it reads into the graph
      o.nodeName = name;
      o.description = description;
      o.mediaClass = mediaClass;
      o.autoconnect = false;
      o.dontReconnect = false;
      o.channels = kChannels;
      // The graph's own rate, whatever it is: a cycle's duration is then
      // exactly the frames each node hands over, so the sample time stays one
      // clock for all four (a fixed rate would be converted per node).
      o.rate = 0;
      o.processCycle = &Node::process;
      o.context = &node;
      o.triggered = node.reader;
      o.then = then;
      o.properties = {{"node.group", kNodeGroup},
                      {"media.role", "Communication"},
                      {"application.name", identity::kApplicationName}};
      if (device) {
        o.properties.emplace_back("priority.session", kDevicePriority);
      } else {
        // The companion's nodes only link the application to the driver:
        // never moved elsewhere, and virtual, so mixers that list what
        // applications play and record leave them out (the Pulse server names
        // no client for a virtual stream). (Marked monitor streams, which
        // level meters leave out, they stopped following the graph's rate
        // changes.)
        o.properties.emplace_back("node.dont-reconnect", "true");
        o.properties.emplace_back("node.virtual", "true");
      }
      node.stream = session->createStream(std::move(o));
    };
    // Each reader runs in the cycle of its writer, right after it: the writer
    // starts the reader's cycle once it has written, so a cycle's frames
    // cross the driver in that cycle. Readers first, so their writers can
    // name them.
    make(source, kSourceNodeName, "Audio/Source", identity::kMainDeviceName, true, nullptr);
    make(companionOut, kCompanionOutNodeName, "Stream/Output/Audio", identity::kCompanionDeviceName,
         false, nullptr);
    make(sink, kSinkNodeName, "Audio/Sink", identity::kMainDeviceName, true,
         companionOut.stream.get());
    make(companionIn, kCompanionInNodeName, "Stream/Input/Audio", identity::kCompanionDeviceName,
         false, source.stream.get());
    published.store(true);
  }

  // Watcher thread. A frame crosses the driver in the cycle it was written,
  // so "Veyra Audio" adds nothing of its own: its latency is that of what
  // reaches the companion (the application's leg reports its own), and the
  // companion's input that of what plays into "Veyra Audio". Each reader
  // node passes on, as the latency it adds, the latency its writer node is
  // told of, so recorders and players see the whole path.
  std::optional<pw::Stream::Latency> forwarded[2];
  void forwardLatencies() {
    const std::pair<Node*, Node*> paths[2] = {{&companionIn, &source}, {&sink, &companionOut}};
    for (int i = 0; i < 2; ++i) {
      const auto latency =
          paths[i].first->stream->upstreamLatency().value_or(pw::Stream::Latency{});
      if (forwarded[i] == latency) continue;
      if (paths[i].second->stream->setProcessLatency(latency)) forwarded[i] = latency;
    }
  }

  void sessionChanged() {
    std::lock_guard<std::mutex> lock(watchMutex);
    watchChanged = true;
    watchWake.notify_one();
  }

  // What a look at the folders can tell apart: every entry under each bundle
  // (name, file number, size, modification time).
  std::string foldersSignature() const {
    std::string signature;
    for (const fs::path& folder : folders()) signature += signatureOf(folder);
    return signature;
  }
  // Every entry under `path` (name, file number, size, modification time,
  // owner and mode).
  static std::string signatureOf(const fs::path& path) {
    std::string signature = path.string() + '\n';
    std::error_code ec;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      signature += it->path().string() + ' ' + std::to_string(st.st_ino) + ' ' +
                   std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtim.tv_sec) + '.' +
                   std::to_string(st.st_mtim.tv_nsec) + ' ' + std::to_string(st.st_uid) + ' ' +
                   std::to_string(st.st_mode) + '\n';
    }
    return signature;
  }

  // Folder-watch thread (two folders): looks every 250 ms and acts on a change
  // once the folders have stayed the same for one more look, so a bundle being
  // written (a package's files unpacked one by one) is taken whole.
  void watchFolders() {
    using namespace std::chrono_literals;
    std::string seen = foldersSignature();
    bool pending = false;
    std::unique_lock<std::mutex> lock(folderWatchMutex);
    while (!folderWatchStop) {
      folderWake.wait_for(lock, 250ms, [&] { return folderWatchStop; });
      if (folderWatchStop) break;
      lock.unlock();
      std::string now = foldersSignature();
      if (now != seen) {
        seen = std::move(now);
        pending = true;
      } else if (pending) {
        pending = false;
        settle(false);
      }
      lock.lock();
    }
  }

  // Watcher thread. The recorders remembered by the previous run are moved
  // back as soon as the source node is in the registry; the file is written
  // again only after a grace period for those moves to link, and then on
  // every change of the recorders linked to the source.
  void watch() {
    using namespace std::chrono_literals;
    const fs::path file = options.stateFolder / "recorders";
    const auto remembered = readRememberedRecorders(file);
    auto written = remembered;
    std::optional<std::vector<RememberedRecorder>> failed;  // the list last refused
    std::optional<std::chrono::steady_clock::time_point> restoredAt;
    std::unique_lock<std::mutex> lock(watchMutex);
    while (!watchStop) {
      watchWake.wait_for(lock, 250ms, [&] { return watchStop || watchChanged; });
      if (watchStop) break;
      watchChanged = false;
      lock.unlock();
      std::unique_lock<std::mutex> streams(streamsMutex);
      for (Node* node : nodes)
        if (const std::uint32_t rate = node->graphRateToTake.exchange(0); rate != 0 && published)
          if (node->stream->renegotiate(rate))
            std::fprintf(stderr, "veyra-audio-host: %s moves to the graph's rate, %u Hz\n",
                         node->name, rate);
      if (published.load()) forwardLatencies();
      const std::uint32_t sourceID = published.load() ? source.stream->nodeID() : 0;
      if (sourceID != 0) {
        const auto state = session->state();
        if (!restoredAt) {
          const auto node =
              std::find_if(state.nodes.begin(), state.nodes.end(),
                           [&](const pw::PipeWireNode& n) { return n.id == sourceID; });
          if (node != state.nodes.end()) {
            int moved = 0;
            for (std::uint32_t stream : recordersToMoveBack(state, remembered, sourceID))
              moved += session->setStreamTarget(stream, node->serial) ? 1 : 0;
            if (moved > 0)
              std::fprintf(stderr, "veyra-audio-host: moved %d recorder(s) back to Veyra Audio\n",
                           moved);
            movedBack.store(moved);
            restoredAt = std::chrono::steady_clock::now();
            restoreDone.store(true);
          }
        } else if (std::chrono::steady_clock::now() - *restoredAt > 2s) {
          const auto now = recordersOf(state, sourceID);
          if (now != written && now != failed) {
            if (writeRememberedRecorders(file, now)) {
              written = now;
              failed.reset();
            } else {
              // Said once per list that could not be written, not every round.
              std::fprintf(stderr,
                           "veyra-audio-host: the recorders of Veyra Audio could not be written "
                           "to %s; after a restart they stay where the session manager moves "
                           "them\n",
                           file.c_str());
              failed = now;
            }
          }
        }
      }
      streams.unlock();
      lock.lock();
    }
  }
};

void Node::process(void* context, float* samples, std::uint32_t frames, std::uint32_t channels,
                   const pw::StreamCycle& cycle) noexcept {
  auto* node = static_cast<Node*>(context);
  const double t = node->host->cycleTime(cycle);
  node->busy.fetch_add(1, std::memory_order_acq_rel);
  ca::PlugInDriverIO* io = node->io.load(std::memory_order_acquire);
  // A node still at another rate than the graph's hands over converted
  // audio, whose frames are not the cycle's: it stays silent until it has
  // moved to the graph's rate.
  const bool sameRate = cycle.rate == 0 || cycle.streamRate == 0 || cycle.rate == cycle.streamRate;
  if (!sameRate) node->graphRateToTake.store(cycle.rate, std::memory_order_relaxed);
  const bool usable = io && cycle.valid && channels == kChannels && sameRate;
  if (node->reader) {
    // Its writer has run in this cycle already (the graph may also start a
    // reader beside its writer while it is being made a triggered one again
    // after a pause: a second run in the cycle, see runReaderNode).
    runReaderNode(node->readPosition, node->writer->writePosition, t, frames, channels, samples,
                  usable,
                  [io](double from, float* into, std::uint32_t n) { io->read(from, into, n); });
  } else if (usable) {
    // A second run in this cycle writes after the first, never over it.
    runWriterNode(node->writePosition, t, frames, channels, samples,
                  [io](double at, const float* from, std::uint32_t n) { io->write(at, from, n); });
  }
  node->busy.fetch_sub(1, std::memory_order_acq_rel);
}

AudioHost::AudioHost(AudioHostOptions options, std::shared_ptr<pw::Session> session)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.options = std::move(options);
  s.session = session ? std::move(session) : pw::Session::connect();
  // The companion's input takes what the application's leg plays: one step
  // above the clients, it takes each quantum before the leg renders the next,
  // also when a paused processor comes back with both due.
  if (const std::string why = s.session->raiseDataThreadAboveClients(); why.empty())
    std::fprintf(stderr, "veyra-audio-host: data thread at real-time priority %d\n",
                 s.session->dataThreadPriority());
  else
    std::fprintf(stderr, "veyra-audio-host: data thread keeps its priority: %s\n", why.c_str());
  for (Node* n : s.nodes) n->host = &s;
  s.source.reader = s.companionOut.reader = true;
  s.source.writer = &s.companionIn;
  s.companionOut.writer = &s.sink;
  s.source.mainDevice = s.sink.mainDevice = true;

  ca::AudioServerOptions serverOptions;
  serverOptions.backends = {ca::plugInHostBackend()};
  s.server = ca::AudioServer::create(std::move(serverOptions));
  s.previousServer = ca::AudioServer::setCurrent(s.server);
  auto& host = s.server->plugIns();
  host.setClientBundleID(kHostClientBundleID);
  std::error_code ec;
  fs::create_directories(s.options.stateFolder, ec);
  if (!ec && ::access(s.options.stateFolder.c_str(), W_OK | X_OK) != 0)
    ec = std::error_code(errno, std::generic_category());
  if (!ec)
    host.setStorageDirectory(s.options.stateFolder.string());
  else
    std::fprintf(stderr,
                 "veyra-audio-host: the state folder %s is unusable (%s): the driver's settings "
                 "and the recorders of Veyra Audio are not kept\n",
                 s.options.stateFolder.c_str(), ec.message().c_str());
  s.settle(true);
  host.setPlugInsChangedHandler([&s] {
    if (!s.switching.load()) s.attach();
  });
  if (s.options.watchFolder) {
    if (s.options.packagedPlugInFolder.empty())
      host.watchFolder(s.options.plugInFolder.string());
    else
      s.folderWatcher = std::thread([&s] { s.watchFolders(); });
  }
  s.watcher = std::thread([&s] { s.watch(); });
  s.session->setChangeHandler([&s] { s.sessionChanged(); });
}

AudioHost::~AudioHost() {
  Impl& s = *impl_;
  s.session->setChangeHandler(nullptr);
  {
    std::lock_guard<std::mutex> lock(s.watchMutex);
    s.watchStop = true;
    s.watchWake.notify_one();
  }
  s.watcher.join();
  if (s.folderWatcher.joinable()) {
    {
      std::lock_guard<std::mutex> lock(s.folderWatchMutex);
      s.folderWatchStop = true;
      s.folderWake.notify_one();
    }
    s.folderWatcher.join();
  }
  s.server->plugIns().setPlugInsChangedHandler(nullptr);
  s.server->plugIns().stop();  // the folder watch ends; the code stays loaded
  // No process callback runs after its stream is gone; the writers go first,
  // since each starts its reader's cycles.
  for (Node* n : {&s.companionIn, &s.sink, &s.source, &s.companionOut}) n->stream.reset();
  for (Node* n : s.nodes) n->attach(nullptr);
  ca::AudioServer::setCurrent(s.previousServer);
}

bool AudioHost::driverAttached() const { return impl_->attached.load(); }
fs::path AudioHost::driverFolder() const { return impl_->currentFolder(); }
bool AudioHost::nodesPublished() const { return impl_->published.load(); }
int AudioHost::attachments() const { return impl_->attachments.load(); }
std::uint64_t AudioHost::cycles() const { return impl_->cycles.load(); }
std::optional<int> AudioHost::recordersMovedBack() const {
  if (!impl_->restoreDone.load()) return std::nullopt;
  return impl_->movedBack.load();
}

}  // namespace veyra::audiohost
