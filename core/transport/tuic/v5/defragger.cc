/*
 * Gathers fragments in one bag per key under one mutex and joins them by FRAG_ID once none is
 * missing. Feed works in a fixed order: pass whole packets, forget an aged bag, store the
 * fragment, then join or evict. held_bytes_ must stay the sum of all bags' bytes, so whatever
 * removes a bag subtracts its bytes first.
 */
#include "core/transport/tuic/v5/defragger.h"

namespace core::transport::tuic::v5 {

void deFragger::DropOldestLocked() {
  auto oldest = bags_.end();
  for (auto it = bags_.begin(); it != bags_.end(); ++it) {
    if (oldest == bags_.end() || it->second.touched < oldest->second.touched) oldest = it;
  }
  if (oldest == bags_.end()) return;
  held_bytes_ -= oldest->second.bytes;
  bags_.erase(oldest);
}

std::optional<Packet> deFragger::Feed(uint32_t key, Packet p) {
  if (p.FRAG_TOTAL <= 1) return p;
  if (p.FRAG_ID >= p.FRAG_TOTAL) return std::nullopt;
  const auto now = clock_->Monotonic();
  std::lock_guard lk(mu_);
  auto it = bags_.find(key);
  if (it != bags_.end() && now - it->second.touched >= kMaxAge) {
    held_bytes_ -= it->second.bytes;
    bags_.erase(it);
    it = bags_.end();
  }
  if (it == bags_.end()) it = bags_.emplace(key, packetBag{}).first;
  packetBag& bag = it->second;
  bag.touched = now;
  const size_t n = p.DATA.size();
  // A new bag has no slots, so its first fragment comes this way too: a total of 3 differs from 0.
  if (bag.frags.size() != p.FRAG_TOTAL) {
    held_bytes_ -= bag.bytes;
    bag.frags.assign(p.FRAG_TOTAL, std::nullopt);
    const uint8_t id = p.FRAG_ID;
    bag.frags[id] = std::move(p);
    bag.count = 1;
    bag.bytes = n;
    held_bytes_ += n;
  } else if (bag.frags[p.FRAG_ID]) {
    return std::nullopt;  // the first copy wins
  } else {
    const uint8_t id = p.FRAG_ID;
    bag.frags[id] = std::move(p);
    bag.count++;
    bag.bytes += n;
    held_bytes_ += n;
    if (bag.bytes > 65535) {  // more than any UDP packet: not one of ours
      held_bytes_ -= bag.bytes;
      bags_.erase(it);
      return std::nullopt;
    }
    if (bag.count == bag.frags.size()) {
      // Fragment 0 is the base, so the result keeps its address; the others add only their data.
      Packet whole = std::move(*bag.frags[0]);
      whole.DATA.reserve(bag.bytes);
      for (size_t i = 1; i < bag.frags.size(); i++) {
        whole.DATA.insert(whole.DATA.end(), bag.frags[i]->DATA.begin(), bag.frags[i]->DATA.end());
      }
      whole.SIZE = static_cast<uint16_t>(whole.DATA.size());
      whole.FRAG_TOTAL = 1;
      whole.FRAG_ID = 0;
      held_bytes_ -= bag.bytes;
      bags_.erase(it);
      return whole;
    }
  }
  // Runs after a restart too, since one new fragment can pass either bound.
  while (bags_.size() > kMaxPartialPackets || held_bytes_ > kMaxHeldBytes) {
    DropOldestLocked();
  }
  return std::nullopt;
}

}  // namespace core::transport::tuic::v5
