/*
 * Runs a WireGuard interface: it moves IP packets between a TUN device and a datagram bind, and
 * does the handshakes that supply the keys. IpcSet builds the peers and the allowed-IP table, and
 * Up starts the loops. Outbound packets go from TunLoop through a peer's staged queue to
 * SendStaged, which seals them, and SendLoop writes them out; inbound datagrams go from
 * ReceiveLoop through HandleDatagram to a handler for each message type. The loops share peers_,
 * allowed_ips_ and indices_ on ex_ without taking locks, and only CryptoWorker coroutines are
 * placed on other executors. Close cancels and joins the tasks before it clears the queues.
 */
#include "core/transport/wireguard/device.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <random>

#include "core/common/cpus.h"
#include "core/common/hostport.h"
#include "core/component/resolver/resolver.h"
#include "core/transport/wireguard/device_internal.h"

namespace core::transport::wireguard {

using namespace asio::experimental::awaitable_operators;

namespace {

// Takes exactly 64 hex digits of either case, two per byte, high digit first: "1f" gives 1 * 16 +
// 15 = 31. On a bad digit it returns false with the bytes before it already written to out.
bool ParseHexKey(std::string_view hex, Key& out) {
  if (hex.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      const char c = hex[2 * i + j];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      v = v * 16 + d;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// A short label for logs. The loop encodes bytes 0 to 29 in ten groups of three, giving 40
// characters, of which the first and last four are kept; bytes 30 and 31 take no part.
std::string ShortKey(const Key& k) {
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i + 2 < k.size(); i += 3) {
    const uint32_t v = uint32_t(k[i]) << 16 | uint32_t(k[i + 1]) << 8 | k[i + 2];
    for (int j = 3; j >= 0; --j) s += b64[(v >> (6 * j)) & 63];
  }
  return s.substr(0, 4) + "…" + s.substr(s.size() - 4);
}

// The source or destination address of an IP packet; unset when it is none.
IPAddr PacketAddr(std::span<const uint8_t> p, bool source) {
  if (p.empty()) return {};
  const int version = p[0] >> 4;
  // The size checks cover the fixed header, so the addresses can be read directly: IPv4 has them
  // at offsets 12 and 16, IPv6 at 8 and 24.
  if (version == 4 && p.size() >= 20) return IPAddr::FromBytes(p.data() + (source ? 12 : 16), 4);
  if (version == 6 && p.size() >= 40) return IPAddr::FromBytes(p.data() + (source ? 8 : 24), 16);
  return {};
}

// The IP packet's own length (without padding); 0 when it is no IP packet.
size_t PacketLength(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  const int version = p[0] >> 4;
  // The IPv4 length field counts the header, the IPv6 one does not, hence the 40 added below.
  // Bytes 0x05 0xdc mean 1500 for IPv4; an IPv6 payload length of 1460 also gives 1500.
  if (version == 4 && p.size() >= 20) return size_t(p[2]) << 8 | p[3];
  if (version == 6 && p.size() >= 40) return (size_t(p[4]) << 8 | p[5]) + 40;
  return 0;
}

// The sender's identity to which a cookie is bound: 16 address bytes, then the port with the high
// byte first, so port 51820 ends in 0xca 0x6c. Including the port means a cookie does not carry
// over to another port of the same host. Without a source the result is empty.
std::vector<uint8_t> SourceBytes(const std::optional<AddrPort>& from) {
  std::vector<uint8_t> b;
  if (!from) return b;
  const auto a = from->Addr().As16();
  b.assign(a.begin(), a.end());
  b.push_back(static_cast<uint8_t>(from->Port() >> 8));
  b.push_back(static_cast<uint8_t>(from->Port()));
  return b;
}

}  // namespace

// The device has to be owned by a shared_ptr, because Up and StartWorkers call shared_from_this to
// keep it alive while their tasks run.
std::shared_ptr<Device> Device::New(ContextPtr ctx, Executor ex, std::shared_ptr<TunDevice> tun,
                                    std::shared_ptr<Bind> bind, Logger logger, int workers, Options options) {
  return std::make_shared<Device>(Private{}, std::move(ctx), std::move(ex), std::move(tun), std::move(bind),
                                  std::move(logger), workers, std::move(options));
}

Device::Device(Private, ContextPtr ctx, Executor ex, std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind,
               Logger logger, int workers, Options options)
    : ctx_(std::move(ctx)),
      ex_(std::move(ex)),
      tun_(std::move(tun)),
      bind_(std::move(bind)),
      logger_(std::move(logger)),
      workers_(workers > 0 ? workers : static_cast<int>(UsableProcessors())),
      options_(std::move(options)) {
  // Filling in the clock and the log functions here lets the rest of the code call them without a
  // check.
  if (!options_.clock) options_.clock = RealTime();
  if (!logger_.debug) logger_.debug = [](const std::string&) {};
  if (!logger_.error) logger_.error = [](const std::string&) {};
}

Device::~Device() {
  Wipe(private_key_);
  for (auto& p : peers_) ZeroKeys(*p);
}

std::string Device::Name(const Peer& peer) const { return "peer(" + ShortKey(peer.public_key) + ")"; }

std::shared_ptr<Device::Peer> Device::FindPeer(const Key& public_key) {
  for (auto& p : peers_) {
    if (Equal(p->public_key, public_key)) return p;
  }
  return nullptr;
}

// Null passes through, so a failed lookup can be handed on as it is.
std::shared_ptr<Device::Peer> Device::Shared(Peer* p) { return p ? p->shared_from_this() : nullptr; }

// Reads key=value lines. Device keys are accepted until the first public_key line; from then on
// every line belongs to the peer named last, and there is no way back to the device section. Lines
// take effect as they are read, so an error leaves the earlier ones in force.
Error Device::IpcSet(std::string_view config) {
  std::shared_ptr<Peer> peer;  // the peer the following lines configure; null: device lines
  bool peer_update_only = false;
  bool skip_peer = false;      // an update_only peer that does not exist
  size_t pos = 0;
  // The table holds raw Peer pointers, so a peer's entries must leave it before the peer can be
  // freed. Its own list is cleared along with them to keep the two in step.
  auto remove_allowed = [&](Peer* p) {
    std::erase_if(allowed_ips_, [&](const auto& e) { return e.second == p; });
    p->allowed.clear();
  };
  auto remove_peer = [&](const std::shared_ptr<Peer>& p) {
    remove_allowed(p.get());
    // Also takes the peer's entries out of indices_, which hold raw pointers too, so that no later
    // datagram can lead to the removed peer.
    ZeroKeys(*p);
    p->staged.clear();
    // Its elements may still be at a worker: the peer stays until they are back.
    if (!p->outgoing.Empty() || !p->incoming.Empty()) retired_.push_back(p);
    std::erase(peers_, p);
  };
  // The comparison is <= so that text ending in a newline gets one last pass: for "a=b\n" pos
  // becomes 4, equal to the size, the line is empty and the loop breaks. Without the newline, pos
  // goes past the size and the loop ends by itself.
  while (pos <= config.size()) {
    size_t end = config.find('\n', pos);
    if (end == std::string_view::npos) end = config.size();
    std::string_view line = config.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (end == config.size()) break;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Error::New("invalid configuration line \"" + std::string(line.substr(0, 32)) + "\": no '='");
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    const std::string k(key);

    if (key == "public_key") {
      Key pub{};
      if (!ParseHexKey(value, pub)) return Error::New("invalid public_key");
      peer = FindPeer(pub);
      skip_peer = false;
      peer_update_only = false;
      if (!peer) {
        peer = std::make_shared<Peer>();
        peer->public_key = pub;
        // These keys come from the peer's public key and serve messages sent to it and cookies
        // received from it. The device's own mac1_key_ and cookie_key_ serve the opposite
        // direction.
        peer->mac1_key = Mac1Key(pub);
        peer->cookie_key = CookieKey(pub);
        peers_.push_back(peer);
      }
      continue;
    }
    if (!peer) {
      if (key == "private_key") {
        Key priv{};
        if (!ParseHexKey(value, priv)) {
          // Parsing may have stored part of the key before it met the bad digit.
          Wipe(priv);
          return Error::New("invalid private_key");
        }
        private_key_ = priv;
        Wipe(priv);
        public_key_ = wireguard::PublicKey(private_key_);
        mac1_key_ = Mac1Key(public_key_);
        cookie_key_ = CookieKey(public_key_);
        // A peer with our own public key cannot be talked to.
        if (auto self = FindPeer(public_key_)) remove_peer(self);
        // Running sessions and half-done handshakes were made under the old private key, so they
        // are dropped. The peers stay configured, and the next packet for one starts a new
        // handshake.
        for (auto& p : peers_) ZeroKeys(*p);
      } else if (key == "listen_port" || key == "fwmark") {
        // The bind's socket comes from the caller's dialer: nothing to set.
        if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
          return Error::New("invalid " + k + " \"" + std::string(value) + "\"");
        }
      } else if (key == "replace_peers") {
        if (value != "true") return Error::New("invalid replace_peers \"" + std::string(value) + "\"");
        while (!peers_.empty()) remove_peer(peers_.back());
      } else {
        return Error::New("invalid device key \"" + k + "\"");
      }
      continue;
    }
    if (key == "update_only") {
      if (value != "true") return Error::New("invalid update_only \"" + std::string(value) + "\"");
      peer_update_only = true;
      (void)peer_update_only;
      continue;
    }
    if (skip_peer) continue;
    if (key == "remove") {
      if (value != "true") return Error::New("invalid remove \"" + std::string(value) + "\"");
      remove_peer(peer);
      // The rest of this peer's section is passed over until the next public_key line. peer itself
      // stays non-null, so those lines are not taken for device settings.
      skip_peer = true;
    } else if (key == "preshared_key") {
      if (!ParseHexKey(value, peer->psk)) return Error::New("invalid preshared_key");
    } else if (key == "endpoint") {
      auto hp = SplitHostPort(value);
      if (!hp.ok()) return Error::Wrap("invalid endpoint: %w", hp.error());
      auto port = ParsePort(hp->second);
      if (!port.ok()) return Error::Wrap("invalid endpoint: %w", port.error());
      peer->endpoint.text = std::string(value);
      // The old address must not outlive the text it came from. A literal IP is stored right
      // below; for a host name the address stays unset, and Up resolves it when the bind is not in
      // connect mode.
      peer->endpoint.addr.reset();
      if (auto ip = IPAddr::Parse(hp->first); ip.ok()) peer->endpoint.addr = AddrPort(ip->Unmap(), *port);
    } else if (key == "persistent_keepalive_interval") {
      int v = -1;
      // At most five digits reach std::stoi, so it cannot overflow. "70000" parses and then fails
      // the range check, while an empty value or "-1" leaves v at -1 and fails as well.
      if (!value.empty() && value.size() <= 5 && value.find_first_not_of("0123456789") == std::string_view::npos) {
        v = std::stoi(std::string(value));
      }
      if (v < 0 || v > 65535) return Error::New("invalid persistent_keepalive_interval \"" + std::string(value) + "\"");
      peer->persistent_keepalive = std::chrono::seconds(v);
      // Zero turns the timer off. Any other value on a running device sends a keep-alive at once;
      // on a stopped one, Up does it.
      if (v == 0) {
        peer->t_persistent.reset();
      } else if (up_) {
        SendKeepalive(*peer);
      }
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return Error::New("invalid replace_allowed_ips \"" + std::string(value) + "\"");
      remove_allowed(peer.get());
    } else if (key == "allowed_ip") {
      auto prefix = IPPrefix::Parse(value);
      if (!prefix.ok()) return Error::Wrap("invalid allowed_ip: %w", prefix.error());
      const IPPrefix masked = prefix->Masked();
      // A prefix belongs to one peer: taking it moves it here.
      for (auto it = allowed_ips_.begin(); it != allowed_ips_.end(); ++it) {
        if (it->first.Bits() == masked.Bits() && it->first.Addr() == masked.Addr()) {
          std::erase_if(it->second->allowed, [&](const IPPrefix& x) {
            return x.Bits() == masked.Bits() && x.Addr() == masked.Addr();
          });
          // Erasing invalidates the iterator, so the search has to stop here. It can, because this
          // branch is the only place that adds entries and it leaves at most one per prefix.
          allowed_ips_.erase(it);
          break;
        }
      }
      allowed_ips_.emplace_back(masked, peer.get());
      std::stable_sort(allowed_ips_.begin(), allowed_ips_.end(),
                       [](const auto& a, const auto& b) { return a.first.Bits() > b.first.Bits(); });
      peer->allowed.push_back(masked);
    } else if (key == "protocol_version") {
      if (value != "1") return Error::New("invalid protocol_version \"" + std::string(value) + "\"");
    } else {
      return Error::New("invalid peer key \"" + k + "\"");
    }
  }
  return {};
}

// Does nothing when the device is already up or closed. If a name fails to resolve, up_ is still
// false and no loop has started, so the call can be repeated.
Task<Error> Device::Up() {
  if (up_ || closed_) co_return Error{};
  // Multi-peer mode sends to each endpoint's address: names are resolved now.
  if (!bind_->ConnectMode()) {
    for (auto& p : peers_) {
      if (p->endpoint.addr || p->endpoint.text.empty()) continue;
      auto hp = SplitHostPort(p->endpoint.text);
      if (!hp.ok()) co_return hp.error();
      std::string host = hp->first;
      auto ip = co_await resolver::ResolveProxyServerHost(ctx_, std::move(host));
      if (!ip.ok()) co_return Error::Wrap("resolve endpoint " + p->endpoint.text + ": %w", ip.error());
      // The port can be taken without a check because IpcSet already parsed it before storing the
      // text.
      p->endpoint.addr = AddrPort(ip->Unmap(), *ParsePort(hp->second));
    }
  }
  // Must be set before the keep-alives below, since SendStaged and SendMessage do nothing while it
  // is false.
  up_ = true;
  auto self = shared_from_this();
  if (Parallel()) StartWorkers();  // before a loop can hand anything to them
  tasks_.SpawnFn(ex_, [self]() -> Task<void> { co_await self->ReceiveLoop(); });
  tasks_.SpawnFn(ex_, [self]() -> Task<void> { co_await self->TunLoop(); });
  tasks_.SpawnFn(ex_, [self]() -> Task<void> { co_await self->SendLoop(); });
  tasks_.SpawnFn(ex_, [self]() -> Task<void> { co_await self->TimerLoop(); });
  for (auto& p : peers_) {
    if (p->persistent_keepalive.count() > 0) SendKeepalive(*p);
  }
  co_return Error{};
}

// Creates the queues before any coroutine that waits on them. Each group gets one encrypting and
// one decrypting coroutine on the same executor.
void Device::StartWorkers() {
  auto self = shared_from_this();
  const size_t groups = static_cast<size_t>(workers_);
  encrypt_queue_ = std::make_unique<WorkQueue>(groups);
  decrypt_queue_ = std::make_unique<WorkQueue>(groups);
  completed_ = std::make_unique<Notifier>();
  tasks_.SpawnFn(ex_, [self]() -> Task<void> { co_await self->CompletionLoop(); });
  for (size_t i = 0; i < groups; ++i) {
    // Given executors are shared out in turn: four groups on two executors run on 0, 1, 0, 1.
    const Executor ex = options_.worker_executors.empty()
                            ? Runtime::Default().Worker(i)
                            : options_.worker_executors[i % options_.worker_executors.size()];
    tasks_.SpawnFn(ex, [self]() -> Task<void> { co_await self->CryptoWorker(*self->encrypt_queue_); });
    tasks_.SpawnFn(ex, [self]() -> Task<void> { co_await self->CryptoWorker(*self->decrypt_queue_); });
  }
}

// closed_ is set first, so that SendMessage and HandleDatagram turn work away and the loops do not
// log the errors that closing causes. The queues may be touched only after Join, when no worker
// can still hold an element.
Task<void> Device::Close() {
  if (closed_) co_return;
  closed_ = true;
  tasks_.Cancel();
  bind_->Close();
  tun_->Close();
  co_await tasks_.Join();
  // No worker runs now: what is still queued is dropped.
  if (encrypt_queue_) encrypt_queue_->Clear();
  if (decrypt_queue_) decrypt_queue_->Clear();
  for (auto& p : retired_) ClearQueues(*p);
  retired_.clear();
  send_queue_.clear();
  for (auto& p : peers_) {
    ZeroKeys(*p);
    ClearQueues(*p);
    p->staged.clear();
  }
  Wipe(private_key_);
}

std::vector<PeerStatus> Device::Peers() const {
  std::vector<PeerStatus> out;
  for (const auto& p : peers_) {
    PeerStatus s;
    s.public_key = p->public_key;
    s.endpoint = p->endpoint.addr;
    s.allowed_ips = p->allowed;
    s.persistent_keepalive = p->persistent_keepalive;
    s.last_handshake = p->last_handshake;
    s.rx_bytes = p->rx_bytes;
    s.tx_bytes = p->tx_bytes;
    s.handshakes = p->handshakes;
    out.push_back(std::move(s));
  }
  return out;
}

// --- loops ---

Task<void> Device::TunLoop() {
  for (;;) {
    auto r = co_await tun_->ReadPacket();
    if (!r.ok()) {
      if (!closed_) logger_.debug("interface closed: " + r.error().Message());
      co_return;
    }
    pool::Buffer packet = std::move(*r);
    Peer* peer = PeerForDestination(packet.Bytes());
    if (peer == nullptr) continue;  // no peer's allowed IPs hold the destination
    // Each packet is staged first, even when keys are ready. Without usable keys SendStaged starts
    // a handshake and the packet waits here for it.
    StagePacket(*peer, std::move(packet));
    SendStaged(*peer);
  }
}

Task<void> Device::ReceiveLoop() {
  for (;;) {
    auto r = co_await bind_->Receive();
    if (!r.ok()) co_return;
    HandleDatagram(std::move(r->data), r->from);
  }
}

// The only place that writes to the bind. Each send is awaited before the next is taken, so
// messages leave in the order they were queued.
Task<void> Device::SendLoop() {
  for (;;) {
    if (send_queue_.empty()) {
      // The local copy keeps the event alive while waiting, because SendMessage replaces
      // send_kick_ with a fresh one before it sets the old.
      auto kick = send_kick_;
      co_await kick->Wait();
      continue;
    }
    Outgoing out = std::move(send_queue_.front());
    send_queue_.pop_front();
    Endpoint ep;
    const Endpoint* to = &ep;
    if (out.to) {
      ep.addr = out.to;
      ep.text = out.to->String();
    } else {
      // The endpoint is looked up when the message leaves the queue, not when it entered, so
      // messages already waiting follow a peer that has moved.
      to = &out.peer->endpoint;
    }
    Error err = co_await bind_->Send(out.msg.Bytes(), *to);
    if (err && !closed_) logger_.debug("send to " + to->text + ": " + err.Message());
  }
}

// Queues a message for SendLoop. Without to it goes to the peer's endpoint; peer may be null only
// when to is given, as for cookie replies.
void Device::SendMessage(const std::shared_ptr<Peer>& peer, pool::Buffer msg, std::optional<AddrPort> to) {
  if (closed_ || !up_) return;
  if (send_queue_.size() >= 1024) {  // the bind is stuck: drop, the protocol retries
    dropped_++;
    return;
  }
  if (!to && peer->endpoint.text.empty() && !peer->endpoint.addr) return;  // nowhere to send yet
  send_queue_.push_back({std::move(msg), peer, to});
  // SendLoop waits only on an empty queue, so only the step from empty to one message has to wake
  // it.
  if (send_queue_.size() == 1) {
    auto kick = std::move(send_kick_);
    send_kick_ = std::make_shared<Event>();
    kick->Set();
  }
}

// --- outgoing ---

void Device::StagePacket(Peer& peer, pool::Buffer packet) {
  // The oldest packet makes way for the newest, so a peer that does not answer holds a bounded
  // number of recent packets.
  if (peer.staged.size() >= kMaxStagedPackets) {
    peer.staged.pop_front();
    dropped_++;
  }
  peer.staged.push_back(std::move(packet));
}

void Device::SendKeepalive(Peer& peer) {
  // An empty packet is added only when nothing is staged, since waiting data proves liveness just
  // as well. The buffer is sized so that SendStaged can seal it in place.
  if (peer.staged.empty()) peer.staged.push_back(pool::Buffer::New(kKeepaliveSize, kTransportHeaderSize));
  SendStaged(peer);
}

// Turns staged packets into sealed transport messages. If the current keys are missing, too old or
// used up, it asks for a handshake and leaves the packets staged; HandleResponse or ReceiveOpened
// calls it again once new keys are in place.
void Device::SendStaged(Peer& peer) {
  if (peer.staged.empty() || !up_) return;
  const MonoTime now = options_.clock->Monotonic();
  Keypair* kp = peer.current.get();
  if (kp == nullptr || kp->send_counter >= kRejectAfterMessages || now - kp->created >= kRejectAfterTime) {
    SendInitiation(peer, false);
    return;
  }
  auto self = peer.shared_from_this();
  const size_t mtu = tun_->MTU();
  const bool parallel = Parallel();
  bool data = false, queued = false;
  while (!peer.staged.empty()) {
    // Checked for each packet because the counter climbs inside this loop. What is left stays
    // staged for the next keys.
    if (kp->send_counter >= kRejectAfterMessages) break;
    // The workers are behind: the rest waits staged until elements come back.
    if (parallel && peer.outgoing.Full()) break;
    pool::Buffer b = std::move(peer.staged.front());
    peer.staged.pop_front();
    const size_t len = b.Len();
    const size_t padded = PaddedLength(len, mtu);
    // Sealing is done in place and needs room for the header in front and for padding and tag
    // behind. A 61-byte packet padded to 64 needs 3 + 16 free bytes at the end; if either side is
    // short, the packet is copied to a buffer that fits.
    if (b.FrontHeadroom() < kTransportHeaderSize || b.FreeLen() < padded - len + kTagSize) {
      pool::Buffer c = pool::Buffer::New(kTransportHeaderSize + padded + kTagSize, kTransportHeaderSize);
      c.Write(b.Bytes());
      b = std::move(c);
    }
    if (padded > len) {
      auto pad = b.FreeBytes().first(padded - len);
      // The free space may hold leftovers from earlier use of the buffer, which must not travel to
      // the peer as padding.
      std::memset(pad.data(), 0, pad.size());
      b.Extend(pad.size());
    }
    b.Extend(kTagSize);
    b.ExtendHeader(kTransportHeaderSize);
    peer.tx_bytes += b.Len();
    if (len > 0) data = true;
    if (!parallel) {
      SealTransport(b.Bytes(), kp->keys.send, kp->remote_index, kp->send_counter++);
      SendMessage(self, std::move(b));
      continue;
    }
    // The element stays in the peer's own queue, filled in counter order, while encrypt_queue_
    // gets only a pointer to it. Workers may thus finish in any order without the sending order
    // being lost.
    Element& e = peer.outgoing.Push();
    e.buf = std::move(b);
    // Key and index are copied, because the keypair may be dropped while a worker still has the
    // element.
    e.key = kp->keys.send;
    e.index = kp->remote_index;
    e.counter = kp->send_counter++;
    e.outgoing = true;
    // All fields, this one included, must be set before Push, after which a worker may pick the
    // element up.
    e.state.store(Element::kQueued, std::memory_order_relaxed);
    encrypt_queue_->Push(&e);
    queued = true;
  }
  if (queued) completed_->Notify();  // the device's executor helps with them
  OnAuthenticatedSent(peer);
  OnTraversal(peer);
  if (data) OnDataSent(peer);
  // Keep the keys fresh: the initiator starts a new handshake in time.
  if (kp->initiator && (kp->send_counter > kRekeyAfterMessages || now - kp->created >= kRekeyAfterTime)) {
    SendInitiation(peer, false);
  }
}

// Starts a handshake, at most one per kRekeyTimeout for each peer. A call that is not a retry
// resets the attempt count even when it then returns early for being too soon.
void Device::SendInitiation(Peer& peer, bool retry) {
  if (!retry) peer.handshake_attempts = 0;
  const MonoTime now = options_.clock->Monotonic();
  if (peer.last_initiation_sent && now - *peer.last_initiation_sent < kRekeyTimeout) return;
  if (IsZero(private_key_)) return;
  peer.last_initiation_sent = now;
  // A peer has one handshake in progress at a time. With the old index gone, a late response to
  // the previous initiation finds no entry and is ignored.
  if (peer.hs_state != Peer::Handshake::kNone && peer.hs.local_index != 0) FreeIndex(peer.hs.local_index);
  const uint32_t index = NewIndex();
  // A null keypair marks the index as a handshake in progress: HandleResponse accepts only such
  // entries, HandleTransport only the others.
  indices_[index] = {&peer, nullptr};
  pool::Buffer b = pool::Buffer::New(kInitiationSize);
  b.Extend(kInitiationSize);
  Key ephemeral = NewPrivateKey();
  auto msg = std::span<uint8_t, kInitiationSize>(b.Bytes().data(), kInitiationSize);
  CreateInitiation(msg, peer.hs, private_key_, public_key_, peer.public_key, ephemeral,
                   index, Tai64n(options_.clock->Now()));
  Wipe(ephemeral);
  peer.hs_state = Peer::Handshake::kInitiationSent;
  // mac1 comes first because mac2 also covers it. It is remembered below because a cookie reply is
  // tied to the mac1 of the message it answers.
  WriteMac1(msg, peer.mac1_key);
  peer.last_mac1 = MessageMac1(msg);
  if (peer.cookie && now - peer.cookie_time < kCookieRefreshTime) WriteMac2(msg, *peer.cookie);
  logger_.debug(Name(peer) + " - Sending handshake initiation");
  peer.tx_bytes += b.Len();
  SendMessage(peer.shared_from_this(), std::move(b));
  OnTraversal(peer);
  OnAuthenticatedSent(peer);
  // The random part keeps two peers that started together from retrying in step.
  Arm(peer.t_retransmit, kRekeyTimeout + Jitter());
}

// --- incoming ---

void Device::HandleDatagram(pool::Buffer data, const std::optional<AddrPort>& from) {
  auto msg = data.Bytes();
  if (msg.size() < 4 || closed_) return;
  // The handshake types must have their exact size, and transport messages at least header and
  // tag. The handlers rely on this when they read fields at fixed offsets and make fixed-size
  // spans.
  switch (msg[0]) {
    case kMessageInitiation:
      if (msg.size() == kInitiationSize) HandleInitiation(msg, from);
      return;
    case kMessageResponse:
      if (msg.size() == kResponseSize) HandleResponse(msg, from);
      return;
    case kMessageCookieReply:
      if (msg.size() == kCookieReplySize) HandleCookieReply(msg);
      return;
    case kMessageTransport:
      if (msg.size() >= kKeepaliveSize) HandleTransport(std::move(data), from);
      return;
    default:
      return;
  }
}

// Counts handshakes over a sliding second; every call adds one. With a limit of 20, the 21st
// within a second turns the state on, and it lasts until one second after the last call that found
// the count above the limit.
bool Device::UnderLoad() {
  const MonoTime now = options_.clock->Monotonic();
  recent_handshakes_.push_back(now);
  while (!recent_handshakes_.empty() && now - recent_handshakes_.front() >= std::chrono::seconds(1)) {
    recent_handshakes_.pop_front();
  }
  if (recent_handshakes_.size() > options_.under_load_handshakes_per_second) {
    under_load_until_ = now + std::chrono::seconds(1);
  }
  return under_load_until_ && now < *under_load_until_;
}

bool Device::CheckMacs(std::span<uint8_t> msg, const std::optional<AddrPort>& from) {
  // The cheap check comes first: a sender who does not know our public key fails here, is not
  // counted by UnderLoad and gets no reply.
  if (!CheckMac1(msg, mac1_key_)) return false;
  if (!UnderLoad()) return true;
  const auto source = SourceBytes(from);
  const MonoTime now = options_.clock->Monotonic();
  if (CheckMac2(msg, cookies_.Cookie(now, source))) return true;
  // Under load: prove the source address first.
  if (!from) return false;
  pool::Buffer reply = pool::Buffer::New(kCookieReplySize);
  reply.Extend(kCookieReplySize);
  cookies_.CreateReply(std::span<uint8_t, kCookieReplySize>(reply.Bytes().data(), kCookieReplySize), now,
                       LoadLE32(&msg[4]), MessageMac1(msg), source, cookie_key_);
  SendMessage(nullptr, std::move(reply), from);
  return false;
}

void Device::HandleInitiation(std::span<uint8_t> msg, const std::optional<AddrPort>& from) {
  if (IsZero(private_key_) || !CheckMacs(msg, from)) return;
  // Worked on as a local copy, so a message that fails a check leaves the peer's own handshake as
  // it was.
  HandshakeState hs;
  if (!ConsumeInitiation(std::span<const uint8_t, kInitiationSize>(msg.data(), kInitiationSize), hs, private_key_,
                         public_key_)) {
    return;
  }
  auto peer = FindPeer(hs.remote_static);
  if (!peer) {
    hs.Wipe();
    return;
  }
  const MonoTime now = options_.clock->Monotonic();
  // Replays carry an old timestamp; floods come faster than the rate.
  if (!TimestampAfter(hs.timestamp, peer->last_timestamp) ||
      (peer->last_initiation_consumed && now - *peer->last_initiation_consumed < kHandshakeInitiationRate)) {
    hs.Wipe();
    return;
  }
  peer->last_timestamp = hs.timestamp;
  peer->last_initiation_consumed = now;
  // A handshake this side had begun is given up here: its state is overwritten in the next step,
  // and its index would otherwise stay in indices_.
  if (peer->hs_state != Peer::Handshake::kNone && peer->hs.local_index != 0) FreeIndex(peer->hs.local_index);
  peer->hs = hs;
  hs.Wipe();
  logger_.debug(Name(*peer) + " - Received handshake initiation");
  peer->rx_bytes += msg.size();

  pool::Buffer b = pool::Buffer::New(kResponseSize);
  b.Extend(kResponseSize);
  auto out = std::span<uint8_t, kResponseSize>(b.Bytes().data(), kResponseSize);
  const uint32_t index = NewIndex();
  Key ephemeral = NewPrivateKey();
  CreateResponse(out, peer->hs, peer->psk, ephemeral, index);
  Wipe(ephemeral);
  WriteMac1(out, peer->mac1_key);
  peer->last_mac1 = MessageMac1(out);
  if (peer->cookie && now - peer->cookie_time < kCookieRefreshTime) WriteMac2(out, *peer->cookie);

  // The responder's keys wait in `next` until the initiator's first message.
  auto kp = std::make_unique<Keypair>();
  kp->id = next_keypair_id_++;
  kp->local_index = index;
  kp->remote_index = peer->hs.remote_index;
  kp->initiator = false;
  kp->created = now;
  kp->keys = DeriveKeys(peer->hs, false);
  // The index now belongs to the keypair. Were the state left active, a later clean-up of the
  // handshake would free the index under the live keys.
  peer->hs_state = Peer::Handshake::kNone;
  DropKeypair(peer->next);
  // The raw pointer stays valid after the move below, because moving a unique_ptr does not move
  // the object.
  indices_[index] = {peer.get(), kp.get()};
  peer->next = std::move(kp);
  peer->handshakes++;
  peer->last_handshake = options_.clock->Now();

  // Comes before SendMessage, which is given no address, so that the response goes to where the
  // initiation came from.
  UpdateEndpoint(*peer, from);
  logger_.debug(Name(*peer) + " - Sending handshake response");
  peer->tx_bytes += b.Len();
  SendMessage(peer, std::move(b));
  OnSessionDerived(*peer);
  OnTraversal(*peer);
  OnAuthenticatedSent(*peer);
}

void Device::HandleResponse(std::span<uint8_t> msg, const std::optional<AddrPort>& from) {
  if (IsZero(private_key_) || !CheckMacs(msg, from)) return;
  // Bytes 8 to 11 carry back the index that SendInitiation chose, which identifies the peer
  // without any decryption.
  auto it = indices_.find(LoadLE32(&msg[8]));
  if (it == indices_.end() || it->second.keypair != nullptr) return;
  Peer& peer = *it->second.peer;
  if (peer.hs_state != Peer::Handshake::kInitiationSent) return;
  // Works on a copy, so a response that fails to verify leaves the pending handshake intact and
  // the genuine one can still complete it.
  HandshakeState hs = peer.hs;
  if (!ConsumeResponse(std::span<const uint8_t, kResponseSize>(msg.data(), kResponseSize), hs, private_key_,
                       peer.psk)) {
    hs.Wipe();
    return;
  }
  const MonoTime now = options_.clock->Monotonic();
  auto kp = std::make_unique<Keypair>();
  kp->id = next_keypair_id_++;
  kp->local_index = hs.local_index;
  kp->remote_index = hs.remote_index;
  kp->initiator = true;
  kp->created = now;
  kp->keys = DeriveKeys(hs, true);
  peer.hs.Wipe();
  peer.hs_state = Peer::Handshake::kNone;
  // The same index changes from handshake to keypair, since the responder now addresses its
  // transport messages to it.
  indices_[kp->local_index] = {&peer, kp.get()};
  DropKeypair(peer.previous);
  DropKeypair(peer.next);
  // The keys in use so far are kept as previous, so that packets already under way with them can
  // still be opened.
  peer.previous = std::move(peer.current);
  peer.current = std::move(kp);
  peer.handshakes++;
  peer.last_handshake = options_.clock->Now();
  peer.rx_bytes += msg.size();
  logger_.debug(Name(peer) + " - Received handshake response");
  UpdateEndpoint(peer, from);
  OnAuthenticatedReceived(peer);
  OnTraversal(peer);
  OnHandshakeComplete(peer);
  OnSessionDerived(peer);
  // Confirm the keys to the responder: staged data, or a keep-alive.
  SendKeepalive(peer);
}

void Device::HandleCookieReply(std::span<uint8_t> msg) {
  auto it = indices_.find(LoadLE32(&msg[4]));
  if (it == indices_.end()) return;
  Peer& peer = *it->second.peer;
  MacValue cookie{};
  if (!ConsumeCookieReply(std::span<const uint8_t, kCookieReplySize>(msg.data(), kCookieReplySize), peer.cookie_key,
                          peer.last_mac1, cookie)) {
    return;
  }
  // Only stored here: the next handshake message sent within kCookieRefreshTime uses it for mac2.
  // Nothing is sent again at this point.
  peer.cookie = cookie;
  peer.cookie_time = options_.clock->Monotonic();
  logger_.debug(Name(peer) + " - Received cookie reply");
}

void Device::HandleTransport(pool::Buffer data, const std::optional<AddrPort>& from) {
  auto msg = data.Bytes();
  auto it = indices_.find(LoadLE32(&msg[4]));
  if (it == indices_.end() || it->second.keypair == nullptr) return;
  Peer& peer = *it->second.peer;
  Keypair* kp = it->second.keypair;
  const MonoTime now = options_.clock->Monotonic();
  const uint64_t counter = LoadLE64(&msg[8]);
  // Refuses expired keys and counters past the limit before any decryption. The replay window is
  // not touched yet, as the message is still unproven.
  if (now - kp->created >= kRejectAfterTime || counter >= kRejectAfterMessages) return;
  if (!Parallel()) {
    if (OpenTransport(msg, kp->keys.receive)) ReceiveOpened(peer, *kp, msg, from);
    return;
  }
  if (peer.incoming.Full()) {  // the workers are behind
    dropped_++;
    return;
  }
  Element& e = peer.incoming.Push();
  e.buf = std::move(data);
  e.key = kp->keys.receive;
  e.index = kp->local_index;
  // The id is stored rather than a pointer, because the keypair may be gone by the time the
  // element comes back.
  e.keypair_id = kp->id;
  e.from = from;
  e.outgoing = false;
  e.state.store(Element::kQueued, std::memory_order_relaxed);
  decrypt_queue_->Push(&e);
  completed_->Notify();  // the device's executor helps with it
}

void Device::ReceiveOpened(Peer& peer, Keypair& keypair, std::span<uint8_t> msg,
                           const std::optional<AddrPort>& from) {
  Keypair* kp = &keypair;
  const MonoTime now = options_.clock->Monotonic();
  const uint64_t counter = LoadLE64(&msg[8]);
  // Runs only once the message has been opened. Otherwise a forged message with a high counter
  // could push the replay window forward and shut out real ones.
  if (!kp->replay.ValidateCounter(counter, kRejectAfterMessages)) return;
  peer.rx_bytes += msg.size();

  // The initiator's first message confirms the responder's new keys.
  if (peer.next.get() == kp) {
    DropKeypair(peer.previous);
    peer.previous = std::move(peer.current);
    // kp still points to the same keypair, now as current. Packets staged while no usable keys
    // existed can go out right away.
    peer.current = std::move(peer.next);
    OnHandshakeComplete(peer);
    SendStaged(peer);
  }
  UpdateEndpoint(peer, from);
  OnAuthenticatedReceived(peer);
  OnTraversal(peer);
  // Keys near the end of their life: the initiator renews them in time.
  if (peer.current.get() == kp && kp->initiator &&
      now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    SendInitiation(peer, false);
  }

  // kKeepaliveSize is the header plus the tag, so what remains is the padded packet, and a message
  // of just that size leaves nothing.
  auto plain = msg.subspan(kTransportHeaderSize, msg.size() - kKeepaliveSize);
  if (plain.empty()) {
    logger_.debug(Name(peer) + " - Receiving keepalive packet");
    return;
  }
  OnDataReceived(peer);
  const size_t len = PacketLength(plain);
  // The packet's own length tells it apart from its padding. Zero means it is no IP packet, and a
  // length beyond the data means it is cut short.
  if (len == 0 || len > plain.size()) return;
  const IPAddr src = PacketAddr(plain, true);
  // The inner source must map back to the peer whose keys opened the message, so a peer cannot
  // send under an address routed to another.
  if (!src.IsValid() || PeerForSource(src) != &peer) {
    logger_.debug(Name(peer) + " - Packet from a source outside its allowed IPs dropped");
    return;
  }
  if (Error e = tun_->WritePacket(plain.first(len)); e) logger_.error("write to the interface: " + e.Message());
}


void Device::UpdateEndpoint(Peer& peer, const std::optional<AddrPort>& from) {
  // Roaming: the peer's address is the last one an authenticated message came from.
  if (!from || bind_->ConnectMode()) return;
  if (peer.endpoint.addr && *peer.endpoint.addr == *from) return;
  peer.endpoint.addr = *from;
  // A configured name or address stays as the text; only a peer without one takes it from the
  // source.
  if (peer.endpoint.text.empty()) peer.endpoint.text = from->String();
}

// --- keys and indices ---

uint32_t Device::NewIndex() {
  // Zero is kept free because the code uses it to mean that no index is set. The index is not
  // reserved here: the caller has to enter it in indices_.
  for (;;) {
    uint32_t i = 0;
    RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&i), sizeof i));
    if (i != 0 && !indices_.contains(i)) return i;
  }
}

