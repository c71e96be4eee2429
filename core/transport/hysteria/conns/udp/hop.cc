/*
 * Presents a succession of UDP sockets as one packet connection to a server that listens on
 * several ports. On a timer, a hop opens a fresh local socket and draws a destination port; a
 * receiving task per socket feeds one shared queue that readers drain, while writes use the
 * current socket alone. connMutex_ guards the sockets, the address list and the buffer sizes. The
 * factory validates, resolves, constructs and then calls Start; Close shuts the sockets, wakes the
 * waiters and cancels the tasks.
 */
#include "core/transport/hysteria/conns/udp/hop.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/common/utils/fastrand.h"
#include "core/transport/hysteria/conns/udp/obfs.h"

namespace core::transport::hysteria::conns::udp {

const Error ErrInvalidPort = Error::New("invalid port");
const Error ErrInvalidPortRange = Error::New("invalid port range");
const Error ErrNotSupported = Error::New("not supported");
const Error ErrInvalidHopInterval = Error::New("invalid hop interval");

namespace {

// The whole text must be decimal digits up to 65535: "80 ", "+80" and "65536" fail, "0" passes. On
// failure *out is left as it was.
bool ParseU16(std::string_view s, uint16_t* out) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// Empty pieces are kept, so "1,,2" gives three and an empty text gives one. The views point into
// the caller's text and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// Sets a socket buffer size when the socket is a native one.
Error trySetPacketConnBuffer(const net::PacketConnPtr& raw, int option, int size) {
  // A null connection (no previous socket before the first hop) or one without a descriptor counts
  // as success, since there is nothing to set.
  int fd = raw ? raw->NativeHandle() : -1;
  if (fd < 0) return {};
  if (::setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size)) != 0) {
    return Error::FromCode(std::error_code(errno, std::system_category()));
  }
  return {};
}

}  // namespace

// "443,5000-5002" gives 443, 5000, 5001 and 5002. One bad piece fails the whole list. Duplicates
// stay, which makes that port likelier to be drawn.
Result<std::vector<uint16_t>> parsePorts(std::string_view text) {
  std::vector<uint16_t> ports;
  for (std::string_view piece : Split(text, ',')) {
    if (piece.find('-') != std::string_view::npos) {
      auto parts = Split(piece, '-');
      uint16_t a = 0, b = 0;
      if (parts.size() != 2 || !ParseU16(parts[0], &a) || !ParseU16(parts[1], &b)) return ErrInvalidPortRange;
      if (a > b) std::swap(a, b);
      // The counter is wider than a port: a 16-bit one would wrap after 65535 and never end a
      // range that reaches it.
      for (uint32_t p = a; p <= b; p++) ports.push_back(static_cast<uint16_t>(p));
      continue;
    }
    uint16_t p = 0;
    if (!ParseU16(piece, &p)) return ErrInvalidPort;
    ports.push_back(p);
  }
  if (ports.empty()) return ErrInvalidPort;
  return ports;
}

net::Addr udpHopAddr(const std::string& server, const net::Addr& resolved) {
  return net::NewCustomAddr("udp-hop", server, resolved);
}

ObfsUDPHopClientPacketConn::ObfsUDPHopClientPacketConn(Private, Executor ex, net::Addr serverAddr,
                                                       std::vector<net::Addr> serverAddrs,
                                                       TimeSource::Duration hopInterval, obfs::ObfuscatorPtr obfs,
                                                       utils::PacketDialerPtr dialer, net::Addr resolved,
                                                       TimeSourcePtr clock)
    : ex_(std::move(ex)),
      serverAddr_(std::move(serverAddr)),
      serverAddrs_(std::move(serverAddrs)),
      hopInterval_(hopInterval),
      obfs_(std::move(obfs)),
      dialer_(std::move(dialer)),
      resolved_(std::move(resolved)),
      clock_(clock ? std::move(clock) : RealTime()) {
  // The starting port is drawn at random too. The list must not be empty; parsePorts sees to that
  // by failing rather than returning no ports.
  addrIndex_ = static_cast<size_t>(core::utils::FastRandN(serverAddrs_.size()));
}

ObfsUDPHopClientPacketConn::~ObfsUDPHopClientPacketConn() {
  // Every task held this connection: they have all ended. Sockets of a
  // connection nobody closed are closed now.
  (void)Close();  // teardown
}

ObfsUDPHopClientPacketConn::Socket ObfsUDPHopClientPacketConn::Wrap(net::PacketConnPtr raw) const {
  if (!obfs_) return Socket{raw, raw};
  return Socket{NewObfsUDPConn(raw, obfs_), raw};
}

