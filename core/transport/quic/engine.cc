#include "core/transport/quic/engine.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_cc.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/common/net/endpoint.h"
#include "core/log/log.h"

namespace core::transport::quic {

const Error ErrIdleTimeout = Error::NewTimeout("timeout: no recent network activity");
const Error ErrHandshakeTimeout = Error::NewTimeout("timeout: handshake did not complete in time");
const Error ErrStatelessReset = Error::New("received a stateless reset");
const Error ErrTooManyStreams = Error::New("too many open streams");
const Error ErrConnectionClosed = Error::New("quic: connection closed");
const Error ErrDatagramTooLarge = Error::New("message too large");
const Error ErrDatagramsDisabled = Error::New("datagram support disabled");
const Error Err0RTTRejected = Error::New("0-RTT rejected");

namespace {
// Marks an application close without changing its text.
const Error ErrApplicationMark = Error::New("");
}  // namespace

bool IsNetworkError(const Error& err) {
  return err.Is(ErrIdleTimeout) || err.Is(ErrHandshakeTimeout) || err.Is(ErrStatelessReset) ||
         err.Is(ErrTooManyStreams);
}
bool IsTemporary(const Error& err) { return err.Is(ErrTooManyStreams); }
bool IsApplicationError(const Error& err) { return err.Is(ErrApplicationMark); }

namespace detail {
namespace {

constexpr size_t kCidLen = 16;
// How long an address-validation token we issued stays good.
constexpr ngtcp2_duration kTokenLifetime = 24ull * 3600 * NGTCP2_SECONDS;
// Bytes a stream keeps queued (sent but unacknowledged, plus unsent) before
// Write waits: bounds memory per stream while keeping the path busy.
constexpr uint64_t kSendBuffer = 4 << 20;
// How much earlier than its pacing time the library lets a packet go (its
// NGTCP2_PKT_PACING_OVERHEAD, private to it).
constexpr ngtcp2_tstamp kPacingSlack = 1'000'000;

ngtcp2_tstamp NowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::chrono::steady_clock::time_point FromTs(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

// Writes an IPv4 or IPv6 address and port into *ss (zeroed by the caller).
void FillSockaddr(const IPAddr& ip, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
  if (ip.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    auto b = ip.As4();
    std::memcpy(&in->sin_addr, b.data(), 4);
    *len = sizeof(*in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    auto b = ip.As16();
    std::memcpy(&in6->sin6_addr, b.data(), 16);
    *len = sizeof(*in6);
  }
}

bool ToSockaddr(const net::Addr& a, sockaddr_storage* ss, socklen_t* len) {
  std::memset(ss, 0, sizeof(*ss));
  const AddrPort& ap = a.RawAddr().AddrPortValue();
  if (!ap.IsValid()) {
    // A packet connection without a concrete address (a proxied one): any
    // stable value names the path.
    auto* in = reinterpret_cast<sockaddr_in*>(ss);
    in->sin_family = AF_INET;
    *len = sizeof(*in);
    return false;
  }
  FillSockaddr(ap.Addr().Unmap(), ap.Port(), ss, len);
  return true;
}

std::string CidKey(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

void Rand(uint8_t* dest, size_t len) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }  // fails only without entropy

// The error of an operation whose waiting coroutine was cancelled.
Error Aborted() {
  static const Error e = Error::FromCode(boost::system::error_code(asio::error::operation_aborted));
  return e;
}

ConnImpl* Self(void* ud) { return static_cast<ConnImpl*>(ud); }

// --- ngtcp2 callbacks ---
int CbRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* ud,
                     void*) {
  Self(ud)->OnStreamData(id, flags, data, len);
  return 0;
}
int CbStreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
  Self(ud)->OnStreamOpen(id);
  return 0;
}
int CbStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  Self(ud)->OnStreamClose(id, flags, code);
  return 0;
}
int CbStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  Self(ud)->OnStreamReset(id, code);
  return 0;
}
int CbStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*) {
  Self(ud)->OnStopSending(id, code);
  return 0;
}
int CbAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  Self(ud)->OnAcked(id, offset, len);
  return 0;
}
int CbExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  Self(ud)->OnExtendMaxStreamData(id);
  return 0;
}
int CbExtendMaxBidi(ngtcp2_conn*, uint64_t, void* ud) {
  Self(ud)->OnExtendMaxLocalBidi();
  return 0;
}
int CbExtendMaxUni(ngtcp2_conn*, uint64_t, void* ud) {
  Self(ud)->OnExtendMaxLocalUni();
  return 0;
}
int CbRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  Self(ud)->OnDatagram(data, len);
  return 0;
}
void CbRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Rand(dest, len); }
int CbNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  return Self(ud)->OnNewCid(cid, token, cidlen);
}
int CbRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  Self(ud)->OnRemoveCid(cid);
  return 0;
}
int CbHandshakeCompleted(ngtcp2_conn*, void* ud) {
  Self(ud)->OnHandshakeCompleted();
  return 0;
}
int CbRecvNewToken(ngtcp2_conn*, const ngtcp2_vec* token, void* ud) {
  Self(ud)->OnNewToken(token);
  return 0;
}
int CbStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  Self(ud)->stateless_reset_ = true;
  return 0;
}
int CbDcidStatus(ngtcp2_conn*, int type, uint64_t, const ngtcp2_cid*, const uint8_t* token, void* ud) {
  if (token) Self(ud)->OnPeerResetToken(type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE, token);
  return 0;
}

ngtcp2_callbacks Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.recv_new_token = CbRecvNewToken;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_stream_data = CbRecvStreamData;
  cb.stream_open = CbStreamOpen;
  cb.stream_close = CbStreamClose;
  cb.stream_reset = CbStreamReset;
  cb.stream_stop_sending = CbStopSending;
  cb.acked_stream_data_offset = CbAcked;
  cb.extend_max_stream_data = CbExtendMaxStreamData;
  cb.extend_max_local_streams_bidi = CbExtendMaxBidi;
  cb.extend_max_local_streams_uni = CbExtendMaxUni;
  cb.rand = CbRand;
  cb.recv_datagram = CbRecvDatagram;
  cb.get_new_connection_id = CbNewCid;
  cb.remove_connection_id = CbRemoveCid;
  cb.handshake_completed = CbHandshakeCompleted;
  cb.recv_stateless_reset = CbStatelessReset;
  cb.dcid_status = CbDcidStatus;
  return cb;
}

Error AppError(uint64_t code, const std::string& reason, bool remote) {
  char head[64];
  std::snprintf(head, sizeof(head), "Application error 0x%llx (%s)", static_cast<unsigned long long>(code),
                remote ? "remote" : "local");
  std::string text = head;
  if (!reason.empty()) text += ": " + reason;
  return Error::Wrap(text + "%w", ErrApplicationMark);
}

}  // namespace

// --- Waiter ---

Task<bool> Waiter::Wait(net::Deadline deadline) {
  // Setting the expiry cancels the waits pending on the timer: several
  // waiters of one event (HandshakeComplete) would wake each other forever.
  auto at = deadline == net::Deadline{} ? net::Deadline::max() : deadline;
  if (timer_.expiry() != at) timer_.expires_at(at);
  auto [ec] = co_await timer_.async_wait(kTuple);
  (void)ec;  // a Notify or the deadline: the caller looks at its state again
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

// --- EndpointImpl ---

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
  reader_.SpawnFn(ex_, [self = shared_from_this()]() -> Task<void> { co_await self->ReadLoop(); });
  // The read loop lives in the endpoint's group (shutdown cancels it there);
  // this process task stands for it, so process exit ends and awaits it too.
  SpawnFn(ex_, [self = shared_from_this()]() -> Task<void> { co_await self->AwaitReader(); });
}

