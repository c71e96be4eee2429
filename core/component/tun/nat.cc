/*
 * Gives each TCP flow a port and finds the flow again from that port. by_flow_ maps source and
 * destination to the port, by_port_ holds the entry at port minus first_port, and both change
 * together under mu_. Segments in either direction go through Track, which records what Expired
 * later judges. There is no timer: ended entries leave during a sweep, or when a new flow needs
 * their place.
 */
#include "core/component/tun/nat.h"

#include <algorithm>

namespace core::tun {

using packet::Endpoint;

size_t TcpNat::KeyHash::operator()(const Key& k) const {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(k.src.ip.b.data(), k.src.ip.len);
  mix(k.dst.ip.b.data(), k.dst.ip.len);
  h ^= uint64_t(k.src.port) << 16 | k.dst.port;
  return size_t(h * 0x9e3779b97f4a7c15ull);
}

TcpNat::TcpNat(Options options)
    : options_(options),
      by_port_(size_t(options.last_port) - options.first_port + 1) {
  capacity_ = options.capacity == 0 ? by_port_.size() : std::min(options.capacity, by_port_.size());
}

void TcpNat::Track(Entry& e, uint8_t flags, bool outbound, Time now) {
  e.last = now;
  if (!outbound) e.answered = true;
  if (flags & packet::kTcpFin) (outbound ? e.fin_out : e.fin_in) = true;
  // The closing time is set once, so retransmitted FINs or resets do not prolong the grace period.
  if (!e.closing && ((flags & packet::kTcpRst) || (e.fin_out && e.fin_in))) {
    e.closing = true;
    e.closing_since = now;
  }
}

bool TcpNat::Expired(const Entry& e, Time now) const {
  if (e.closing) return now - e.closing_since >= options_.grace;
  return now - e.last >= (e.answered ? options_.idle : options_.handshake_idle);
}

// Needs mu_ held. The flow is erased before the entry is cleared, because the key is read from
// that entry.
void TcpNat::Remove(uint16_t port) {
  Entry& e = by_port_[port - options_.first_port];
  by_flow_.erase(e.key);
  e = Entry{};
}

TcpNat::Verdict TcpNat::Outbound(const Endpoint& src, const Endpoint& dst, uint8_t flags, Time now,
                                 uint16_t* port) {
  std::lock_guard lk(mu_);
  Key key{src, dst};
  if (auto it = by_flow_.find(key); it != by_flow_.end()) {
    Entry& e = by_port_[it->second - options_.first_port];
    // An expired flow is replaced only by a SYN; other late segments still go out through its old
    // port.
    if (!Expired(e, now) || (flags & packet::kTcpSyn) == 0) {
      // A new SYN on a flow in its grace period starts the flow over.
      if (e.closing && (flags & packet::kTcpSyn) && !(flags & packet::kTcpAck)) e = Entry{key, true, false};
      Track(e, flags, true, now);
      *port = it->second;
      return Verdict::kForward;
    }
    Remove(it->second);
  }
  // Only a bare SYN may open a flow; SYN with ACK or RST is refused before a port is taken.
  if ((flags & (packet::kTcpSyn | packet::kTcpAck | packet::kTcpRst)) != packet::kTcpSyn) return Verdict::kUnknown;
  if (by_flow_.size() >= capacity_) {
    Sweep(now, /*locked=*/true);
    if (by_flow_.size() >= capacity_) return Verdict::kFull;
  }
  const uint32_t n = uint32_t(by_port_.size());
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t idx = (cursor_ + i) % n;
    Entry& e = by_port_[idx];
    // Below capacity no sweep has run, so an ended entry met here is cleared on the spot and its
    // port reused.
    if (e.used && Expired(e, now)) Remove(uint16_t(idx + options_.first_port));
    if (e.used) continue;
    // With ports 3000 to 3003, three flows take indexes 0 to 2 and leave the cursor at 3, so the
    // next gets 3003 even if 3000 is free again.
    cursor_ = (idx + 1) % n;
    e = Entry{key, true, false};
    Track(e, flags, true, now);
    *port = uint16_t(idx + options_.first_port);
    by_flow_.emplace(key, *port);
    return Verdict::kForward;
  }
  return Verdict::kFull;
}

// Does not check expiry: until an ended entry is removed, its segments are still translated.
bool TcpNat::Inbound(uint16_t port, uint8_t flags, Time now, Endpoint* src, Endpoint* dst) {
  std::lock_guard lk(mu_);
  if (port < options_.first_port || port > options_.last_port) return false;
  Entry& e = by_port_[port - options_.first_port];
  if (!e.used) return false;
  Track(e, flags, false, now);
  *src = e.key.src;
  *dst = e.key.dst;
  return true;
}

bool TcpNat::Lookup(uint16_t port, Endpoint* src, Endpoint* dst) const {
  std::lock_guard lk(mu_);
  if (port < options_.first_port || port > options_.last_port) return false;
  const Entry& e = by_port_[port - options_.first_port];
  if (!e.used) return false;
  *src = e.key.src;
  *dst = e.key.dst;
  return true;
}

void TcpNat::Sweep(Time now) {
  std::lock_guard lk(mu_);
  Sweep(now, true);
}

// Needs mu_ held; the unnamed bool only selects this overload. Ports are collected first because
// Remove erases from by_flow_, which would invalidate the iterator of the loop.
void TcpNat::Sweep(Time now, bool) {
  std::vector<uint16_t> gone;
  for (const auto& [key, port] : by_flow_) {
    if (Expired(by_port_[port - options_.first_port], now)) gone.push_back(port);
  }
  for (uint16_t p : gone) Remove(p);
}

size_t TcpNat::Size() const {
  std::lock_guard lk(mu_);
  return by_flow_.size();
}

}  // namespace core::tun