// Has to run after construction, once a shared_ptr owns the object, because the tasks take
// shared_from_this. The current socket is set before any task can look at it.
void ObfsUDPHopClientPacketConn::Start(Socket first) {
  {
    std::unique_lock lk(connMutex_);
    currentConn_ = first;
  }
  StartRecv(std::move(first));
  tasks_.SpawnFn(ex_, [self = shared_from_this()]() -> Task<void> { co_await self->hopRoutine(); });
}

void ObfsUDPHopClientPacketConn::StartRecv(Socket s) {
  // Fetched first, because s is moved into the task below. The task also holds the connection,
  // which therefore lives at least until its receiving tasks end.
  Executor ex = s.conn->GetExecutor();
  tasks_.SpawnFn(ex, [self = shared_from_this(), s = std::move(s)]() -> Task<void> { co_await self->recvRoutine(s); });
}

Task<void> ObfsUDPHopClientPacketConn::recvRoutine(Socket s) {
  for (;;) {
    // Each datagram gets a buffer of its own, since the buffer travels through the queue to the
    // reader.
    pool::Buffer b = pool::Buffer::New(kMaxDatagram);
    net::PacketResult r = co_await s.conn->ReadFrom(b.FreeBytes());
    if (r.n > 0) {
      b.Extend(r.n);
      udpPacket pkt{std::move(b), std::move(r.addr)};
      (void)recvQueue_.TrySend(pkt);  // full: dropped, its buffer goes back
    }
    if (r.err) co_return;  // the socket was closed (a hop or Close)
    // Then what else the socket holds already, in batches, without a wait
    // for each datagram.
    constexpr size_t kBatch = 16;
    while (s.conn->SupportsBatch()) {
      pool::Buffer bufs[kBatch];
      net::PacketSlot slots[kBatch];
      for (size_t i = 0; i < kBatch; i++) {
        bufs[i] = pool::Buffer::New(kMaxDatagram);
        slots[i].room = bufs[i].FreeBytes();
      }
      size_t n = s.conn->TryReadBatch(slots);
      for (size_t i = 0; i < n; i++) {
        if (slots[i].data.empty()) continue;
        // The clear bytes lie somewhere in the buffer: keep just them.
        size_t front = static_cast<size_t>(slots[i].data.data() - slots[i].room.data());
        // With clear bytes at offset 8 and 100 long, the buffer is extended to 108 and then
        // advanced by 8, leaving exactly those 100.
        bufs[i].Extend(front + slots[i].data.size());
        bufs[i].Advance(front);
        udpPacket pkt{std::move(bufs[i]), std::move(slots[i].addr)};
        (void)recvQueue_.TrySend(pkt);  // full: dropped, its buffer goes back
      }
      // A short batch means the socket is drained for now, so go back to the waiting read; a full
      // one may have left more behind.
      if (n < kBatch) break;
    }
  }
}

// The interval is counted anew after each hop, so the time taken to open a socket adds to it.
// Setting closeChan_ cuts the sleep short.
Task<void> ObfsUDPHopClientPacketConn::hopRoutine() {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto sleep = clock_->Sleep(hopInterval_);
    auto stop = closeChan_.Wait();
    auto which = co_await (std::move(sleep) || std::move(stop));
    if (which.index() == 1 || closeChan_.IsSet()) co_return;
    co_await hop();
  }
}

// Sockets move back one place per hop. The replaced one goes on receiving for another interval, so
// replies still on their way to it are not lost.
Task<void> ObfsUDPHopClientPacketConn::hop() {
  {
    std::shared_lock lk(connMutex_);
    if (closed_) co_return;
  }
  // Opened before the lock is taken: a lock is never held across a wait.
  auto opened = co_await dialer_->ListenPacket(resolved_);
  if (!opened.ok()) co_return;  // this hop is skipped; the current socket stays
  Socket next = Wrap(*opened);
  Socket old;
  {
    std::unique_lock lk(connMutex_);
    // Close may have run during the wait above. It could not know of the new socket, which must be
    // closed here, and it has emptied the address list the draw below relies on.
    if (closed_) {
      lk.unlock();
      (void)next.conn->Close();  // closed meanwhile
      co_return;
    }
    // With A previous, B current and C new: A ends up in old, B becomes previous and C current. On
    // the first hop old is empty.
    old = std::exchange(prevConn_, currentConn_);
    currentConn_ = next;
    // A new socket starts with the system's buffer sizes, so sizes asked for earlier are applied
    // again; 0 means none was set.
    if (readBufferSize_ > 0) (void)trySetPacketConnBuffer(next.raw, SO_RCVBUF, readBufferSize_);  // best effort
    if (writeBufferSize_ > 0) (void)trySetPacketConnBuffer(next.raw, SO_SNDBUF, writeBufferSize_);  // best effort
    // The draw may repeat the port in use; the local socket is new all the same.
    addrIndex_ = static_cast<size_t>(core::utils::FastRandN(serverAddrs_.size()));
  }
  if (old.conn) (void)old.conn->Close();  // its receiving task ends with it
  StartRecv(std::move(next));
}