Task<void> EndpointImpl::AwaitReader() {
  for (;;) {
    bool ended = co_await reader_.Join();
    if (ended) co_return;
    // Process exit: the read loop ends with us, and we still wait for it
    // (the exit's own time limit bounds that wait).
    reader_.Cancel();
    co_await asio::this_coro::reset_cancellation_state();
  }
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
  SpawnFn(ex_, [self = shared_from_this(), buf, to]() -> Task<void> {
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

namespace {

// The destination as the socket takes it: the address exactly as WriteTo
// would use it (no unmapping), or false when it is no IP address.
bool NativeAddr(const net::Addr& a, sockaddr_storage* ss, socklen_t* len) {
  const AddrPort& ap = a.AddrPortValue();
  if (!ap.IsValid()) return false;
  std::memset(ss, 0, sizeof(*ss));
  const IPAddr& ip = ap.Addr();
  if (!ip.Is4() && (!ip.IsValid() || !ip.Zone().empty())) return false;  // a zone needs the interface index: WriteTo's job
  FillSockaddr(ip, ap.Port(), ss, len);
  return true;
}

// What one sendmmsg call carries at most.
constexpr size_t kMaxMessages = 64;
// Segments per UDP_SEGMENT message (the kernel's own limit).
constexpr size_t kMaxSegments = 64;

}  // namespace

size_t EndpointImpl::DrainNative() {
  constexpr size_t kSlot = 16384;  // as the packet connection's own reads
  size_t total = 0;
  while (total < kDrainPerRound && !down_) {
    // Asked before every call: routing may have closed the socket (a
    // single-use endpoint whose connection ended), and the descriptor is
    // released only on this thread.
    int fd = pc_->NativeHandle();
    if (fd < 0) break;
    pool::Slice bufs[kDrainBatch];
    mmsghdr msgs[kDrainBatch];
    iovec iovs[kDrainBatch];
    asio::ip::udp::endpoint from[kDrainBatch];
    for (size_t i = 0; i < kDrainBatch; i++) {
      bufs[i] = pool::Get(kSlot);
      iovs[i] = {bufs[i].data(), kSlot};
      std::memset(&msgs[i], 0, sizeof(msgs[i]));
      msgs[i].msg_hdr.msg_name = from[i].data();
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from[i].capacity());
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r = ::recvmmsg(fd, msgs, kDrainBatch, MSG_DONTWAIT, nullptr);
    if (r < 0 && errno == EINTR) continue;
    // Nothing queued, or an error the packet connection's own read reports.
    if (r > 0) {
      for (int i = 0; i < r; i++) {
        from[i].resize(msgs[i].msg_hdr.msg_namelen);
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // as a truncated read: undecryptable
        Route(std::span<const uint8_t>(bufs[i].data(), msgs[i].msg_len),
              net::Addr::Udp(net::FromEndpoint(from[i])));
      }
      total += static_cast<size_t>(r);
    }
    for (auto& b : bufs) (void)pool::Put(std::move(b));  // a class size: always taken back
    if (r < static_cast<int>(kDrainBatch)) break;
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
    // Asked on every batch, on the socket's own executor: a closed socket
    // answers -1 here, and its descriptor is released only on this thread.
    int fd = pc_->NativeHandle();
    sockaddr_storage sa;
    socklen_t sa_len = 0;
    if (fd >= 0 && NativeAddr(to, &sa, &sa_len)) sent = SendNative(fd, batch, sa, sa_len);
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

size_t EndpointImpl::SendNative(int fd, const TxBatch& batch, const sockaddr_storage& to, socklen_t to_len) {
  auto lens = batch.Lens();
  const uint8_t* base = batch.Data();
  size_t done = 0;  // packets sent
  size_t offset = 0;  // their bytes
  while (done < lens.size()) {
    // One message per packet, or per run of packets of one size (the last
    // of a run may be shorter) when segmentation offload is on.
    mmsghdr msgs[kMaxMessages];
    iovec iovs[kMaxMessages];
    alignas(cmsghdr) char ctrl[kMaxMessages][CMSG_SPACE(sizeof(uint16_t))];
    size_t count[kMaxMessages];  // packets in each message
    size_t nmsg = 0, i = done, off = offset;
    bool segmented = false;
    while (i < lens.size() && nmsg < kMaxMessages) {
      size_t seg = lens[i], n = 1, bytes = seg;
      while (gso_ && i + n < lens.size() && n < kMaxSegments && bytes + lens[i + n] <= TxBatch::kBytes) {
        size_t next = lens[i + n];
        if (next > seg) break;
        bytes += next;
        n++;
        if (next < seg) break;  // a shorter one ends the run
      }
      mmsghdr& m = msgs[nmsg];
      std::memset(&m, 0, sizeof(m));
      iovs[nmsg] = {const_cast<uint8_t*>(base + off), bytes};
      m.msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to);
      m.msg_hdr.msg_namelen = to_len;
      m.msg_hdr.msg_iov = &iovs[nmsg];
      m.msg_hdr.msg_iovlen = 1;
      if (n > 1) {
        m.msg_hdr.msg_control = ctrl[nmsg];
        m.msg_hdr.msg_controllen = sizeof(ctrl[nmsg]);
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        auto size = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &size, sizeof(size));
        segmented = true;
      }
      count[nmsg] = n;
      nmsg++;
      i += n;
      off += bytes;
    }
    int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(nmsg), MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && segmented && (errno == EIO || errno == EINVAL)) {
      // The kernel or the device refuses segmentation offload for this
      // socket: it stays off here, and the same packets go one by one.
      gso_ = false;
      tx_counters_.gso_fallbacks++;
      log::Debugln("quic: segmentation offload refused ({}), sending without it", std::strerror(errno));
      continue;
    }
    if (r <= 0) break;  // full (EAGAIN) or an error: WriteTo takes the rest
    for (int k = 0; k < r; k++) {
      if (count[k] > 1) tx_counters_.gso_sends++;
      tx_counters_.mmsg_packets += count[k];
      done += count[k];
      offset += iovs[k].iov_len;
    }
  }
  return done;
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
  reader_.Cancel();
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

// --- congestion controller hook ---

// The connection's RTT statistics as the library keeps them; zero until the
// first sample.
class CstatRtt final : public RTTStats {
 public:
  const ngtcp2_conn_stat* cstat = nullptr;
  Duration LatestRTT() const override { return Sample(cstat ? cstat->latest_rtt : 0); }
  Duration MinRTT() const override { return Sample(cstat ? cstat->min_rtt : 0); }
  Duration SmoothedRTT() const override {
    return Sample(cstat && cstat->min_rtt != UINT64_MAX ? cstat->smoothed_rtt : 0);
  }

 private:
  static Duration Sample(uint64_t v) { return Duration(v == UINT64_MAX ? 0 : static_cast<int64_t>(v)); }
};

// Installed into the library through the patched ngtcp2_conn_set_cc: turns
// its per-packet callbacks into the controller's operations and keeps the
// library's window in step with GetCongestionWindow. base must come first:
// the library hands the table's ccb back.
struct CcAdapter {
  ngtcp2_cc_base base{};
  std::shared_ptr<CongestionController> ctl;
  ngtcp2_conn* conn = nullptr;
  CstatRtt rtt;
  ngtcp2_conn_stat* cstat = nullptr;
  size_t datagram_size = 0;
  struct Acked {
    PacketNumber number;
    ByteCount bytes;
    Time time;
  };
  std::vector<Acked> acked;  // of the ACK being processed

  static CcAdapter* From(ngtcp2_cc* cc) { return reinterpret_cast<CcAdapter*>(cc->ccb); }
  static Time At(ngtcp2_tstamp ts) { return Time(Duration(static_cast<int64_t>(ts))); }

  // Called at the top of every callback.
  void See(ngtcp2_conn_stat* cs) {
    cstat = cs;
    rtt.cstat = cs;
    size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    if (path > datagram_size) {
      datagram_size = path;
      ctl->SetMaxDatagramSize(static_cast<ByteCount>(datagram_size));
    }
  }
  // Called at the end: the library gates on cwnd and paces on its own
  // rate; the send loop paces with the controller instead.
  void Sync() {
    ByteCount w = ctl->GetCongestionWindow();
    cstat->cwnd = w > 0 ? static_cast<uint64_t>(w) : 0;
    cstat->pacing_rate = 1e18;  // bytes per nanosecond: no gap of the library's own
  }

  static void OnPktAcked(ngtcp2_cc* cc, ngtcp2_conn_stat* cs, const ngtcp2_cc_pkt* pkt, ngtcp2_tstamp ts) {
    auto* a = From(cc);
    a->See(cs);
    a->acked.push_back({pkt->pkt_num, static_cast<ByteCount>(pkt->pktlen), At(ts)});
  }
  static void OnAckRecv(ngtcp2_cc* cc, ngtcp2_conn_stat* cs, const ngtcp2_cc_ack* ack, ngtcp2_tstamp) {
    auto* a = From(cc);
    a->See(cs);
    // Every packet of one ACK saw the same bytes in flight before it: what
    // is still out, plus what this ACK acknowledged or declared lost (this
    // library version leaves ack->prior_bytes_in_flight unset).
    uint64_t prior = cs->bytes_in_flight + ack->bytes_lost;
    for (const auto& p : a->acked) prior += static_cast<uint64_t>(p.bytes);
    for (const auto& p : a->acked) {
      a->ctl->OnPacketAcked(p.number, p.bytes, static_cast<ByteCount>(prior), p.time);
    }
    a->acked.clear();
    a->Sync();
  }
  static void OnPktLost(ngtcp2_cc* cc, ngtcp2_conn_stat* cs, const ngtcp2_cc_pkt* pkt, ngtcp2_tstamp) {
    auto* a = From(cc);
    a->See(cs);
    a->ctl->OnPacketLost(pkt->pkt_num, static_cast<ByteCount>(pkt->pktlen),
                         static_cast<ByteCount>(cs->bytes_in_flight + pkt->pktlen));
    a->Sync();
  }
  static void OnPktSent(ngtcp2_cc* cc, ngtcp2_conn_stat* cs, const ngtcp2_cc_pkt* pkt) {
    auto* a = From(cc);
    a->See(cs);
    // The library counts the packet in flight before it calls us.
    uint64_t before = cs->bytes_in_flight >= pkt->pktlen ? cs->bytes_in_flight - pkt->pktlen : 0;
    a->ctl->OnPacketSent(At(pkt->sent_ts), static_cast<ByteCount>(before), pkt->pkt_num,
                         static_cast<ByteCount>(pkt->pktlen), true);
    a->Sync();
  }
  static void OnNewRttSample(ngtcp2_cc* cc, ngtcp2_conn_stat* cs, ngtcp2_tstamp) {
    auto* a = From(cc);
    a->See(cs);
    a->ctl->MaybeExitSlowStart();
    a->Sync();
  }
  static void OnPersistentCongestion(ngtcp2_cc* cc, ngtcp2_conn_stat* cs, ngtcp2_tstamp) {
    auto* a = From(cc);
    a->See(cs);
    a->ctl->OnRetransmissionTimeout(true);
    a->Sync();
  }
  // Losses reach the controller packet by packet; it decides on recovery.
  static void OnCongestionEvent(ngtcp2_cc* cc, ngtcp2_conn_stat* cs, ngtcp2_tstamp, ngtcp2_tstamp) {
    From(cc)->See(cs);
  }
  static void OnReset(ngtcp2_cc* cc, ngtcp2_conn_stat* cs, ngtcp2_tstamp) {
    auto* a = From(cc);
    a->See(cs);
    a->Sync();
  }

  ngtcp2_cc Table() {
    ngtcp2_cc t{};
    t.ccb = &base;
    t.on_pkt_acked = OnPktAcked;
    t.on_pkt_lost = OnPktLost;
    t.congestion_event = OnCongestionEvent;
    t.on_persistent_congestion = OnPersistentCongestion;
    t.on_ack_recv = OnAckRecv;
    t.on_pkt_sent = OnPktSent;
    t.new_rtt_sample = OnNewRttSample;
    t.reset = OnReset;
    return t;
  }
};
static_assert(std::is_standard_layout_v<ngtcp2_cc_base>);

// --- ConnImpl ---

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> ep, bool server, net::Addr remote,
                   std::shared_ptr<const tls::Config> tls, Config config)
    : tls_(tls ? std::move(tls) : std::make_shared<tls::Config>()),
      server_(server),
      ep_(std::move(ep)),
      ex_(ep_->GetExecutor()),
      remote_(std::move(remote)),
      config_(config),
      dgram_waiter_(ex_),
      accept_waiter_(ex_),
      accept_uni_waiter_(ex_),
      open_waiter_(ex_),
      open_uni_waiter_(ex_),
      hs_waiter_(ex_),
      timer_(ex_),
      kick_(ex_) {
  ToSockaddr(ep_->Packet()->LocalAddr(), &local_sa_, &local_len_);
  ToSockaddr(remote_, &remote_sa_, &remote_len_);
}

ConnImpl::~ConnImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
}

ngtcp2_settings ConnImpl::Settings() const {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = NowTs();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.max_window = config_.MaxConnectionReceiveWindow;
  s.max_stream_window = config_.MaxStreamReceiveWindow;
  s.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config_.HandshakeIdleTimeout).count());
  s.no_pmtud = config_.DisablePathMTUDiscovery ? 1 : 0;
  return s;
}

