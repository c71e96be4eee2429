#include "core/transport/quic/endpoint.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>
#include <cstring>

#include "core/log/log.h"
#include "core/transport/quic/connection.h"
#include "core/transport/quic/listener.h"

namespace core::transport::quic::detail {

namespace {
// Stateless resets: at most this many at once, refilled at this rate.
constexpr double kResetBurst = 100;
constexpr double kResetsPerSecond = 100;
// A reset is always shorter than the packet it answers (so two endpoints
// cannot keep answering each other), at least the smallest the peer's
// library decodes, and at most the size of a short packet with the longest
// connection ID and the minimum payload.
constexpr size_t kMinResetLen = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
constexpr size_t kMaxResetLen = 1 + NGTCP2_MAX_CIDLEN + 22;
}  // namespace

EndpointImpl::EndpointImpl(net::PacketConnPtr pc, TransportOptions options)
    : pc_(std::move(pc)),
      ex_(pc_->GetExecutor()),
      owns_pc_(options.OwnsConn),
      single_use_(options.SingleUse),
      reset_budget_(kResetBurst),
      reset_refill_(std::chrono::steady_clock::now()) {
  if (options.ResetKey) {
    reset_key_ = *options.ResetKey;
  } else {
    Rand(reset_key_.data(), reset_key_.size());
  }
  const char* off = std::getenv(kDisableGSOEnv);
  gso_ = !(off && *off && std::strcmp(off, "0") != 0);
}

void EndpointImpl::Start() {
  tasks_.SpawnFn(ex_, [self = shared_from_this()]() -> Task<void> { co_await self->ReadLoop(); });
}

Task<void> EndpointImpl::ReadLoop() {
  int errors = 0;
  while (!down_) {
    // Over a plain UDP socket, everything already queued is read in a few
    // recvmmsg calls and routed before the connections' send loops run, so
    // one round of sending answers many datagrams (fewer acknowledgements,
    // fuller batches).
    if (size_t got = DrainNative(); got > 0) {
      if (got >= kDrainPerRound) co_await asio::post(ex_, asio::use_awaitable);  // let the send loops in
      continue;
    }
    if (down_) break;
    net::WaitReadResult r = co_await pc_->WaitReadFrom();
    if (down_) co_return;  // shut down while the read was pending (a borrowed socket stays open)
    if (r.buffer) Route(r.Data(), r.addr);
    if (r.err) {
      // A closed socket ends the loop; a passing error (an ICMP report on a
      // connected socket) does not, unless it repeats without end.
      if (r.err.Is(ErrClosed) || ++errors > 1000) break;
      continue;
    }
    errors = 0;
  }
  // Nothing more arrives for the connections: they end with the socket.
  CloseOnExecutor();
}

void EndpointImpl::Route(std::span<const uint8_t> data, const net::Addr& from) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (!GetListener()) return;
    // An unknown version from a client: offer ours.
    std::vector<uint8_t> buf(256);
    uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t unused = 0;
    Rand(&unused, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                  vc.dcidlen, versions, 1);
    if (n <= 0) return;
    buf.resize(static_cast<size_t>(n));
    SendDetached(std::move(buf), from);
    return;
  }
  if (rv != 0) return;
  auto it = cids_.find(CidKey(vc.dcid, vc.dcidlen));
  if (it != cids_.end()) {
    if (auto c = it->second.lock()) {
      c->OnPacket(data, from);
      return;
    }
    cids_.erase(it);
  }
  if (!(data[0] & 0x80)) {
    // A short-header packet for no connection we know: a peer's stateless
    // reset of one of ours (its last bytes are a token the peer gave us), or
    // a packet of a connection this endpoint forgot, which draws one.
    if (data.size() >= kMinResetLen) {
      auto t = reset_tokens_.find(
          CidKey(data.data() + data.size() - NGTCP2_STATELESS_RESET_TOKENLEN, NGTCP2_STATELESS_RESET_TOKENLEN));
      if (t != reset_tokens_.end()) {
        if (auto c = t->second.lock()) {
          c->OnPacket(data, from);  // the library checks the token and the path
          return;
        }
        reset_tokens_.erase(t);
      }
    }
    SendStatelessReset(data, vc.dcid, vc.dcidlen, from);
    return;
  }
  auto l = GetListener();
  if (!l) return;
  l->OnInitial(data, from);
}