void Device::FreeIndex(uint32_t index) { indices_.erase(index); }

// The index goes first, since its entry points to the keypair about to be freed. An empty slot is
// left alone.
void Device::DropKeypair(std::unique_ptr<Keypair>& kp) {
  if (!kp) return;
  FreeIndex(kp->local_index);
  kp.reset();
}

// Takes the peer back to having no session and no handshake, while its configuration stays. With
// current empty, the next SendStaged starts over with an initiation.
void Device::ZeroKeys(Peer& peer) {
  DropKeypair(peer.previous);
  DropKeypair(peer.current);
  DropKeypair(peer.next);
  if (peer.hs_state != Peer::Handshake::kNone && peer.hs.local_index != 0) FreeIndex(peer.hs.local_index);
  peer.hs.Wipe();
  peer.hs_state = Peer::Handshake::kNone;
}

// --- allowed IPs ---

Device::Peer* Device::PeerForDestination(std::span<const uint8_t> packet) {
  const IPAddr dst = PacketAddr(packet, false);
  if (!dst.IsValid()) return nullptr;
  return PeerForSource(dst);
}

// Serves both directions: the destination of outgoing packets and the source of incoming ones. The
// first match is the longest because IpcSet keeps the table sorted, and the family check keeps
// IPv4 addresses and IPv6 prefixes apart.
Device::Peer* Device::PeerForSource(const IPAddr& ip) {
  for (const auto& [prefix, peer] : allowed_ips_) {
    if (prefix.Addr().Is4() == ip.Is4() && prefix.Contains(ip)) return peer;
  }
  return nullptr;
}


}  // namespace core::transport::wireguard
