// A client connection to the user's PipeWire session: one thread loop with
// its context and core, the registry's audio device nodes (Audio/Source and
// Audio/Sink), the `default` metadata (the chosen default source and sink)
// and the graph's clock settings, and real-time streams bound to one node.
// This folder is the only place that includes PipeWire headers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform::coreaudio::pipewire {

// No PipeWire session could be reached (no socket, refused, or no answer in time).
class SessionUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One audio device node of the graph.
struct PipeWireNode {
  std::uint32_t id = 0;      // registry id; PipeWire reuses ids, so never an identity
  std::uint64_t serial = 0;  // object.serial: identity
  std::string name;          // node.name
  std::string description;   // node.description (else node.nick, else node.name)
  bool source = false;       // Audio/Source (capture); otherwise Audio/Sink (playback)
  std::uint32_t channels = 0;
  std::optional<double> rate;   // audio.rate when the node fixes its own rate
  std::uint32_t transport = 0;  // a kAudioDeviceTransportType value
  friend bool operator==(const PipeWireNode&, const PipeWireNode&) = default;
};

// A stream node of the graph (media.class Stream/...): a client's recording
// or playback, or a hidden endpoint such as the driver's companion nodes.
struct PipeWireStreamNode {
  std::uint32_t id = 0;
  std::uint64_t serial = 0;
  std::string name;         // node.name
  std::string mediaClass;   // Stream/Input/Audio (records) or Stream/Output/Audio (plays)
  std::string application;  // application.name, when the registry tells it
  bool own = false;         // made by this session
  friend bool operator==(const PipeWireStreamNode&, const PipeWireStreamNode&) = default;
};

// A link between two nodes' ports (one per port pair), by registry ids.
struct PipeWireLink {
  std::uint32_t id = 0;
  std::uint32_t outputNode = 0;
  std::uint32_t inputNode = 0;
  std::uint32_t outputPort = 0, inputPort = 0;
  friend bool operator==(const PipeWireLink&, const PipeWireLink&) = default;
};

// A port of a node: where links begin (output) and end (input).
struct PipeWirePort {
  std::uint32_t id = 0;
  std::uint32_t node = 0;   // its node's registry id
  std::uint32_t index = 0;  // port.id: its place among its node's ports of its direction
  bool output = false;      // it hands audio on
  bool monitor = false;     // a sink's monitor of what it plays
  std::string name;         // port.name
  std::string channel;      // audio.channel (MONO, FL, AUX0, ...)
  friend bool operator==(const PipeWirePort&, const PipeWirePort&) = default;
};

// What the session knows at one moment.
struct SessionState {
  bool connected = false;
  std::vector<PipeWireNode> nodes;  // in order of appearance
  std::string defaultSource;        // node.name from default.audio.source, empty when unset
  std::string defaultSink;
  double clockRate = 48000.0;               // clock.rate of the settings metadata
  double forcedRate = 0.0;                  // clock.force-rate (0: not forced)
  std::vector<PipeWireStreamNode> streams;  // in order of appearance
  std::vector<PipeWireLink> links;
  std::vector<PipeWirePort> ports;  // in order of appearance
  // The rate the graph runs its devices at.
  double graphRate() const { return forcedRate > 0 ? forcedRate : clockRate; }
};