void EndpointImpl::SendStatelessReset(std::span<const uint8_t> data, const uint8_t* dcid, size_t dcidlen,
                                      const net::Addr& from) {
  if (down_ || data.size() <= kMinResetLen) return;
  auto now = std::chrono::steady_clock::now();
  reset_budget_ = std::min(
      kResetBurst, reset_budget_ + kResetsPerSecond * std::chrono::duration<double>(now - reset_refill_).count());
  reset_refill_ = now;
  if (reset_budget_ < 1) return;
  reset_budget_ -= 1;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_key_.data(), reset_key_.size(), &cid) != 0) return;
  size_t len = std::min(data.size() - 1, kMaxResetLen);
  uint8_t random[kMaxResetLen];  // the first byte included
  size_t random_len = len - NGTCP2_STATELESS_RESET_TOKENLEN;
  Rand(random, random_len);
  std::vector<uint8_t> pkt(len);
  auto n = ngtcp2_pkt_write_stateless_reset(pkt.data(), pkt.size(), token, random, random_len);
  if (n <= 0) return;
  pkt.resize(static_cast<size_t>(n));
  SendDetached(std::move(pkt), from);
}

void EndpointImpl::SendDetached(std::vector<uint8_t> pkt, const net::Addr& to) {
  auto buf = std::make_shared<std::vector<uint8_t>>(std::move(pkt));
  tasks_.SpawnFn(ex_, [self = shared_from_this(), buf, to]() -> Task<void> {
    Error e = co_await self->Send(*buf, to);
    (void)e;  // best effort, as the packet itself
  });
}

Task<Error> EndpointImpl::Send(std::span<const uint8_t> pkt, const net::Addr& to) {
  if (down_) co_return ErrClosed;  // a borrowed socket is its owner's again
  // One write at a time on the packet connection; the lock is almost always
  // free, so take it without a wait first.
  if (write_mu_.TryLock()) {
    AsyncMutex::Guard held(&write_mu_);
    IoResult r = co_await pc_->WriteTo(pkt, to);
    co_return r.err;
  }
  auto guard = co_await write_mu_.ScopedLock();
  if (!guard.Owns()) co_return Aborted();
  IoResult r = co_await pc_->WriteTo(pkt, to);
  co_return r.err;
}

size_t EndpointImpl::DrainNative() {
  constexpr size_t kSlot = 16384;  // as the packet connection's own reads
  size_t total = 0;
  while (total < kDrainPerRound && !down_) {
    pool::Slice bufs[kDrainBatch];
    net::PacketSlot slots[kDrainBatch];
    for (size_t i = 0; i < kDrainBatch; i++) {
      bufs[i] = pool::Get(kSlot);
      slots[i].room = std::span<uint8_t>(bufs[i].data(), kSlot);
    }
    // Routing may close the packet connection (a single-use endpoint whose
    // connection ended): it then reads nothing more.
    size_t n = pc_->TryReadBatch(slots);
    for (size_t i = 0; i < n; i++) {
      if (!slots[i].data.empty()) Route(slots[i].data, slots[i].addr);
    }
    total += n;
    for (auto& b : bufs) (void)pool::Put(std::move(b));  // a class size: always taken back
    if (n < kDrainBatch) break;
  }
  return total;
}

Task<void> EndpointImpl::SendBatch(TxBatch& batch, const net::Addr& to) {
  if (down_) {  // a borrowed socket is its owner's again
    batch.Clear();
    co_return;
  }
  size_t sent = 0;
  if (write_mu_.TryLock()) {
    AsyncMutex::Guard held(&write_mu_);
    sent = SendNative(batch, to);
  }
  // The rest one at a time: the packet connection waits for room and
  // reports errors as for any other datagram.
  const uint8_t* p = batch.Data();
  auto lens = batch.Lens();
  for (size_t i = 0; i < lens.size(); i++) {
    if (i >= sent) {
      tx_counters_.writes++;
      Error e = co_await Send(std::span<const uint8_t>(p, lens[i]), to);
      (void)e;  // a lost datagram is the protocol's to recover
    }
    p += lens[i];
  }
  batch.Clear();
}

size_t EndpointImpl::SendNative(const TxBatch& batch, const net::Addr& to) {
  net::PacketBatch b{batch.Data(), batch.Lens()};
  net::BatchWriteResult r = pc_->TryWriteBatch(b, to, gso_);
  if (r.offload_refused) {
    // The kernel or the device refuses segmentation offload for this
    // socket: it stays off here, and the rest goes without it.
    gso_ = false;
    tx_counters_.gso_fallbacks++;
    log::Debugln("quic: segmentation offload refused, sending without it");
    size_t off = 0;
    for (size_t i = 0; i < r.sent; i++) off += b.lens[i];
    net::PacketBatch rest{b.data + off, b.lens.subspan(r.sent)};
    net::BatchWriteResult more = pc_->TryWriteBatch(rest, to, false);
    r.sent += more.sent;
  }
  tx_counters_.gso_sends += r.segmented;
  tx_counters_.mmsg_packets += r.sent;
  return r.sent;
}