ngtcp2_transport_params ConnImpl::Params() const {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = config_.InitialStreamReceiveWindow;
  p.initial_max_stream_data_bidi_remote = config_.InitialStreamReceiveWindow;
  p.initial_max_stream_data_uni = config_.InitialStreamReceiveWindow;
  p.initial_max_data = config_.InitialConnectionReceiveWindow;
  p.initial_max_streams_bidi = config_.MaxIncomingStreams;
  p.initial_max_streams_uni = config_.MaxIncomingUniStreams;
  p.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(config_.MaxIdleTimeout).count());
  p.active_connection_id_limit = 4;
  p.max_datagram_frame_size = config_.EnableDatagrams ? config_.MaxDatagramFrameSize : 0;
  return p;
}

Error ConnImpl::InitClient(bool early) {
  session_key_ = !tls_->ServerName.empty() ? tls_->ServerName : remote_.String();
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  Rand(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  Rand(scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                   nullptr};
  ngtcp2_callbacks cb = Callbacks(false);
  ngtcp2_settings settings = Settings();
  std::optional<std::string> token;
  if (config_.TokenStore) token = config_.TokenStore->Pop(session_key_);
  if (token) settings.token = {reinterpret_cast<uint8_t*>(token->data()), token->size()};
  ngtcp2_transport_params params = Params();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  this);
  if (rv != 0) return Error::New(std::string("quic: ") + ngtcp2_strerror(rv));
  my_cids_.push_back(CidKey(scid.data, scid.datalen));
  return SetupClientTls(this, early);
}

Error ConnImpl::InitServer(const ngtcp2_pkt_hd& hd, const std::shared_ptr<ServerTlsState>& tls_state,
                           const ngtcp2_vec* token) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  Rand(scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                   nullptr};
  ngtcp2_callbacks cb = Callbacks(true);
  ngtcp2_settings settings = Settings();
  if (token) settings.token = *token;  // the client's address is validated
  ngtcp2_transport_params params = Params();
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep_->ResetKey().data(),
                                               ep_->ResetKey().size(), &scid);
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return Error::New(std::string("quic: ") + ngtcp2_strerror(rv));
  my_cids_.push_back(CidKey(scid.data, scid.datalen));
  // The client keeps its chosen ID until it learns ours.
  my_cids_.push_back(CidKey(hd.dcid.data, hd.dcid.datalen));
  return SetupServerTls(this, tls_state);
}

void ConnImpl::Start() {
  auto self = shared_from_this();
  ep_->ConnStarted(self);
  for (const auto& cid : my_cids_) ep_->Register(cid, self);
  if (config_.KeepAlivePeriod.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(config_.KeepAlivePeriod).count()));
  }
  running_ = true;
  SpawnFn(ex_, [self]() -> Task<void> { co_await self->Run(); });
}

void ConnImpl::Wake() {
  if (dirty_) return;  // the loop has not taken the last one yet
  dirty_ = true;
  kick_.Notify();
}

void ConnImpl::ArmTimer(ngtcp2_tstamp at) {
  if (at == UINT64_MAX) return;  // nothing due: an armed timer may fire early, harmlessly
  if (armed_at_ != 0 && armed_at_ <= at) return;
  armed_at_ = at;
  uint64_t gen = ++timer_gen_;
  timer_.expires_at(FromTs(at));
  timer_.async_wait([weak = weak_from_this(), gen](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self || gen != self->timer_gen_) return;  // re-armed since, or gone
    self->armed_at_ = 0;
    self->kick_.Notify();
  });
}

