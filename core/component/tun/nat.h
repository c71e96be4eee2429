// The TCP NAT table of the TUN stack: every TCP flow from the adapter gets
// a port on the stack's fake source address, so that the engine behind it
// (the kernel's listening socket, or a userspace TCP) sees an ordinary
// connection from fake:port and the table tells where it was really going.
//
// An entry ends a grace period after FIN went both ways or a reset passed,
// or when idle (shorter while the handshake has not been answered). A full
// table refuses new flows (the engine answers them with a reset); memory is
// bounded by the capacity. Thread-safe: the device reader and the engine's
// connection handlers use it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/component/tun/packet.h"

namespace core::tun {

class TcpNat {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  struct Options {
    uint16_t first_port = 1024;
    uint16_t last_port = 65535;
    size_t capacity = 0;  // 0: every port of the range
    Duration grace = std::chrono::seconds(10);
    Duration idle = std::chrono::hours(2);
    Duration handshake_idle = std::chrono::seconds(120);
  };

  enum class Verdict {
    kForward,  // *port is the flow's port
    kFull,     // a new flow and no room: refuse it
    kUnknown,  // no flow and no SYN to start one
  };

  TcpNat() : TcpNat(Options{}) {}
  explicit TcpNat(Options options);

  // A segment from the application (src -> dst) with these TCP flags.
  Verdict Outbound(const packet::Endpoint& src, const packet::Endpoint& dst, uint8_t flags, Time now,
                   uint16_t* port);
  // A segment back from the engine to port: the flow's original source and
  // destination, or false when the port has no flow.
  bool Inbound(uint16_t port, uint8_t flags, Time now, packet::Endpoint* src, packet::Endpoint* dst);
  // The flow of port (for the engine's accepted connections).
  bool Lookup(uint16_t port, packet::Endpoint* src, packet::Endpoint* dst) const;
  // Removes the entries that have ended.
  void Sweep(Time now);
  size_t Size() const;

 private:
  struct Key {
    packet::Endpoint src, dst;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    Key key;
    bool used = false;
    bool answered = false;  // the engine has sent something back
    bool fin_out = false;
    bool fin_in = false;
    bool closing = false;   // FIN both ways or a reset: gone after the grace
    Time last{};
    Time closing_since{};
  };
  void Track(Entry& e, uint8_t flags, bool outbound, Time now);
  bool Expired(const Entry& e, Time now) const;
  void Remove(uint16_t port);
  void Sweep(Time now, bool locked);

  Options options_;
  size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<Key, uint16_t, KeyHash> by_flow_;
  std::vector<Entry> by_port_;  // index: port - first_port
  uint32_t cursor_ = 0;         // round robin, so a port is reused as late as possible
};

}  // namespace core::tun
