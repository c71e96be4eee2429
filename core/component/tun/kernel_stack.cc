/*
 * Moves packets between the adapter and the kernel's own TCP by rewriting addresses in place.
 * ReadLoop reads frames, Handle parses and reassembles them, and Dispatch passes UDP to the flow
 * table and TCP to Tcp, which consults the family's NAT table and writes the segment back to the
 * device. On the socket side, Accepted looks up the same table by the peer's port. Start sets up
 * the listeners before it spawns the loops; Close ends the acceptors and UDP flows before the task
 * group.
 */
#include "core/component/tun/kernel_stack.h"

#include <linux/rtnetlink.h>
#include <libmnl/libmnl.h>
#include <sys/socket.h>

#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/common/net/acceptor.h"
#include "core/common/net/wrapper.h"
#include "core/common/task_group.h"
#include "core/component/tun/netlink_linux.h"
#include "core/component/tun/packet.h"
#include "core/component/tun/tun.h"
#include "core/component/tun/udp_flow.h"

namespace core::tun {
namespace {

using namespace std::chrono_literals;
using packet::Endpoint;
using packet::IP;

// VIRTIO_NET_HDR_F_NEEDS_CSUM (the kernel's header is no C++).
constexpr uint8_t kNeedsChecksum = 1;

// An accepted socket as the handler sees it: the flow's source as its remote
// address and its destination as its local one; bytes pass unchanged, so
// copiers reach the socket underneath.
class NatConn final : public net::WrapperConn {
 public:
  NatConn(net::ConnPtr up, net::Addr remote, net::Addr local)
      : net::WrapperConn(std::move(up)), remote_(std::move(remote)), local_(std::move(local)) {}
  net::Addr RemoteAddr() const override { return remote_; }
  net::Addr LocalAddr() const override { return local_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  net::Addr remote_, local_;
};

// A host route for addr through the adapter (when its prefix has no room).
Error AddHostRoute(int index, const IPAddr& addr) {
  detail::Rtnl nl;
  if (Error e = nl.Open()) return e;
  // Create together with replace lets a route left over for the same address be overwritten
  // instead of failing the request as a duplicate.
  nlmsghdr* nlh = nl.Begin(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = addr.Is4() ? AF_INET : AF_INET6;
  rtm->rtm_dst_len = uint8_t(addr.BitLen());
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_STATIC;
  // Link scope and no gateway: the address counts as directly reachable on the device.
  rtm->rtm_scope = RT_SCOPE_LINK;
  rtm->rtm_type = RTN_UNICAST;
  detail::PutAddr(nlh, RTA_DST, addr);
  mnl_attr_put_u32(nlh, RTA_OIF, uint32_t(index));
  return nl.Request(fmt::format("add route {}", addr.String()));
}

// The state of one address family. Listen binds own and uses fake as the source of rewritten
// flows. In UDP-only mode Listen does not run, so enabled is true while nat stays null, and
// Dispatch then drops TCP.
struct Family {
  bool enabled = false;
  IP own;
  IP fake;
  uint16_t listen_port = 0;
  std::unique_ptr<TcpNat> nat;
  std::unique_ptr<net::Acceptor> acceptor;
};

class Engine final : public KernelStack {
 public:
  Engine(StackOptions o, KernelStackTuning t) : o_(std::move(o)), tuning_(t) {
    if (!o_.Context) o_.Context = Context::Background();
    if (!o_.Clock) o_.Clock = RealTime();
    // Built here rather than in Start, so Close and the counters can use udp_ without a null check
    // even when Start failed or never ran.
    udp_ = std::make_unique<UdpFlowTable>(UdpFlowOptions::From(o_, t.udp_queue, t.udp_max_flows, &tasks_));
  }

  ~Engine() override = default;

  // Listeners come before the loops, because the packets ReadLoop handles are compared with own,
  // fake and listen_port, which Listen fills in. An error return therefore leaves neither loop
  // running.
  Error Start() override {
    if (!o_.Tun) return Error::New("tun stack: no device");
    if (!o_.Handler) return Error::New("tun stack: no handler");
    if (o_.Inet4Address.empty() && o_.Inet6Address.empty()) return Error::New("tun stack: no address");
    if (tuning_.tcp) {
      if (!o_.Inet4Address.empty()) {
        if (Error e = Listen(v4_, o_.Inet4Address.front())) return e;
      }
      if (!o_.Inet6Address.empty()) {
        if (Error e = Listen(v6_, o_.Inet6Address.front())) return e;
      }
    } else {
      // UDP only: the families still count as served.
      for (auto [f, list] : {std::pair{&v4_, &o_.Inet4Address}, std::pair{&v6_, &o_.Inet6Address}}) {
        if (!list->empty()) f->enabled = true;
      }
    }
    const Executor ex = o_.Tun->GetExecutor();
    tasks_.SpawnFn(ex, [this]() -> Task<void> { co_await ReadLoop(); });
    // The sweep serves just the NAT tables, which UDP-only mode does not create.
    if (tuning_.tcp) tasks_.SpawnFn(ex, [this]() -> Task<void> { co_await SweepLoop(); });
    return {};
  }

  // The acceptors go first, so no new connection turns up while the flows are being ended. The
  // task group goes last; its cancellation is what lets ReadLoop leave without reporting an error.
  Task<Error> Close() override {
    for (Family* f : {&v4_, &v6_}) {
      if (f->acceptor) co_await f->acceptor->Close();
    }
    udp_->CloseAll();
    co_await tasks_.Close();
    co_return Error();
  }

  size_t TcpFlows() const override {
    size_t n = 0;
    for (const Family* f : {&v4_, &v6_}) {
      if (f->nat) n += f->nat->Size();
    }
    return n;
  }
  size_t UdpFlows() const override { return udp_->Size(); }
  uint64_t UdpDropped() const override { return udp_->Dropped(); }

 private:
  Error Listen(Family& f, const IPPrefix& prefix) {
    IPAddr own = prefix.Addr();
    IPAddr fake = NextAddress(prefix);
    // A /32 has no room for a second address, so the fake source needs a route of its own or the
    // kernel's answers would not leave through the adapter. A next address inside the prefix is
    // already covered. A device with index 0 gets no route.
    if (!prefix.Contains(fake) && o_.Tun->Index() != 0) {
      if (Error e = AddHostRoute(o_.Tun->Index(), fake)) return Error::Wrap("tun stack: route the fake source: %w", e);
    }
    f.own = IP::Of(own);
    f.fake = IP::Of(fake);
    f.nat = std::make_unique<TcpNat>(tuning_.nat);
    net::AcceptorOptions ao;
    ao.connections = &tasks_;
    ao.on_error = [this](const Error& e) { o_.Handler->NewError(o_.Context, e); };
    Family* fp = &f;
    auto acceptor = net::Acceptor::Listen(
        AddrPort(own, 0), [this, fp](net::ConnPtr conn) -> Task<void> { co_await Accepted(*fp, std::move(conn)); },
        std::move(ao));
    if (!acceptor.ok()) return Error::Wrap("tun stack: listen: %w", acceptor.error());
    f.acceptor = std::move(*acceptor);
    // The bind asked for port 0, so the kernel chose one. Tcp rewrites towards this port and
    // recognises answers by it.
    f.listen_port = f.acceptor->Addr().Port();
    f.enabled = true;
    return {};
  }

  // The kernel sees a flow as coming from the fake address, so the peer's port is the key into the
  // NAT table. If a flow from port 40000 to port 443 was given port 10000, the peer port here is
  // 10000 and Lookup yields 40000 as the source and 443 as the destination.
  Task<void> Accepted(Family& f, net::ConnPtr conn) {
    Endpoint src, dst;
    const AddrPort peer = conn->RemoteAddr().AddrPortValue();
    if (!(IP::Of(peer.Addr()) == f.fake) || !f.nat->Lookup(peer.Port(), &src, &dst)) {
      Abort(*conn);  // someone connected to the listener directly
      co_return;
    }
    auto wrapped = std::make_shared<NatConn>(conn, net::Addr::Tcp(src.ToAddrPort()), net::Addr::Tcp(dst.ToAddrPort()));
    Metadata md{"", wrapped->RemoteAddr(), wrapped->LocalAddr()};
    Error e = co_await o_.Handler->NewConnection(o_.Context, wrapped, std::move(md));
    if (e) {
      o_.Handler->NewError(o_.Context, e);
      // A handler error ends in a reset, so the application sees a broken connection rather than a
      // clean end of data.
      Abort(*conn);
    }
    (void)wrapped->Close();
  }

  // Closes with a reset instead of a FIN.
  static void Abort(net::Conn& conn) {
    // Linger switched on with a time of zero makes close discard unsent data and send a reset.
    // Without a native handle the option is skipped and the close is an ordinary one.
    if (int fd = conn.NativeHandle(); fd >= 0) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    (void)conn.Close();
  }

  Task<void> SweepLoop() {
    for (;;) {
      co_await RealTime()->Sleep(1s);  // the NAT table keeps steady-clock time
      const auto now = std::chrono::steady_clock::now();
      for (Family* f : {&v4_, &v6_}) {
        if (f->nat) f->nat->Sweep(now);
      }
    }
  }

  Task<void> ReadLoop() {
    // Offload: a header, then segments of up to 64 KiB whatever the MTU.
    const size_t head = o_.Tun->Offload() ? kOffloadHeader : 0;
    std::vector<uint8_t> buf(head + std::max<size_t>(o_.MTU, 65535));
    for (;;) {
      Result<size_t> n = co_await o_.Tun->ReadPacket(buf);
      if (!n.ok()) {
        // The cancellation state tells a Close from a device failure, and just the failure is
        // reported. The loop ends either way.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;  // Close
        o_.Handler->NewError(o_.Context, Error::Wrap("tun stack: read: %w", n.error()));
        co_return;
      }
      Handle(std::span(buf.data(), *n), head);
      // Whatever else is waiting, without going back to the reactor for
      // each packet (bounded, so the worker's other tasks get their turn).
      for (int i = 0; i < 64; ++i) {
        // Zero ends the burst and returns to the awaited read. One wake-up thus handles at most 65
        // packets: the awaited one and 64 more.
        size_t more = o_.Tun->TryReadPacket(buf);
        if (more == 0) break;
        Handle(std::span(buf.data(), more), head);
      }
    }
  }

  // A frame of `head` header bytes (an offload device's) and one packet.
  void Handle(std::span<uint8_t> frame, size_t head) {
    // An empty frame or a bare header holds no packet; leaving here also keeps subspan within
    // range.
    if (frame.size() <= head) return;
    const uint8_t* offload = head > 0 ? frame.data() : nullptr;
    std::span<uint8_t> pkt = frame.subspan(head);
    packet::IPHeader h;
    if (packet::ParseIP(pkt, &h) != packet::Status::kOk) return;
    // Later fragments carry no ports, so a fragment cannot be matched to a flow by itself and is
    // held until the packet is complete. The result is parsed afresh because h describes one
    // fragment.
    if (h.fragment) {
      auto whole = reassembler_.Add(pkt, h, std::chrono::steady_clock::now());
      if (!whole) return;
      packet::IPHeader wh;
      if (packet::ParseIP(*whole, &wh) != packet::Status::kOk || wh.fragment) return;
      Dispatch(*whole, wh, nullptr);  // whole again: written back as a plain packet
      return;
    }
    Dispatch(pkt, h, offload);
  }

  // `offload`: the device's header in front of pkt, or null.
  void Dispatch(std::span<uint8_t> pkt, const packet::IPHeader& h, const uint8_t* offload) {
    Family& f = h.version == 4 ? v4_ : v6_;
    if (!f.enabled) return;
    // Bounded by the IP total length rather than the frame size, so bytes trailing the packet are
    // not taken for payload.
    auto l4 = pkt.subspan(h.header_len, h.total_len - h.header_len);
    if (h.protocol == packet::kProtoUDP) {
      packet::UdpHeader u;
      if (packet::ParseUdp(l4, &u) != packet::Status::kOk) return;
      udp_->Input({h.src, u.src_port}, {h.dst, u.dst_port}, l4.subspan(8, u.payload_len));
    } else if (h.protocol == packet::kProtoTCP && f.nat) {
      packet::TcpHeader t;
      if (packet::ParseTcp(l4, &t) != packet::Status::kOk) return;
      Tcp(f, pkt.first(h.total_len), h, t, offload);
    }
  }

  // Serves both directions, since the kernel's answers also leave through the adapter and are read
  // by the same loop.
  void Tcp(Family& f, std::span<uint8_t> pkt, const packet::IPHeader& h, const packet::TcpHeader& t,
           const uint8_t* offload) {
    const auto now = std::chrono::steady_clock::now();
    // The header goes back unchanged (the same segment size and offsets);
    // a partial checksum has only the addresses to follow.
    const bool partial = offload != nullptr && (offload[0] & kNeedsChecksum) != 0;
    // The offload header lies directly before pkt in the read buffer, so one span starting at the
    // header covers both. This holds as long as pkt is the original slice; a reassembled packet
    // lives elsewhere and comes with a null header.
    auto forward = [&] {
      if (offload == nullptr) {
        Write(pkt);
      } else {
        WriteFrame(std::span(offload, kOffloadHeader + pkt.size()));
      }
    };
    // Has to be tested before Outbound, which would otherwise treat the kernel's answer as a
    // segment from an application.
    if (h.src == f.own && t.src_port == f.listen_port && h.dst == f.fake) {
      // The kernel's answer: back to the application, from where it sent to.
      Endpoint src, dst;
      if (!f.nat->Inbound(t.dst_port, t.flags, now, &src, &dst)) {
        Reset(pkt, h, t);
        return;
      }
      // The table returns the flow as the application opened it, so an answer carries its
      // destination as the source and its source as the destination.
      packet::RewriteTcp(pkt, h, dst, src, partial);
      forward();
      return;
    }
    uint16_t port = 0;
    switch (f.nat->Outbound({h.src, t.src_port}, {h.dst, t.dst_port}, t.flags, now, &port)) {
      case TcpNat::Verdict::kForward:
        packet::RewriteTcp(pkt, h, {f.fake, port}, {f.own, f.listen_port}, partial);
        forward();
        return;
      // Both refusals are answered with a reset, so the application fails at once instead of
      // retransmitting into silence.
      case TcpNat::Verdict::kFull:
      case TcpNat::Verdict::kUnknown:
        Reset(pkt, h, t);
        return;
    }
  }

  void Reset(std::span<const uint8_t> pkt, const packet::IPHeader& h, const packet::TcpHeader& t) {
    auto rst = packet::BuildReset(pkt, h, t);
    if (!rst.empty()) Write(rst);
  }

  void Write(std::span<const uint8_t> pkt) { Report(o_.Tun->WritePacketNow(pkt)); }
  void WriteFrame(std::span<const uint8_t> frame) { Report(o_.Tun->WriteFrameNow(frame)); }

  void Report(const Error& e) {
    if (e && !write_error_reported_) {
      write_error_reported_ = true;  // once: a broken device would flood the log
      o_.Handler->NewError(o_.Context, Error::Wrap("tun stack: write: %w", e));
    }
  }

  StackOptions o_;
  KernelStackTuning tuning_;
  // Declared before udp_, which is handed its address: members are destroyed in reverse order, so
  // the flow table goes while the group still exists.
  TaskGroup tasks_{"tun stack"};
  Family v4_, v6_;
  std::unique_ptr<UdpFlowTable> udp_;
  // Touched just from ReadLoop's chain of calls, so it has no lock. The same holds for the flag
  // below.
  packet::Reassembler reassembler_;
  bool write_error_reported_ = false;
};

}  // namespace

std::unique_ptr<KernelStack> NewKernelStack(StackOptions options, KernelStackTuning tuning) {
  return std::make_unique<Engine>(std::move(options), tuning);
}

}  // namespace core::tun