int ConnImpl::OnNewCid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  cid->datalen = cidlen;
  Rand(cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep_->ResetKey().data(), ep_->ResetKey().size(), cid) !=
      0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::string key = CidKey(cid->data, cid->datalen);
  my_cids_.push_back(key);
  ep_->Register(key, shared_from_this());
  return 0;
}

void ConnImpl::OnRemoveCid(const ngtcp2_cid* cid) {
  std::string key = CidKey(cid->data, cid->datalen);
  ep_->Unregister(key);
  std::erase(my_cids_, key);
}

void ConnImpl::OnPeerResetToken(bool active, const uint8_t* token) {
  std::string key = CidKey(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (active) {
    ep_->AddResetToken(key, shared_from_this());
    peer_reset_tokens_.push_back(std::move(key));
  } else {
    ep_->RemoveResetToken(key);
    std::erase(peer_reset_tokens_, key);
  }
}

void ConnImpl::OnHandshakeCompleted() {
  hs_done_ = true;
  hs_waiter_.Notify();
  if (server_) {
    used_0rtt_ = EarlyDataAccepted(tls_side_.session);
    if (Error e = SendSessionTicket(this)) {
      log::Debugln("quic: no session ticket for {}: {}", remote_.String(), e.Message());
    }
    if (tls_side_.server) {
      std::span<const uint8_t> key = TokenKey(*tls_side_.server);
      std::array<uint8_t, NGTCP2_CRYPTO_MAX_REGULAR_TOKENLEN> token;
      ngtcp2_ssize n = ngtcp2_crypto_generate_regular_token(
          token.data(), key.data(), key.size(), reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_, NowTs());
      // Fails only out of memory; a token is optional.
      if (n > 0) (void)ngtcp2_conn_submit_new_token(conn_, token.data(), static_cast<size_t>(n));
    }
  } else if (zero_rtt_) {
    used_0rtt_ = EarlyDataAccepted(tls_side_.session);
    if (!used_0rtt_) {
      (void)ngtcp2_conn_early_data_rejected(conn_);  // fails only in our callback, which we do not set
      ReopenAfterRejection();
    }
  }
  if (server_ && listener_hold_) listener_hold_->OnHandshakeCompleted(shared_from_this());
}

void ConnImpl::OnNewToken(const ngtcp2_vec* token) {
  if (config_.TokenStore && token->len > 0) {
    config_.TokenStore->Put(session_key_, std::string(reinterpret_cast<const char*>(token->base), token->len));
  }
}

void ConnImpl::ReopenAfterRejection() {
  // The library forgot every stream and starts numbering afresh: opening
  // ours again in order gives each its old number, within the limits the
  // server has now given.
  auto old = std::move(streams_);
  streams_.clear();
  cursor_ = -1;
  for (auto& [id, s] : old) {
    if (!ngtcp2_conn_is_local_stream(conn_, id)) {
      s->Fail(Err0RTTRejected);
      continue;
    }
    int64_t nid = -1;
    int rv = (id & 0x2) ? ngtcp2_conn_open_uni_stream(conn_, &nid, nullptr)
                        : ngtcp2_conn_open_bidi_stream(conn_, &nid, nullptr);
    if (rv != 0 || nid != id) {
      if (rv == 0) (void)ngtcp2_conn_shutdown_stream(conn_, nid, 0);  // a number no stream of ours holds
      s->Fail(Err0RTTRejected);
      continue;
    }
    s->Rewind();
    streams_[id] = s;
  }
  for (auto* q : {&accept_q_, &accept_uni_q_}) {
    for (auto& s : *q) s->Fail(Err0RTTRejected);
    q->clear();
  }
  Wake();
}

std::shared_ptr<StreamImpl> ConnImpl::AddStream(int64_t id) {
  bool local = ngtcp2_conn_is_local_stream(conn_, id);
  auto s = std::make_shared<StreamImpl>(shared_from_this(), id, local);
  streams_[id] = s;
  return s;
}

void ConnImpl::OnStreamOpen(int64_t id) {
  // Only the peer's streams open here; ours are added when opened.
  bool uni = id & 0x2;
  (uni ? accept_uni_q_ : accept_q_).push_back(AddStream(id));
  (uni ? accept_uni_waiter_ : accept_waiter_).Notify();
}

void ConnImpl::OnStreamData(int64_t id, uint32_t flags, const uint8_t* data, size_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // A stream we stopped reading: keep the peer's credit flowing.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return;
  }
  it->second->Deliver(data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
}

void ConnImpl::OnStreamClose(int64_t id, uint32_t, uint64_t) {
  // The peer may open another stream in its place (the library leaves the
  // credit to us).
  if (!ngtcp2_conn_is_local_stream(conn_, id)) {
    if (id & 0x2) {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    }
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second->Finished();
  streams_.erase(it);
}

void ConnImpl::OnStreamReset(int64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  char text[64];
  std::snprintf(text, sizeof(text), "stream %lld was reset with error code %llu", static_cast<long long>(id),
                static_cast<unsigned long long>(code));
  it->second->FailRead(Error::New(text));
}

void ConnImpl::OnStopSending(int64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  char text[64];
  std::snprintf(text, sizeof(text), "stream %lld was reset with error code %llu", static_cast<long long>(id),
                static_cast<unsigned long long>(code));
  (void)ngtcp2_conn_shutdown_stream_write(conn_, id, code);  // answer with RESET_STREAM
  it->second->DropSend(Error::New(text));
}

void ConnImpl::OnAcked(int64_t id, uint64_t offset, uint64_t len) {
  auto it = streams_.find(id);
  if (it != streams_.end()) it->second->Acked(offset + len);
}

void ConnImpl::OnExtendMaxStreamData(int64_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) it->second->blocked = false;
}

void ConnImpl::Consumed(int64_t id, size_t n) {
  if (ended_) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  Wake();
}

void ConnImpl::OnPacket(std::span<const uint8_t> data, const net::Addr& from) {
  if (ended_) return;
  sockaddr_storage from_sa;
  socklen_t from_len = 0;
  if (!ToSockaddr(from, &from_sa, &from_len)) {
    from_sa = remote_sa_;
    from_len = remote_len_;
  }
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&from_sa), from_len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), NowTs());
  if (rv != 0) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        // A valid stateless reset drains too: the peer forgot the connection.
        End(stateless_reset_ ? ErrStatelessReset : PeerCloseError(), !stateless_reset_);
        return;
      case NGTCP2_ERR_DROP_CONN:
        End(stateless_reset_ ? ErrStatelessReset : ErrConnectionClosed);
        return;
      case NGTCP2_ERR_RETRY:
        End(Error::New("quic: address validation (Retry) is not supported"));
        return;
      default: {
        Error err = ErrorFromLib(rv);
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        close_sent_ = SendClose(ccerr);
        End(err);
        return;
      }
    }
  }
  Wake();
}

Error ConnImpl::ErrorFromLib(int rv) {
  if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
    if (tls_side_.verify_err) return tls_side_.verify_err;
    if (rv == NGTCP2_ERR_CRYPTO) {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      return Error::New(std::string("quic: TLS handshake failed: ") +
                        gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)));
    }
  }
  return Error::New(std::string("quic: ") + ngtcp2_strerror(rv));
}

Error ConnImpl::PeerCloseError() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    std::lock_guard lock(info_mu_);
    close_info_ = {true, true, true, ccerr.error_code, reason};
    return AppError(ccerr.error_code, reason, true);
  }
  {
    std::lock_guard lock(info_mu_);
    close_info_ = {true, false, true, ccerr.error_code, reason};
  }
  if (ccerr.error_code == NGTCP2_NO_ERROR) return ErrConnectionClosed;
  char text[96];
  std::snprintf(text, sizeof(text), "quic: peer closed the connection with transport error 0x%llx",
                static_cast<unsigned long long>(ccerr.error_code));
  return Error::New(reason.empty() ? std::string(text) : std::string(text) + ": " + reason);
}

bool ConnImpl::SendClose(const ngtcp2_connection_close_error& ccerr) {
  if (ended_ || !conn_) return false;
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return false;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto pkt = std::make_shared<std::vector<uint8_t>>(1500);
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pkt->data(), pkt->size(), &ccerr, NowTs());
  if (n <= 0) return false;
  pkt->resize(static_cast<size_t>(n));
  // One CONNECTION_CLOSE, best effort: the peer that misses it times out.
  SpawnFn(ex_, [self = shared_from_this(), pkt, to = remote_]() -> Task<void> {
    Error e = co_await self->ep_->Send(*pkt, to);
    (void)e;  // best effort
    self->ep_->ConnDone(self.get());
  });
  return true;
}