class Stream;
struct StreamOptions;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Connects to the session named by the environment (PIPEWIRE_REMOTE or
  // $XDG_RUNTIME_DIR/pipewire-0) and waits, at most `timeout`, for the first
  // complete view of the registry. Throws SessionUnavailable.
  static std::shared_ptr<Session> connect(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // Whether a session answers a connection (quick; nothing is kept).
  static bool reachable(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  SessionState state() const;

  // Raises the data thread one real-time step above the priority it was given,
  // which is every client's own. A node of this session that takes what another
  // client's node hands on then runs first once a paused processor resumes; at
  // the same priority the other client may run its next cycle first, and the
  // converter in front of its output, finding the last quantum still untaken,
  // drops the new one. Empty when raised; otherwise why not (the thread keeps
  // the priority it had).
  std::string raiseDataThreadAboveClients();
  // The data thread's real-time priority; 0 when it has none.
  int dataThreadPriority() const;

  // Called on the session's own thread after every change of the state
  // (nodes, defaults, clock settings, connection); may run more often than
  // the state changes. It must not call back into the session synchronously.
  void setChangeHandler(std::function<void()> handler);

  // The graph's quantum in frames when no node asks for another: the
  // settings' clock.force-quantum when set, else clock.quantum raised to
  // clock.min-quantum (1024 before the settings are known). Lock-free.
  std::uint32_t quantum() const noexcept;

  // Asks the session manager to make this node the default source or sink
  // (default.configured.audio.*); the `default` metadata follows. False when
  // the metadata is not there.
  bool setDefault(bool source, const std::string& nodeName);
  // Moves a stream node to another node: the `default` metadata's
  // target.object of that stream (subject) becomes the target's object.serial.
  bool setStreamTarget(std::uint32_t streamNodeID, std::uint64_t targetSerial);
  // Sets a key of the `settings` metadata (tests: clock.force-rate).
  bool setSetting(const std::string& key, const std::string& value);

  // Links an output port to an input port (registry ids) for as long as this
  // session lasts, or until either port goes; waits until the server has
  // made the link. False when it refused.
  bool link(std::uint32_t outputPort, std::uint32_t inputPort,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  // Round trip to the server: everything it sent before this answer has
  // been handled when it returns true.
  bool sync(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  std::unique_ptr<Stream> createStream(StreamOptions options);

  struct Impl;

 private:
  Session();
  std::unique_ptr<Impl> impl_;
  friend class Stream;
};

enum class StreamState { connecting, paused, streaming, unconnected, error };
const char* streamStateName(StreamState state);

// Real-time work of a stream: capture streams get `frames` interleaved frames
// to read, playback streams fill them. Runs on the data thread: no
// allocation, no lock, no log, no blocking.
using StreamProcess = void (*)(void* context, float* samples, std::uint32_t frames,
                               std::uint32_t channels) noexcept;

// The graph's clock in one cycle: every node of the cycle sees the same
// values. `nsec` tells cycles apart; `position` is the driver's sample
// counter (it jumps when the graph's driver changes).
struct StreamCycle {
  bool valid = false;  // false: the stream has no position yet
  std::uint64_t position = 0;
  std::uint64_t duration = 0;
  std::uint64_t nsec = 0;
  std::uint32_t clockID = 0;
  std::uint32_t rate = 0;        // the graph's rate in this cycle (0: not known)
  std::uint32_t streamRate = 0;  // the rate of the stream's own format (0: not known)
};
using StreamCycleProcess = void (*)(void* context, float* samples, std::uint32_t frames,
                                    std::uint32_t channels, const StreamCycle& cycle) noexcept;

struct StreamOptions {
  bool capture = true;
  std::string nodeName = "veyra-stream";
  std::string description;
  std::string mediaClass;  // empty: a plain stream; "Audio/Source" publishes a device node
  std::optional<std::string> target;  // target.object: a node.name or an object.serial
  bool captureSink = false;           // record a sink's monitor
  bool autoconnect = true;
  bool dontReconnect = true;  // a vanished target ends the stream; never relinked elsewhere
  std::uint32_t channels = 1;
  std::uint32_t rate = 48000;  // 0: the graph's rate (the format leaves the rate open)
  std::string latency;         // node.latency, e.g. "256/48000"; empty: the graph's
  StreamProcess process = nullptr;
  // Instead of `process`: the same with the graph's clock of the cycle.
  StreamCycleProcess processCycle = nullptr;
  void* context = nullptr;
  // Further node properties (node.group, priority.session, ...), set last.
  std::vector<std::pair<std::string, std::string>> properties;
  // On the session's thread at each state change (the text of an error, else empty).
  std::function<void(StreamState, const std::string&)> stateChanged;
  // The graph does not start this stream's cycles itself: another stream
  // starts each of them (`then` below), in the same graph cycle, after its
  // own work. For a node whose output depends on what another node took in.
  bool triggered = false;
  // A `triggered` stream whose cycle this stream starts once each of its own
  // has run (whether or not it had a buffer). It must outlive this stream.
  Stream* then = nullptr;
};

class Stream {
 public:
  ~Stream();  // disconnects; when it returns, `process` is not running and will not run again
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  StreamState state() const noexcept { return state_.load(std::memory_order_acquire); }
  // Ended: unconnected or failed after having been connected.
  bool ended() const noexcept {
    const auto s = state();
    return s == StreamState::unconnected || s == StreamState::error;
  }
  std::string error() const;
  // Registry id and serial of this stream's own node (0 until known).
  std::uint32_t nodeID() const;
  // Graph cycles handled, and cycles whose clock position jumped at least
  // half a quantum past the previous cycle's end (missed or late cycles;
  // a driver's corrections can show up here too).
  std::uint64_t cycles() const noexcept { return cycles_.load(std::memory_order_relaxed); }
  std::uint64_t skippedCycles() const noexcept { return skipped_.load(std::memory_order_relaxed); }
  // Frames of the most recent cycle (the graph's quantum as this stream sees it).
  std::uint32_t lastFrames() const noexcept { return lastFrames_.load(std::memory_order_relaxed); }
  // The rate of the format negotiated for the stream (0 until there is one).
  std::uint32_t formatRate() const noexcept { return formatRate_.load(std::memory_order_acquire); }
  // Offers the stream's format again at `rate` (0: left open): the stream
  // pauses, negotiates the new format and runs again as the same node (its
  // links stay). False when the session refused the new parameters.
  bool renegotiate(std::uint32_t rate);

  // Latency as the graph passes it along: a part of the quantum, frames at
  // the graph's rate, and nanoseconds, which add up.
  struct Latency {
    float quantum = 0;
    std::int32_t frames = 0;
    std::int64_t ns = 0;
    bool operator==(const Latency&) const = default;
  };
  // The latency this stream adds to what passes through it: its port's
  // latency in its own direction (and its processing latency, for sessions
  // that take that); the graph adds it to what it reports past the stream.
  // False when the session refused it.
  bool setProcessLatency(const Latency& latency);
  // The largest latency of what reaches this stream, as the graph reports it
  // at the stream's port (nothing until the graph has said).
  std::optional<Latency> upstreamLatency() const;

  struct Impl;

 private:
  Stream(std::shared_ptr<Session> session, StreamOptions options);
  friend class Session;
  std::shared_ptr<Session> session_;
  std::unique_ptr<Impl> impl_;
  std::atomic<StreamState> state_{StreamState::connecting};
  std::atomic<std::uint64_t> cycles_{0};
  std::atomic<std::uint64_t> skipped_{0};
  std::atomic<std::uint32_t> lastFrames_{0};
  std::atomic<std::uint32_t> formatRate_{0};
};

}  // namespace platform::coreaudio::pipewire
