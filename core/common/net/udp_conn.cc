#include "core/common/net/udp_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/common/net/endpoint.h"

namespace core::net {

const Error ErrUnresolvedDestination = Error::New("udp: destination is not an IP address");

std::shared_ptr<UdpConn> UdpConn::New(asio::ip::udp::socket socket) {
  return std::make_shared<UdpConn>(Private{}, std::move(socket));
}

UdpConn::UdpConn(Private, asio::ip::udp::socket socket)
    : ex_(socket.get_executor()), socket_(std::move(socket)) {
  boost::system::error_code ec;
  auto l = socket_.local_endpoint(ec);
  if (!ec) local_ = Addr::Udp(FromEndpoint(l));
}

Task<PacketResult> UdpConn::ReadFrom(std::span<uint8_t> p) {
  if (Error e = read_.Begin(closed_)) co_return PacketResult{0, {}, e};
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  detail::IoDirection::OuterCancel route(read_, outer);
  auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(p.data(), p.size()), from_, read_.Bind(kTuple));
  Error err = read_.Finish(ec, closed_);
  if (err) co_return PacketResult{n, {}, err};
  co_return PacketResult{n, Addr::Udp(FromEndpoint(from_)), {}};
}

Task<IoResult> UdpConn::WriteTo(std::span<const uint8_t> p, const Addr& addr) {
  const AddrPort& ap = addr.AddrPortValue();
  if (!ap.IsValid()) co_return IoResult{0, ErrUnresolvedDestination};
  if (Error e = write_.Begin(closed_)) co_return IoResult{0, e};
  auto ep = ToEndpoint<asio::ip::udp::endpoint>(ap);
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  detail::IoDirection::OuterCancel route(write_, outer);
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(p.data(), p.size()), ep, write_.Bind(kTuple));
  co_return IoResult{n, write_.Finish(ec, closed_)};
}

Error UdpConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  asio::dispatch(ex_, [self = shared_from_this()] {
    self->read_.Stop();
    self->write_.Stop();
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
  return {};
}

Error UdpConn::SetReadDeadline(Deadline t) {
  read_.SetDeadline(t, weak_from_this(), ex_);
  return {};
}

Error UdpConn::SetWriteDeadline(Deadline t) {
  write_.SetDeadline(t, weak_from_this(), ex_);
  return {};
}

int UdpConn::NativeHandle() const {
  if (closed_.load(std::memory_order_acquire)) return -1;
  return const_cast<asio::ip::udp::socket&>(socket_).native_handle();
}

namespace {

// What one recvmmsg / sendmmsg call carries at most.
constexpr size_t kMaxMessages = 64;

}  // namespace

size_t UdpConn::TryReadBatch(std::span<PacketSlot> slots) {
  // Asked on every call, on the socket's own executor: a closed socket
  // answers -1 here, and its descriptor is released only on this thread.
  int fd = NativeHandle();
  if (fd < 0 || slots.empty()) return 0;
  size_t count = std::min(slots.size(), kMaxMessages);
  mmsghdr msgs[kMaxMessages];
  iovec iovs[kMaxMessages];
  asio::ip::udp::endpoint from[kMaxMessages];
  for (size_t i = 0; i < count; i++) {
    iovs[i] = {slots[i].room.data(), slots[i].room.size()};
    std::memset(&msgs[i], 0, sizeof(msgs[i]));
    msgs[i].msg_hdr.msg_name = from[i].data();
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from[i].capacity());
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int r;
  do {
    r = ::recvmmsg(fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return 0;  // nothing queued, or an error the next read reports
  for (int i = 0; i < r; i++) {
    PacketSlot& s = slots[static_cast<size_t>(i)];
    from[i].resize(msgs[i].msg_hdr.msg_namelen);
    s.addr = Addr::Udp(FromEndpoint(from[i]));
    // A truncated datagram is of no use to anyone: as good as lost.
    s.data = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? std::span<uint8_t>() : s.room.first(msgs[i].msg_len);
  }
  return static_cast<size_t>(r);
}

BatchWriteResult UdpConn::TryWriteBatch(const PacketBatch& batch, const Addr& to, bool offload) {
  BatchWriteResult out;
  int fd = NativeHandle();
  const AddrPort& ap = to.AddrPortValue();
  if (fd < 0 || batch.lens.empty() || !ap.IsValid()) return out;
  // The destination exactly as WriteTo takes it.
  auto dest = ToEndpoint<asio::ip::udp::endpoint>(ap);
  auto lens = batch.lens;
  size_t offset = 0;  // bytes of the datagrams sent
  while (out.sent < lens.size()) {
    // One message per datagram, or per run of datagrams of one size (the
    // last of a run may be shorter) with offload.
    mmsghdr msgs[kMaxMessages];
    iovec iovs[kMaxMessages];
    alignas(cmsghdr) char ctrl[kMaxMessages][CMSG_SPACE(sizeof(uint16_t))];
    size_t count[kMaxMessages];  // datagrams in each message
    size_t nmsg = 0, i = out.sent, off = offset;
    bool segmented = false;
    while (i < lens.size() && nmsg < kMaxMessages) {
      size_t seg = lens[i], n = 1, bytes = seg;
      while (offload && i + n < lens.size() && n < kMaxSegments && bytes + lens[i + n] <= kMaxSegmentedBytes) {
        size_t next = lens[i + n];
        if (next > seg) break;
        bytes += next;
        n++;
        if (next < seg) break;  // a shorter one ends the run
      }
      mmsghdr& m = msgs[nmsg];
      std::memset(&m, 0, sizeof(m));
      iovs[nmsg] = {const_cast<uint8_t*>(batch.data + off), bytes};
      m.msg_hdr.msg_name = dest.data();
      m.msg_hdr.msg_namelen = static_cast<socklen_t>(dest.size());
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
      // The kernel or the device refuses segmentation offload here.
      out.offload_refused = true;
      break;
    }
    if (r <= 0) break;  // full (EAGAIN) or an error: the single write takes the rest
    for (int k = 0; k < r; k++) {
      if (count[k] > 1) out.segmented++;
      out.sent += count[k];
      offset += iovs[k].iov_len;
    }
  }
  return out;
}

}  // namespace core::net