void ConnImpl::End(Error err, bool) {
  if (ended_) return;
  ended_ = true;
  {
    std::lock_guard lock(info_mu_);
    end_err_ = err;
    close_info_.closed = true;
  }
  for (const auto& cid : my_cids_) ep_->Unregister(cid);
  for (const auto& token : peer_reset_tokens_) ep_->RemoveResetToken(token);
  peer_reset_tokens_.clear();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->Fail(err);
  for (auto* q : {&accept_q_, &accept_uni_q_}) {
    for (auto& s : *q) s->Fail(err);
    q->clear();
  }
  accept_waiter_.Notify();
  accept_uni_waiter_.Notify();
  dgram_waiter_.Notify();
  open_waiter_.Notify();
  open_uni_waiter_.Notify();
  hs_waiter_.Notify();
  timer_gen_++;
  timer_.cancel();
  kick_.Notify();
  // The endpoint hears of the end once a pending CONNECTION_CLOSE went out
  // (SendClose's task tells it then): a single-use one closes with it.
  if (!close_sent_) ep_->ConnDone(this);
}

void ConnImpl::CloseWithError(uint64_t code, std::string reason) {
  if (close_requested_.exchange(true)) return;
  asio::dispatch(ex_, [self = shared_from_this(), code, reason = std::move(reason)] {
    if (self->ended_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason.size());
    {
      std::lock_guard lock(self->info_mu_);
      self->close_info_ = {true, true, false, code, reason};
    }
    self->close_sent_ = self->SendClose(ccerr);
    self->End(AppError(code, reason, false));
  });
}

void ConnImpl::SetCongestionControl(std::shared_ptr<CongestionController> cc) {
  asio::dispatch(ex_, [self = shared_from_this(), cc = std::move(cc)]() mutable {
    if (self->ended_) return;
    std::unique_ptr<CcAdapter> old = std::move(self->cc_);
    if (!cc) {
      if (ngtcp2_conn_set_cc(self->conn_, nullptr) != 0) {
        self->cc_ = std::move(old);  // out of memory: the current one stays
        return;
      }
      self->pace_at_ = 0;
      self->Wake();
      return;
    }
    auto a = std::make_unique<CcAdapter>();
    a->ctl = std::move(cc);
    a->ctl->SetRTTStatsProvider(&a->rtt);
    a->conn = self->conn_;
    // The controller starts at its own initial size (by address family);
    // telling it the smaller size the path starts at would only draw its
    // "decreased max datagram size" error. It hears of the path once it grows.
    a->datagram_size = ngtcp2_conn_get_path_max_tx_udp_payload_size(self->conn_);
    ngtcp2_cc table = a->Table();
    (void)ngtcp2_conn_set_cc(self->conn_, &table);  // a custom table never fails
    self->cc_ = std::move(a);
    // The old adapter goes only now: the library no longer calls it.
    old.reset();
    self->pace_at_ = 0;
    self->Wake();
  });
}

// --- datagrams and the exporter ---

namespace {
constexpr size_t kDatagramBacklog = 64;   // queued for sending
constexpr size_t kDatagramInQueue = 256;  // received, not yet read
}  // namespace

Error ConnImpl::SendDatagram(std::span<const uint8_t> payload, uint64_t* max_payload) {
  if (ended_) return end_err_;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!config_.EnableDatagrams || !rp || rp->max_datagram_frame_size == 0) return ErrDatagramsDisabled;
  // The frame (type and a two-byte length) in a short-header packet with the
  // longest connection ID, a four-byte packet number and the AEAD tag.
  // The path's size grows as path MTU discovery confirms larger packets.
  uint64_t packet_room = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_) - (1 + NGTCP2_MAX_CIDLEN + 4 + 16);
  uint64_t limit = std::min<uint64_t>(rp->max_datagram_frame_size, packet_room) - 3;
  if (payload.size() > limit) {
    if (max_payload) *max_payload = limit;
    return Error::Wrap("%w (maximum: " + std::to_string(limit) + " bytes)", ErrDatagramTooLarge);
  }
  if (dgram_out_.size() >= kDatagramBacklog) return Error();  // dropped, as the network may
  dgram_out_.emplace_back(payload.begin(), payload.end());
  Wake();
  return Error();
}

void ConnImpl::OnDatagram(const uint8_t* data, size_t len) {
  if (dgram_in_.size() >= kDatagramInQueue) dgram_in_.pop_front();  // the reader is behind: oldest goes
  dgram_in_.emplace_back(data, data + len);
  dgram_waiter_.Notify();
}

Task<Result<std::vector<uint8_t>>> ConnImpl::ReceiveDatagram(ContextPtr ctx) {
  auto self = shared_from_this();
  for (;;) {
    if (!dgram_in_.empty()) {
      std::vector<uint8_t> d = std::move(dgram_in_.front());
      dgram_in_.pop_front();
      co_return d;
    }
    if (ended_) co_return end_err_;
    Error e = co_await WaitFor(dgram_waiter_, ctx);
    if (e) co_return e;
  }
}

Result<std::vector<uint8_t>> ConnImpl::ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                            size_t length) const {
  if (!hs_done_ || !tls_side_.session) return Error::New("quic: handshake not complete");
  std::vector<uint8_t> out(length);
  int rv = gnutls_prf_rfc5705(tls_side_.session, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), length,
                              reinterpret_cast<char*>(out.data()));
  if (rv != 0) return Error::New(std::string("quic: keying material: ") + gnutls_strerror(rv));
  return out;
}

void ConnImpl::HandleExpiry(ngtcp2_tstamp now) {
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    End(ErrIdleTimeout);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    End(ErrHandshakeTimeout);
  } else if (rv != 0) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    close_sent_ = SendClose(ccerr);
    End(ErrorFromLib(rv));
  }
}

Task<void> ConnImpl::Run() {
  auto self = shared_from_this();  // lives while the loop runs
  bool near_handled = false;
  while (!ended_) {
    ngtcp2_tstamp now = NowTs();
    if (ngtcp2_conn_get_expiry(conn_) <= now) {
      HandleExpiry(now);
      if (ended_) break;
    }
    co_await Flush();
    if (ended_) break;
    if (dirty_) continue;
    now = NowTs();
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry <= now + kPacingSlack && !near_handled) {
      // Most often the pacing time of the round just sent: the library
      // lets packets go that much early and its expiry handling drops such
      // a pacing time, so it is no reason to sleep. Other timers are only
      // handled once due; whatever remains is slept for.
      HandleExpiry(now);
      near_handled = true;
      continue;
    }
    near_handled = false;
    ngtcp2_tstamp wake = pace_at_ ? std::min(expiry, pace_at_) : expiry;
    if (wake <= now) continue;
    ArmTimer(wake);
    bool ok = co_await kick_.Wait({});
    if (!ok) break;  // the task is being cancelled
  }
  running_ = false;
}

StreamImpl* ConnImpl::PickStream() {
  if (streams_.empty()) return nullptr;
  auto it = streams_.upper_bound(cursor_);
  for (size_t i = 0; i < streams_.size(); i++) {
    if (it == streams_.end()) it = streams_.begin();
    if (it->second->Sendable()) {
      cursor_ = it->first;
      return it->second.get();
    }
    ++it;
  }
  return nullptr;
}