void EndpointImpl::Register(std::string cid, const std::shared_ptr<ConnImpl>& conn) { cids_[std::move(cid)] = conn; }
void EndpointImpl::Unregister(const std::string& cid) { cids_.erase(cid); }

void EndpointImpl::AddResetToken(std::string token, const std::shared_ptr<ConnImpl>& conn) {
  reset_tokens_[std::move(token)] = conn;
}
void EndpointImpl::RemoveResetToken(const std::string& token) { reset_tokens_.erase(token); }

void EndpointImpl::ConnStarted(const std::shared_ptr<ConnImpl>& conn) {
  conns_[conn.get()] = conn;
  had_conn_ = true;
}

void EndpointImpl::ConnDone(ConnImpl* conn) {
  conns_.erase(conn);
  MaybeShutdown();
}

void EndpointImpl::Release() {
  asio::dispatch(ex_, [self = shared_from_this()] {
    self->holders_--;
    self->MaybeShutdown();
  });
}

std::shared_ptr<ListenerImpl> EndpointImpl::GetListener() const {
  std::lock_guard lock(listener_mu_);
  return listener_.lock();
}

Error EndpointImpl::SetListener(const std::shared_ptr<ListenerImpl>& l) {
  std::lock_guard lock(listener_mu_);
  if (close_requested_ || down_) return ErrClosed;
  if (!listener_.expired()) return Error::New("quic: the transport already has a listener");
  listener_ = l;
  return Error();
}

void EndpointImpl::ClearListener(const ListenerImpl* l) {
  std::lock_guard lock(listener_mu_);
  if (listener_.lock().get() == l) listener_.reset();
}

void EndpointImpl::SetSingleUse(bool single_use) {
  single_use_ = single_use;
  asio::dispatch(ex_, [self = shared_from_this()] { self->MaybeShutdown(); });
}

Error EndpointImpl::Close() {
  asio::dispatch(ex_, [self = shared_from_this()] { self->CloseOnExecutor(); });
  return Error();
}

void EndpointImpl::CloseOnExecutor() {
  if (close_requested_ || down_) return;
  close_requested_ = true;
  if (auto l = GetListener()) l->StopAccepting();
  // Each connection tells its peer and reports back once that went out.
  std::vector<std::shared_ptr<ConnImpl>> conns;
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (auto c = it->second.lock()) {
      conns.push_back(std::move(c));
      ++it;
    } else {
      it = conns_.erase(it);
    }
  }
  for (auto& c : conns) c->CloseWithError(0, "");
  MaybeShutdown();
}

void EndpointImpl::MaybeShutdown() {
  if (down_ || !conns_.empty()) return;
  if (!close_requested_ && holders_ > 0 && !(single_use_ && had_conn_)) return;
  down_ = true;
  if (auto l = GetListener()) l->StopAccepting();
  tasks_.Cancel();
  if (owns_pc_) (void)pc_->Close();  // teardown
}

Result<ListenerPtr> EndpointImpl::Listen(std::shared_ptr<const tls::Config> tls, Config config) {
  return MakeListener(std::move(tls), config, false, false);
}

Result<ListenerPtr> EndpointImpl::ListenEarly(std::shared_ptr<const tls::Config> tls, Config config) {
  return MakeListener(std::move(tls), config, true, false);
}

Result<ListenerPtr> EndpointImpl::MakeListener(std::shared_ptr<const tls::Config> tls, Config config, bool early,
                                               bool closes_endpoint) {
  if (!tls) return Error::New("quic: a server needs a TLS configuration");
  auto tls_state = NewServerTlsState(*tls);
  if (!tls_state.ok()) return tls_state.error();
  auto l = std::make_shared<ListenerImpl>(shared_from_this(), tls, config, *tls_state, early, closes_endpoint);
  if (Error e = SetListener(l)) return e;
  Hold();
  return ListenerPtr(l.get(), [l](Listener*) {
    asio::dispatch(l->Endpoint()->GetExecutor(), [l] { l->StopAccepting(); });
    l->Endpoint()->Release();
  });
}

}  // namespace core::transport::quic::detail
