// Reassembles the fragments of UDP packets. Fragments are kept per key (the
// packet id, or association and packet id), the first copy of a fragment
// wins, a fragment count that changes restarts the packet, and fragments
// untouched for 10 seconds are forgotten. What is held is bounded: beyond
// kMaxPartialPackets packets or kMaxHeldBytes data bytes the packet touched
// longest ago is dropped, so a peer cannot grow it without end. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/common/clock.h"
#include "core/transport/tuic/v5/protocol.h"

namespace core::transport::tuic::v5 {

class deFragger {
 public:
  static constexpr size_t kMaxPartialPackets = 256;
  static constexpr size_t kMaxHeldBytes = 4 << 20;
  static constexpr std::chrono::seconds kMaxAge{10};

  explicit deFragger(TimeSourcePtr clock = nullptr) : clock_(clock ? std::move(clock) : RealTime()) {}

  // One packet in; a whole packet out, or nothing yet. Keyed by PKT_ID.
  std::optional<Packet> Feed(Packet p) { return Feed(p.PKT_ID, std::move(p)); }
  std::optional<Packet> Feed(uint32_t key, Packet p);

  size_t PartialPackets() const {
    std::lock_guard lk(mu_);
    return bags_.size();
  }

 private:
  struct packetBag {
    std::vector<std::optional<Packet>> frags;
    uint8_t count = 0;
    size_t bytes = 0;
    TimeSource::MonoTime touched;
  };
  void DropOldestLocked();

  TimeSourcePtr clock_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, packetBag> bags_;
  size_t held_bytes_ = 0;
};

}  // namespace core::transport::tuic::v5