Task<void> ConnImpl::Flush() {
  dirty_ = false;
  pace_at_ = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  int budget = 128;  // packets before the loop lets reads in
  // One timestamp per packet: a packet that is still being filled
  // (NGTCP2_ERR_WRITE_MORE) must be finished with the same one.
  ngtcp2_tstamp ts = NowTs();
  // Packets collect in tx_ and leave together when it is full and at the
  // end of the round; a packet still being filled is never sent half-way
  // (sending happens only right after one was completed).
  tx_.Take();
  for (;;) {
    if (ended_) break;
    // An installed controller decides whether stream data may go now;
    // acknowledgements and control frames go regardless.
    bool data_ok = true;
    if (cc_) {
      ngtcp2_conn_stat cs;
      ngtcp2_conn_get_conn_stat(conn_, &cs);
      auto in_flight = static_cast<ByteCount>(cs.bytes_in_flight);
      if (!cc_->ctl->CanSend(in_flight)) {
        data_ok = false;  // an acknowledgement wakes the loop
      } else if (!cc_->ctl->HasPacingBudget(CcAdapter::At(ts))) {
        data_ok = false;
        Time next = cc_->ctl->TimeUntilSend(in_flight);
        auto at = IsZero(next) ? ts : static_cast<ngtcp2_tstamp>(next.time_since_epoch().count());
        pace_at_ = std::max<ngtcp2_tstamp>(at, ts + 50'000);  // never spin
      }
    }
    if (data_ok && !dgram_out_.empty()) {
      ngtcp2_vec dv{dgram_out_.front().data(), dgram_out_.front().size()};
      int accepted = 0;
      ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, tx_.Room(), TxBatch::kPacketRoom, &accepted,
                                                   NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &dv, 1, ts);
      if (n == NGTCP2_ERR_WRITE_MORE) {
        dgram_out_.pop_front();
        continue;
      }
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        dgram_out_.pop_front();  // no longer fits (the path shrank): dropped
        continue;
      }
      if (n < 0) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
        close_sent_ = SendClose(ccerr);
        End(ErrorFromLib(static_cast<int>(n)));
        break;
      }
      if (accepted) dgram_out_.pop_front();
      if (n == 0) break;  // congestion-limited
      tx_.Commit(static_cast<size_t>(n));
      if (!tx_.HasRoom()) co_await ep_->SendBatch(tx_, remote_);
      ts = NowTs();
      if (--budget == 0) {
        dirty_ = true;
        break;
      }
      continue;
    }
    std::shared_ptr<StreamImpl> hold;
    StreamImpl* s = data_ok ? PickStream() : nullptr;
    if (s) hold = s->shared_from_this();
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    bool fin = false;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s) {
      sid = s->StreamID();
      nvec = s->Vecs(vec, 16, &fin);
      if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_.Room(), TxBatch::kPacketRoom, &ndatalen, flags, sid, vec, nvec, ts);
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          s->blocked = true;
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          s->DropSend(ErrConnectionClosed);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          s->Advance(ndatalen, fin);
          continue;
        default: {
          ngtcp2_connection_close_error ccerr;
          ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
          close_sent_ = SendClose(ccerr);
          End(ErrorFromLib(static_cast<int>(n)));
          break;
        }
      }
      if (ended_) break;
      continue;
    }
    if (s && ndatalen >= 0) s->Advance(ndatalen, fin);
    if (n == 0) break;
    tx_.Commit(static_cast<size_t>(n));
    if (!tx_.HasRoom()) co_await ep_->SendBatch(tx_, remote_);
    ts = NowTs();
    if (--budget == 0) {
      dirty_ = true;
      break;
    }
  }
  // An ended connection's packets are dropped: its CONNECTION_CLOSE (if
  // any) is what the peer needs.
  if (!ended_ && !tx_.Empty()) co_await ep_->SendBatch(tx_, remote_);
  tx_.Release();
  if (ended_) co_return;
  // 0-RTT data written after the Initial left goes at once, within the
  // window, not a paced interval later (at the initial RTT estimate that is
  // often after the handshake, too late to save the round trip).
  if (!zero_rtt_ || hs_done_) ngtcp2_conn_update_pkt_tx_time(conn_, NowTs());
  if (budget == 0) {
    // The round used its budget: let the read loop (acknowledgements) in
    // before the next one.
    co_await asio::post(ex_, asio::use_awaitable);
  }
}

Task<Error> ConnImpl::WaitFor(Waiter& w, const ContextPtr& ctx) {
  uint64_t id = 0;
  if (ctx) {
    std::weak_ptr<ConnImpl> weak = weak_from_this();
    Waiter* wp = &w;
    id = ctx->OnDone([weak, wp, ex = ex_] {
      asio::post(ex, [weak, wp] {
        if (auto c = weak.lock()) wp->Notify();
      });
    });
  }
  bool ok = true;
  if (!ctx || !ctx->IsDone()) ok = co_await w.Wait({});
  if (ctx && id) ctx->RemoveOnDone(id);
  if (!ok) co_return Aborted();
  if (ctx && ctx->IsDone()) co_return ctx->Err();
  co_return Error();
}

Result<StreamPtr> ConnImpl::Open(bool uni) {
  if (ended_) return end_err_;
  int64_t id = -1;
  int rv = uni ? ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) : ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return ErrTooManyStreams;
  if (rv != 0) return Error::New(std::string("quic: ") + ngtcp2_strerror(rv));
  return StreamPtr(AddStream(id));
}

Task<Result<StreamPtr>> ConnImpl::OpenSync(bool uni, ContextPtr ctx) {
  auto self = shared_from_this();
  for (;;) {
    Result<StreamPtr> r = Open(uni);
    if (r.ok() || !r.error().Is(ErrTooManyStreams)) co_return r;
    Error e = co_await WaitFor(uni ? open_uni_waiter_ : open_waiter_, ctx);
    if (e) co_return e;
  }
}

Task<Result<StreamPtr>> ConnImpl::Accept(bool uni, ContextPtr ctx) {
  auto self = shared_from_this();
  auto& q = uni ? accept_uni_q_ : accept_q_;
  for (;;) {
    if (!q.empty()) {
      auto s = std::move(q.front());
      q.pop_front();
      co_return StreamPtr(std::move(s));
    }
    if (ended_) co_return end_err_;
    Error e = co_await WaitFor(uni ? accept_uni_waiter_ : accept_waiter_, ctx);
    if (e) co_return e;
  }
}

Result<StreamPtr> ConnImpl::OpenStream() { return Open(false); }
Task<Result<StreamPtr>> ConnImpl::OpenStreamSync(ContextPtr ctx) { return OpenSync(false, std::move(ctx)); }
Task<Result<StreamPtr>> ConnImpl::AcceptStream(ContextPtr ctx) { return Accept(false, std::move(ctx)); }
Result<StreamPtr> ConnImpl::OpenUniStream() { return Open(true); }
Task<Result<StreamPtr>> ConnImpl::OpenUniStreamSync(ContextPtr ctx) { return OpenSync(true, std::move(ctx)); }
Task<Result<StreamPtr>> ConnImpl::AcceptUniStream(ContextPtr ctx) { return Accept(true, std::move(ctx)); }

Task<Error> ConnImpl::HandshakeComplete() {
  auto self = shared_from_this();
  for (;;) {
    if (hs_done_) co_return Error();
    if (ended_) co_return end_err_;
    Error e = co_await WaitFor(hs_waiter_, nullptr);
    if (e) co_return e;
  }
}

ConnectionState ConnImpl::State() const {
  ConnectionState st;
  st.HandshakeComplete = hs_done_;
  st.Used0RTT = used_0rtt_;
  st.NegotiatedProtocol = NegotiatedAlpn(tls_side_.session);
  st.ServerName = server_ ? ReceivedServerName(tls_side_.session) : server_name_;
  return st;
}

CloseInfo ConnImpl::Closed() const {
  std::lock_guard lock(info_mu_);
  return close_info_;
}

Error ConnImpl::CloseError() const {
  std::lock_guard lock(info_mu_);
  return end_err_;
}

// --- StreamImpl ---

const Error ErrSendOnly = Error::New("quic: read from a send-only stream");
const Error ErrReceiveOnly = Error::New("quic: write to a receive-only stream");

StreamImpl::StreamImpl(std::shared_ptr<ConnImpl> conn, int64_t id, bool local)
    : conn_(std::move(conn)), id_(id), read_waiter_(conn_->GetExecutor()), write_waiter_(conn_->GetExecutor()) {
  if (id & 0x2) {
    if (local) {
      read_err_ = ErrSendOnly;
    } else {
      write_err_ = ErrReceiveOnly;
      fin_sent_ = true;
    }
  }
}