// Copying form of WaitReadFrom. A datagram longer than p is cut to fit and its rest is lost; a
// result without a buffer carries the error.
Task<net::PacketResult> ObfsUDPHopClientPacketConn::ReadFrom(std::span<uint8_t> p) {
  net::WaitReadResult r = co_await WaitReadFrom();
  if (!r.buffer) co_return net::PacketResult{0, {}, std::move(r.err)};
  size_t n = std::min(p.size(), r.buffer.Len());
  std::memcpy(p.data(), r.buffer.Bytes().data(), n);
  co_return net::PacketResult{n, std::move(r.addr), {}};
}

// Hands over the queued buffer itself, without a copy. The address reported is always serverAddr_,
// so callers see one stable peer whatever port or socket a datagram came through.
Task<net::WaitReadResult> ObfsUDPHopClientPacketConn::WaitReadFrom() {
  using namespace asio::experimental::awaitable_operators;
  if (!closeChan_.IsSet()) {
    std::optional<udpPacket> pkt = recvQueue_.TryReceive();
    if (!pkt) {
      auto recv = recvQueue_.Receive();
      auto stop = closeChan_.Wait();
      auto got = co_await (std::move(recv) || std::move(stop));
      if (got.index() == 0) pkt = std::move(std::get<0>(got));
    }
    // Checked again because Close may have come during the wait: a packet received by then is
    // dropped in favour of ErrClosed.
    if (pkt && !closeChan_.IsSet()) co_return net::WaitReadResult{std::move(pkt->buf), serverAddr_, {}};
  }
  co_return net::WaitReadResult{{}, {}, ErrClosed};
}

// The caller's address is ignored in favour of the port drawn last. Socket and address are copied
// under the lock and the write happens outside it, so a slow send holds up neither a hop nor
// Close.
Task<IoResult> ObfsUDPHopClientPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr&) {
  net::PacketConnPtr conn;
  net::Addr to;
  {
    std::shared_lock lk(connMutex_);
    if (closed_) co_return IoResult{0, ErrClosed};
    conn = currentConn_.conn;
    to = serverAddrs_[addrIndex_];
  }
  co_return co_await conn->WriteTo(p, to);
}

// Takes only what is already queued and never waits; 0 means an empty queue or a closed
// connection. An oversized datagram still uses up a slot, with empty data, so callers must skip
// such slots.
size_t ObfsUDPHopClientPacketConn::TryReadBatch(std::span<net::PacketSlot> slots) {
  size_t n = 0;
  while (n < slots.size() && !closeChan_.IsSet()) {
    std::optional<udpPacket> pkt = recvQueue_.TryReceive();
    if (!pkt) break;
    net::PacketSlot& s = slots[n++];
    auto bytes = pkt->buf.Bytes();
    // Too long for the slot: as good as lost, like a truncated datagram.
    s.data = bytes.size() > s.room.size() ? std::span<uint8_t>() : s.room.first(bytes.size());
    if (!s.data.empty()) std::memcpy(s.data.data(), bytes.data(), bytes.size());
    s.addr = serverAddr_;
  }
  return n;
}

net::BatchWriteResult ObfsUDPHopClientPacketConn::TryWriteBatch(const net::PacketBatch& batch, const net::Addr&,
                                                                bool offload) {
  net::PacketConnPtr conn;
  net::Addr to;
  {
    std::shared_lock lk(connMutex_);
    // A closed connection gives an empty result here, not ErrClosed as WriteTo does.
    if (closed_) return {};
    conn = currentConn_.conn;
    to = serverAddrs_[addrIndex_];
  }
  return conn->TryWriteBatch(batch, to, offload);
}

