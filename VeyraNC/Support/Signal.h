#pragma once

// A change signal: observers connect a callback and are called, in connection
// order, on every emit. Objects of engine control, the system services and the
// windows own one signal each and emit it only on a real change. Used on the
// main actor only (not thread-safe). A callback may connect or disconnect
// observers, itself included, while it runs; the change takes effect from the
// next emit.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace veyra::nc {

template <typename... Args>
class Signal {
  struct Slot {
    std::uint64_t id;
    std::shared_ptr<std::function<void(Args...)>> callback;
  };
  struct State {
    std::vector<Slot> slots;
    std::uint64_t nextID = 1;
  };

 public:
  // Disconnects on request; a connection outliving its signal does nothing.
  class Connection {
   public:
    Connection() = default;
    void disconnect() {
      if (auto state = state_.lock()) {
        std::erase_if(state->slots, [&](const Slot& s) { return s.id == id_; });
      }
      state_.reset();
    }
    bool connected() const {
      auto state = state_.lock();
      if (!state) return false;
      for (const auto& s : state->slots)
        if (s.id == id_) return true;
      return false;
    }

   private:
    friend class Signal;
    Connection(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Disconnects when it goes away.
  class ScopedConnection {
   public:
    ScopedConnection() = default;
    ScopedConnection(Connection c) : connection_(std::move(c)) {}  // NOLINT: implicit on purpose
    ScopedConnection(ScopedConnection&& other) noexcept
        : connection_(std::exchange(other.connection_, {})) {}
    ScopedConnection& operator=(ScopedConnection&& other) noexcept {
      if (this != &other) {
        connection_.disconnect();
        connection_ = std::exchange(other.connection_, {});
      }
      return *this;
    }
    ~ScopedConnection() { connection_.disconnect(); }
    void disconnect() { connection_.disconnect(); }

   private:
    Connection connection_;
  };

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  Connection connect(std::function<void(Args...)> callback) {
    const auto id = state_->nextID++;
    state_->slots.push_back(
        {id, std::make_shared<std::function<void(Args...)>>(std::move(callback))});
    return Connection(state_, id);
  }

  void emit(const Args&... args) const {
    // Callbacks connected during this emit wait for the next one; a
    // callback disconnected during it is not called any more.
    const auto snapshot = state_->slots;
    for (const auto& slot : snapshot) {
      const bool stillConnected = std::any_of(state_->slots.begin(), state_->slots.end(),
                                              [&](const Slot& s) { return s.id == slot.id; });
      if (stillConnected) (*slot.callback)(args...);
    }
  }

  std::size_t observerCount() const { return state_->slots.size(); }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace veyra::nc