Task<IoResult> StreamImpl::Read(std::span<uint8_t> p) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return IoResult{0, ErrClosed};
    if (recv_head_ < recv_.size()) {
      size_t n = std::min(p.size(), recv_.size() - recv_head_);
      std::memcpy(p.data(), recv_.data() + recv_head_, n);
      recv_head_ += n;
      if (recv_head_ == recv_.size()) {
        recv_.clear();
        recv_head_ = 0;
      }
      conn_->Consumed(id_, n);
      co_return IoResult{n, {}};
    }
    if (read_err_) co_return IoResult{0, read_err_};
    if (fin_received_) co_return IoResult{0, ErrEOF};
    if (read_deadline_ != net::Deadline{} && std::chrono::steady_clock::now() >= read_deadline_) {
      co_return IoResult{0, ErrDeadlineExceeded};
    }
    bool ok = co_await read_waiter_.Wait(read_deadline_);
    if (!ok) co_return IoResult{0, Aborted()};
  }
}

Task<IoResult> StreamImpl::Write(std::span<const uint8_t> p) {
  auto self = shared_from_this();
  size_t done = 0;
  while (done < p.size()) {
    if (closed_ || fin_queued_) co_return IoResult{done, ErrClosed};
    if (write_err_) co_return IoResult{done, write_err_};
    if (write_deadline_ != net::Deadline{} && std::chrono::steady_clock::now() >= write_deadline_) {
      co_return IoResult{done, ErrDeadlineExceeded};
    }
    uint64_t queued = end_ - acked_;
    if (queued >= kSendBuffer) {
      bool ok = co_await write_waiter_.Wait(write_deadline_);
      if (!ok) co_return IoResult{done, Aborted()};
      continue;
    }
    size_t n = std::min<uint64_t>(p.size() - done, kSendBuffer - queued);
    chunks_.emplace_back(p.begin() + static_cast<ptrdiff_t>(done), p.begin() + static_cast<ptrdiff_t>(done + n));
    end_ += n;
    done += n;
    conn_->Wake();
  }
  co_return IoResult{done, {}};
}

bool StreamImpl::Sendable() const {
  return !blocked && !write_err_ && (sent_ < end_ || (fin_queued_ && !fin_sent_));
}

size_t StreamImpl::Vecs(ngtcp2_vec* v, size_t max, bool* fin) const {
  size_t n = 0;
  uint64_t total = 0, off = base_;
  for (const auto& c : chunks_) {
    uint64_t cend = off + c.size();
    if (cend > sent_) {
      size_t start = static_cast<size_t>(std::max(off, sent_) - off);
      v[n].base = const_cast<uint8_t*>(c.data() + start);
      v[n].len = c.size() - start;
      total += v[n].len;
      if (++n == max) break;
    }
    off = cend;
  }
  // FIN goes with the last bytes (or alone) once everything is handed over.
  *fin = fin_queued_ && !fin_sent_ && sent_ + total == end_;
  return n;
}

void StreamImpl::Advance(int64_t n, bool fin) {
  if (n > 0) sent_ += static_cast<uint64_t>(n);
  if (fin && sent_ == end_ && n >= 0) fin_sent_ = true;
}

void StreamImpl::Acked(uint64_t end) {
  if (end <= acked_) return;
  acked_ = end;
  while (!chunks_.empty() && base_ + chunks_.front().size() <= acked_) {
    base_ += chunks_.front().size();
    chunks_.pop_front();
  }
  write_waiter_.Notify();
}

void StreamImpl::Rewind() {
  sent_ = acked_;
  fin_sent_ = false;
  blocked = false;
}

void StreamImpl::DropSend(Error err) {
  if (!write_err_) write_err_ = std::move(err);
  write_waiter_.Notify();
}

void StreamImpl::Deliver(const uint8_t* data, size_t len, bool fin) {
  if (closed_ || read_err_) {
    conn_->Consumed(id_, len);  // nobody reads it: keep the credit flowing
  } else {
    recv_.append(reinterpret_cast<const char*>(data), len);
  }
  if (fin) fin_received_ = true;
  read_waiter_.Notify();
}

void StreamImpl::FailRead(Error err) {
  if (!read_err_) read_err_ = std::move(err);
  read_waiter_.Notify();
}

void StreamImpl::Fail(Error err) {
  if (!read_err_ && !fin_received_) read_err_ = err;
  if (!write_err_) write_err_ = err;
  finished_ = true;
  read_waiter_.Notify();
  write_waiter_.Notify();
}

Error StreamImpl::CloseWrite() {
  if (fin_queued_ || finished_) return Error();
  fin_queued_ = true;
  conn_->Wake();
  return Error();
}

Error StreamImpl::Close() {
  if (closed_.exchange(true)) return Error();
  asio::dispatch(conn_->GetExecutor(), [self = shared_from_this()] { self->CloseOnExecutor(); });
  return Error();
}

void StreamImpl::CloseOnExecutor() {
  read_waiter_.Notify();
  write_waiter_.Notify();
  if (finished_ || conn_->Ended()) return;
  if (!fin_queued_ && !write_err_) {
    fin_queued_ = true;
  }
  if (!fin_received_ && !read_err_) {
    read_err_ = ErrClosed;
    (void)ngtcp2_conn_shutdown_stream_read(conn_->Raw(), id_, 0);  // the stream may be gone already
    size_t held = recv_.size() - recv_head_;
    recv_.clear();
    recv_head_ = 0;
    if (held) conn_->Consumed(id_, held);
  }
  conn_->Wake();
}

void StreamImpl::CancelRead(uint64_t code) {
  if (finished_ || conn_->Ended() || read_err_ || fin_received_) return;
  read_err_ = Error::New("quic: stream reading was cancelled");
  (void)ngtcp2_conn_shutdown_stream_read(conn_->Raw(), id_, code);  // the stream may be gone already
  read_waiter_.Notify();
  conn_->Wake();
}

void StreamImpl::CancelWrite(uint64_t code) {
  if (finished_ || conn_->Ended() || write_err_ || fin_sent_) return;
  write_err_ = Error::New("quic: stream writing was cancelled");
  (void)ngtcp2_conn_shutdown_stream_write(conn_->Raw(), id_, code);  // the stream may be gone already
  write_waiter_.Notify();
  conn_->Wake();
}

Error StreamImpl::SetReadDeadline(net::Deadline t) {
  asio::dispatch(conn_->GetExecutor(), [self = shared_from_this(), t] {
    self->read_deadline_ = t;
    self->read_waiter_.Notify();
  });
  return Error();
}

Error StreamImpl::SetWriteDeadline(net::Deadline t) {
  asio::dispatch(conn_->GetExecutor(), [self = shared_from_this(), t] {
    self->write_deadline_ = t;
    self->write_waiter_.Notify();
  });
  return Error();
}

// --- ListenerImpl ---

ListenerImpl::ListenerImpl(std::shared_ptr<EndpointImpl> ep, std::shared_ptr<const tls::Config> tls, Config config,
                           std::shared_ptr<ServerTlsState> tls_state, bool early, bool closes_endpoint)
    : ep_(std::move(ep)),
      tls_(std::move(tls)),
      config_(config),
      tls_state_(std::move(tls_state)),
      early_(early),
      closes_endpoint_(closes_endpoint),
      waiter_(ep_->GetExecutor()) {}

ListenerImpl::~ListenerImpl() = default;

void ListenerImpl::OnInitial(std::span<const uint8_t> data, const net::Addr& from) {
  if (closed_) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;  // not a client's first packet
  // A token of ours from an earlier connection of this address; anything
  // else (expired, from elsewhere) is ignored.
  const ngtcp2_vec* token = nullptr;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_REGULAR) {
    sockaddr_storage sa;
    socklen_t sa_len = 0;
    ToSockaddr(from, &sa, &sa_len);
    std::span<const uint8_t> key = TokenKey(*tls_state_);
    if (ngtcp2_crypto_verify_regular_token(hd.token.base, hd.token.len, key.data(), key.size(),
                                           reinterpret_cast<ngtcp2_sockaddr*>(&sa), sa_len, kTokenLifetime,
                                           NowTs()) == 0) {
      token = &hd.token;
    }
  }
  auto c = std::make_shared<ConnImpl>(ep_, true, from, tls_, config_);
  c->listener_hold_ = shared_from_this();
  if (Error e = c->InitServer(hd, tls_state_, token)) {
    log::Debugln("quic: cannot accept a connection from {}: {}", from.String(), e.Message());
    return;
  }
  // The packet first: its keys must be in place before the send loop (which
  // may run at once) writes, as it does without waiting for the client when
  // a token validated the address.
  c->OnPacket(data, from);
  if (c->Ended()) return;
  c->Start();
  // An early listener hands it out now, in its handshake.
  if (early_) Ready(c);
}