// Only the first call does the work and returns the current socket's error; later ones return
// success.
Error ObfsUDPHopClientPacketConn::Close() {
  Socket prev, cur;
  {
    std::unique_lock lk(connMutex_);
    if (closed_) return {};
    // Set under the lock, so a hop either installed its socket before this, and it is closed
    // below, or sees the flag and closes it itself.
    closed_ = true;
    prev = std::exchange(prevConn_, {});
    cur = currentConn_;
    // addrIndex_ is meaningless from here on: code that uses it must first check closed_ or that
    // the list is not empty.
    serverAddrs_.clear();
  }
  if (prev.conn) (void)prev.conn->Close();  // only the current socket's result counts
  Error err = cur.conn ? cur.conn->Close() : Error();
  closeChan_.Set();
  tasks_.Cancel();
  return err;
}

net::Addr ObfsUDPHopClientPacketConn::LocalAddr() const {
  std::shared_lock lk(connMutex_);
  return currentConn_.conn ? currentConn_.conn->LocalAddr() : net::Addr();
}

Error ObfsUDPHopClientPacketConn::SetReadBuffer(int size) {
  std::unique_lock lk(connMutex_);
  // Remembered for the sockets that later hops open.
  readBufferSize_ = size;
  (void)trySetPacketConnBuffer(prevConn_.raw, SO_RCVBUF, size);  // the old socket only reads until the next hop
  return trySetPacketConnBuffer(currentConn_.raw, SO_RCVBUF, size);
}

Error ObfsUDPHopClientPacketConn::SetWriteBuffer(int size) {
  std::unique_lock lk(connMutex_);
  writeBufferSize_ = size;
  (void)trySetPacketConnBuffer(prevConn_.raw, SO_SNDBUF, size);  // the old socket no longer sends
  return trySetPacketConnBuffer(currentConn_.raw, SO_SNDBUF, size);
}

uint16_t ObfsUDPHopClientPacketConn::CurrentPort() const {
  std::shared_lock lk(connMutex_);
  return serverAddrs_.empty() ? 0 : serverAddrs_[addrIndex_].Port();
}

int ObfsUDPHopClientPacketConn::RawHandle() const {
  std::shared_lock lk(connMutex_);
  return currentConn_.raw ? currentConn_.raw->NativeHandle() : -1;
}

// The descriptor belongs to the socket current at this moment. Later hops replace and then close
// that socket, so callers should ask again rather than keep the number.
Result<int> ObfsUDPHopClientPacketConnWithSyscall::SyscallConn() const {
  int fd = RawHandle();
  if (fd < 0) return ErrNotSupported;
  return fd;
}

Task<Result<std::shared_ptr<ObfsUDPHopClientPacketConn>>> NewObfsUDPHopClientPacketConn(
    std::string server, std::string ports, TimeSource::Duration hopInterval, obfs::ObfuscatorPtr obfs,
    utils::PacketDialerPtr dialer, TimeSourcePtr clock) {
  using Conn = ObfsUDPHopClientPacketConn;
  // Interval and ports are checked before the resolver or a socket is touched, so a bad
  // configuration fails without any network use.
  if (hopInterval <= TimeSource::Duration::zero()) co_return ErrInvalidHopInterval;
  auto list = parsePorts(ports);
  if (!list.ok()) co_return list.error();
  auto resolved = co_await dialer->RemoteAddr(server);
  if (!resolved.ok()) co_return resolved.error();
  const AddrPort& ap = resolved->RawAddr().AddrPortValue();
  if (!ap.IsValid()) co_return Error::New("address " + resolved->String() + ": not an IP address");
  std::vector<net::Addr> addrs;
  addrs.reserve(list->size());
  // The name is resolved once: every hop goes to this same IP address and only the port differs.
  for (uint16_t port : *list) addrs.push_back(net::Addr::Udp(AddrPort(ap.Addr(), port)));
  auto first = co_await dialer->ListenPacket(*resolved);
  if (!first.ok()) co_return first.error();
  net::PacketConnPtr raw = *first;
  std::shared_ptr<Conn> conn;
  // The first socket decides the type for good. SyscallConn is offered only if that socket has a
  // native descriptor.
  if (raw->NativeHandle() >= 0) {
    conn = std::make_shared<ObfsUDPHopClientPacketConnWithSyscall>(
        Conn::Private{}, raw->GetExecutor(), udpHopAddr(server, *resolved), std::move(addrs), hopInterval, obfs,
        dialer, *resolved, std::move(clock));
  } else {
    conn = std::make_shared<Conn>(Conn::Private{}, raw->GetExecutor(), udpHopAddr(server, *resolved), std::move(addrs),
                                  hopInterval, obfs, dialer, *resolved, std::move(clock));
  }
  conn->Start(conn->Wrap(raw));
  co_return conn;
}

}  // namespace core::transport::hysteria::conns::udp