void ListenerImpl::OnHandshakeCompleted(const std::shared_ptr<ConnImpl>& c) {
  if (!early_) Ready(c);
}

void ListenerImpl::Ready(const std::shared_ptr<ConnImpl>& c) {
  if (closed_) {
    c->CloseWithError(0, "");
    return;
  }
  ready_.push_back(c);
  waiter_.Notify();
}

Task<Result<ConnectionPtr>> ListenerImpl::Accept(ContextPtr ctx) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return ErrClosed;
    while (!ready_.empty()) {
      auto c = std::move(ready_.front());
      ready_.pop_front();
      if (!c->Ended()) co_return ConnHandle(c);
    }
    uint64_t id = 0;
    if (ctx) {
      std::weak_ptr<ListenerImpl> weak = weak_from_this();
      id = ctx->OnDone([weak, ex = ep_->GetExecutor()] {
        asio::post(ex, [weak] {
          if (auto l = weak.lock()) l->waiter_.Notify();
        });
      });
    }
    bool ok = true;
    if (!ctx || !ctx->IsDone()) ok = co_await waiter_.Wait({});
    if (ctx && id) ctx->RemoveOnDone(id);
    if (!ok) co_return Aborted();
    if (ctx && ctx->IsDone()) co_return ctx->Err();
  }
}

Error ListenerImpl::Close() {
  closed_ = true;
  if (closes_endpoint_) return ep_->Close();  // stops this listener too
  asio::dispatch(ep_->GetExecutor(), [self = shared_from_this()] { self->StopAccepting(); });
  return Error();
}

void ListenerImpl::StopAccepting() {
  closed_ = true;
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto& c : ready) c->CloseWithError(0, "");
  waiter_.Notify();
  ep_->ClearListener(this);
}

ConnectionPtr ConnHandle(const std::shared_ptr<ConnImpl>& c) {
  return ConnectionPtr(c.get(), [c](Connection*) { c->CloseWithError(0, ""); });
}

TxCounters SendCounters(const Connection& c) { return static_cast<const ConnImpl&>(c).Endpoint().Counters(); }

Task<TxCounters> SendAsBatch(net::PacketConnPtr pc, std::vector<std::vector<uint8_t>> packets, net::Addr to) {
  TransportOptions borrowed;
  borrowed.OwnsConn = false;
  auto ep = std::make_shared<EndpointImpl>(pc, borrowed);
  TxBatch batch;
  batch.Take();
  for (const auto& p : packets) {
    if (!batch.HasRoom() || p.size() > TxBatch::kPacketRoom) throw std::invalid_argument("SendAsBatch: more than a batch");
    std::memcpy(batch.Room(), p.data(), p.size());
    batch.Commit(p.size());
  }
  co_await ep->SendBatch(batch, to);
  batch.Release();
  co_return ep->Counters();
}

namespace {

// Runs fn when it goes out of scope, unless dismissed (also when a
// cancelled coroutine unwinds).
template <class F>
struct OnExit {
  F fn;
  bool armed = true;
  ~OnExit() {
    if (armed) fn();
  }
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

// On the endpoint's executor.
Task<Result<ConnectionPtr>> DialOn(std::shared_ptr<EndpointImpl> ep, ContextPtr ctx, net::Addr remote,
                                   std::shared_ptr<const tls::Config> tls, Config config, bool early) {
  if (!ep->Open()) co_return ErrClosed;
  auto c = std::make_shared<ConnImpl>(ep, false, remote, tls, config);
  if (Error e = c->InitClient(early)) co_return e;
  if (c->EarlyReady()) {
    if (ctx && ctx->IsDone()) co_return ctx->Err();
    // The first flight leaves on the executor's next turn, so what the
    // caller writes at once may ride in the Initial's datagram.
    asio::post(c->GetExecutor(), [c] {
      if (c->Ended()) return;
      c->Start();
      c->Wake();
    });
    co_return ConnHandle(c);
  }
  c->Start();
  c->Wake();
  OnExit close_it{[c] { c->CloseWithError(0, ""); }};
  uint64_t id = 0;
  if (ctx) {
    std::weak_ptr<ConnImpl> weak = c;
    id = ctx->OnDone([weak] {
      if (auto conn = weak.lock()) conn->CloseWithError(0, "");
    });
  }
  Error e = co_await c->HandshakeComplete();
  if (ctx && id) ctx->RemoveOnDone(id);
  if (ctx && ctx->IsDone() && !e) e = ctx->Err();
  if (e) {
    if (ctx && ctx->IsDone()) co_return ctx->Err();
    co_return e;
  }
  close_it.armed = false;
  co_return ConnHandle(c);
}

Task<Result<ConnectionPtr>> EndpointImpl::Dial(ContextPtr ctx, net::Addr remote,
                                               std::shared_ptr<const tls::Config> tls, Config config) {
  // The connection's state lives on the endpoint's executor.
  return asio::co_spawn(ex_,
                        DialOn(shared_from_this(), std::move(ctx), std::move(remote), std::move(tls), config, false),
                        asio::use_awaitable);
}

Task<Result<ConnectionPtr>> EndpointImpl::DialEarly(ContextPtr ctx, net::Addr remote,
                                                    std::shared_ptr<const tls::Config> tls, Config config) {
  return asio::co_spawn(ex_,
                        DialOn(shared_from_this(), std::move(ctx), std::move(remote), std::move(tls), config, true),
                        asio::use_awaitable);
}

Result<ListenerPtr> ListenOn(net::PacketConnPtr pc, std::shared_ptr<const tls::Config> tls, Config config,
                             bool early) {
  if (!pc) return Error::New("quic: no packet connection");
  auto ep = std::make_shared<EndpointImpl>(std::move(pc), TransportOptions{});
  auto l = ep->MakeListener(std::move(tls), config, early, true);
  if (l.ok()) ep->Start();
  return l;
}

}  // namespace detail

// --- entry points ---

Result<TransportPtr> NewTransport(net::PacketConnPtr pc, TransportOptions options) {
  if (!pc) return Error::New("quic: no packet connection");
  auto ep = std::make_shared<detail::EndpointImpl>(std::move(pc), std::move(options));
  ep->Hold();
  ep->Start();
  return TransportPtr(ep.get(), [ep](Transport*) { ep->Release(); });
}

namespace {
Task<Result<ConnectionPtr>> DialSingleUse(ContextPtr ctx, net::PacketConnPtr pc, net::Addr remote,
                                          std::shared_ptr<const tls::Config> tls, Config config, bool early) {
  TransportOptions options;
  options.SingleUse = true;
  auto ep = std::make_shared<detail::EndpointImpl>(pc, options);
  ep->Start();
  // Nobody else holds the endpoint: it closes with its connection, or here
  // when there never was one.
  detail::OnExit close_ep{[ep] { (void)ep->Close(); }};
  Task<Result<ConnectionPtr>> dial =
      early ? ep->DialEarly(ctx, remote, tls, config) : ep->Dial(ctx, remote, tls, config);
  Result<ConnectionPtr> r = co_await std::move(dial);
  if (r.ok()) close_ep.armed = false;
  co_return r;
}
}  // namespace

Task<Result<ConnectionPtr>> Dial(ContextPtr ctx, net::PacketConnPtr pc, net::Addr remote,
                                 std::shared_ptr<const tls::Config> tls, Config config) {
  return DialSingleUse(std::move(ctx), std::move(pc), std::move(remote), std::move(tls), std::move(config), false);
}

Task<Result<ConnectionPtr>> DialEarly(ContextPtr ctx, net::PacketConnPtr pc, net::Addr remote,
                                      std::shared_ptr<const tls::Config> tls, Config config) {
  return DialSingleUse(std::move(ctx), std::move(pc), std::move(remote), std::move(tls), std::move(config), true);
}

Result<ListenerPtr> Listen(net::PacketConnPtr pc, std::shared_ptr<const tls::Config> tls, Config config) {
  return detail::ListenOn(std::move(pc), std::move(tls), config, false);
}

Result<ListenerPtr> ListenEarly(net::PacketConnPtr pc, std::shared_ptr<const tls::Config> tls, Config config) {
  return detail::ListenOn(std::move(pc), std::move(tls), config, true);
}

}  // namespace core::transport::quic
