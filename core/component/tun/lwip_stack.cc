/*
 * Runs the adapter's TCP through lwIP, using a fake source address to tell flows apart. ReadLoop
 * takes packets from the device; TCP is rewritten by way of the NAT table and fed into netif_,
 * whose output hooks turn lwIP's answers back and write them to the device, while UDP goes to the
 * flow table. OnAccept recovers a flow's endpoints and starts the handler as a task. Calls into
 * the stack hold the core lock, which OnAccept and Output already find held. Close removes the
 * interface after the tasks have ended.
 */
#include "core/component/tun/lwip_stack.h"

// The options header declares the core lock without C linkage.
extern "C" {
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
}

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/task_group.h"
#include "core/component/tun/lwip.h"
#include "core/component/tun/packet.h"
#include "core/component/tun/tun.h"
#include "core/component/tun/udp_flow.h"

namespace core::tun {
namespace {

using namespace std::chrono_literals;
using packet::Endpoint;
using packet::IP;

// The listener's callback argument points at this struct, so it has to stay in place while the
// listener exists. From there engine leads OnAccept back to the owner.
struct LwipFamily {
  bool enabled = false;
  IP own;
  IP fake;
  uint16_t listen_port = 0;
  std::unique_ptr<TcpNat> nat;
  tcp_pcb* listener = nullptr;  // under the core lock
  class LwipEngine* engine = nullptr;
};

// lwIP keeps both kinds of address in network byte order, so the bytes are copied as they stand, 4
// or 16 of them. An IPv6 zone is not carried over.
ip_addr_t ToLwip(const IPAddr& a) {
  ip_addr_t out{};
  const IP ip = IP::Of(a);
  if (a.Is4()) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, ip.Bytes().data(), 4);
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, ip.Bytes().data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&out));
  }
  return out;
}

class LwipEngine final : public LwipStack {
 public:
  LwipEngine(StackOptions o, LwipStackTuning t) : o_(std::move(o)), tuning_(t) {
    if (!o_.Context) o_.Context = Context::Background();
    if (!o_.Clock) o_.Clock = RealTime();
    udp_ = std::make_unique<UdpFlowTable>(UdpFlowOptions::From(o_, t.udp_queue, t.udp_max_flows, &tasks_));
    v4_.engine = v6_.engine = this;
  }

  // Covers an engine that was never closed or whose Start failed halfway. After Close it does
  // nothing, as netif_added_ is false by then.
  ~LwipEngine() override { RemoveNetif(); }

  Error Start() override {
    if (!o_.Tun) return Error::New("tun stack: no device");
    if (!o_.Handler) return Error::New("tun stack: no handler");
    if (o_.Inet4Address.empty() && o_.Inet6Address.empty()) return Error::New("tun stack: no address");
    // Has to come before the block below, because the core lock is usable just once lwIP is
    // initialised.
    lwip::Init();
    {
      lwip::CoreLock core;
      ip4_addr_t addr{}, mask{}, gw{};
      if (!o_.Inet4Address.empty()) {
        const IPPrefix& p = o_.Inet4Address.front();
        const ip_addr_t own = ToLwip(p.Addr());
        addr = *ip_2_ip4(&own);
        // A /30 shifts by 2 and gives 0xfffffffc, then put into network order. A /0 is handled
        // apart because shifting a 32-bit value by 32 is undefined.
        mask.addr = p.Bits() == 0 ? 0 : lwip_htonl(~uint32_t(0) << (32 - p.Bits()));
      }
      // With ip_input a packet is processed on the calling thread, which holds the core lock,
      // rather than queued for lwIP's own thread.
      if (!netif_add(&netif_, &addr, &mask, &gw, this, &LwipEngine::NetifInit, ip_input)) {
        return Error::New("tun stack: lwip: add interface");
      }
      netif_added_ = true;
      if (!o_.Inet6Address.empty()) {
        ip_addr_t a = ToLwip(o_.Inet6Address.front().Addr());
        s8_t index = 0;
        if (netif_add_ip6_address(&netif_, ip_2_ip6(&a), &index) != ERR_OK) {
          return Error::New("tun stack: lwip: add IPv6 address");
        }
        // Marked preferred at once, so the address is usable without waiting for duplicate address
        // detection.
        netif_ip6_addr_set_state(&netif_, index, IP6_ADDR_PREFERRED);
      }
      netif_set_link_up(&netif_);
      netif_set_up(&netif_);
      if (!o_.Inet4Address.empty()) {
        if (Error e = Listen(v4_, o_.Inet4Address.front())) return e;
      }
      if (!o_.Inet6Address.empty()) {
        if (Error e = Listen(v6_, o_.Inet6Address.front())) return e;
      }
    }
    // By now the core lock is released and the listeners exist. ReadLoop takes the lock itself for
    // each segment it feeds in.
    const Executor ex = o_.Tun->GetExecutor();
    tasks_.SpawnFn(ex, [this]() -> Task<void> { co_await ReadLoop(); });
    tasks_.SpawnFn(ex, [this]() -> Task<void> { co_await SweepLoop(); });
    return {};
  }

  // Listeners go first, so no connection is added behind the loop that aborts the live ones. Those
  // aborts make pending reads and writes fail, which lets the handlers finish before the task
  // group closes. The interface goes last, because the resets still leave through Output.
  Task<Error> Close() override {
    {
      lwip::CoreLock core;
      for (LwipFamily* f : {&v4_, &v6_}) {
        if (f->listener) {
          tcp_arg(f->listener, nullptr);
          tcp_accept(f->listener, nullptr);
          (void)tcp_close(f->listener);  // frees a listening pcb at once
          f->listener = nullptr;
        }
      }
    }
    // Runs after the block above has let go of the core lock, since Abort takes that lock itself.
    for (auto& c : LiveConns()) c->Abort();
    udp_->CloseAll();
    co_await tasks_.Close();
    RemoveNetif();
    co_return Error();
  }

  size_t TcpFlows() const override {
    size_t n = 0;
    for (const LwipFamily* f : {&v4_, &v6_}) {
      if (f->nat) n += f->nat->Size();
    }
    return n;
  }
  size_t UdpFlows() const override { return udp_->Size(); }
  uint64_t UdpDropped() const override { return udp_->Dropped(); }
  size_t Connections() const override { return LiveConns().size(); }
  size_t Queued() const override {
    size_t n = 0;
    for (auto& c : LiveConns()) n += c->Queued();
    return n;
  }

 private:
  static err_t NetifInit(netif* n) {
    auto* self = static_cast<LwipEngine*>(n->state);
    n->name[0] = 't';
    n->name[1] = 'q';
    // lwIP's field has 16 bits, so a larger MTU is clamped to 65535 instead of wrapping.
    n->mtu = u16_t(std::min<uint32_t>(self->o_.MTU, 65535));
    // No Ethernet or ARP flags: the hooks below receive bare IP packets.
    n->flags = 0;
    n->output = &LwipEngine::Output4;
    n->output_ip6 = &LwipEngine::Output6;
    return ERR_OK;
  }

  void RemoveNetif() {
    if (!netif_added_) return;
    lwip::CoreLock core;
    // After Close the listeners are already null. This loop serves the destructor of an engine
    // that did not go through Close.
    for (LwipFamily* f : {&v4_, &v6_}) {
      if (f->listener) {
        tcp_arg(f->listener, nullptr);
        tcp_accept(f->listener, nullptr);
        (void)tcp_close(f->listener);  // listening pcbs cannot be aborted
        f->listener = nullptr;
      }
    }
    netif_remove(&netif_);  // also aborts the pcbs still on our addresses
    netif_added_ = false;
  }

  // Under the core lock.
  Error Listen(LwipFamily& f, const IPPrefix& prefix) {
    f.own = IP::Of(prefix.Addr());
    f.fake = IP::Of(NextAddress(prefix));
    f.nat = std::make_unique<TcpNat>(tuning_.nat);
    const ip_addr_t own = ToLwip(prefix.Addr());
    tcp_pcb* pcb = tcp_new_ip_type(IP_GET_TYPE(&own));
    if (!pcb) return Error::New("tun stack: lwip: out of memory");
    // The lwIP instance is shared by the process, so the listener is tied to this interface and
    // does not take segments that arrive on another.
    tcp_bind_netif(pcb, &netif_);
    if (err_t e = tcp_bind(pcb, &own, 0); e != ERR_OK) {
      tcp_abort(pcb);
      return Error::New("tun stack: lwip: bind: " + std::string(lwip_strerr(e)));
    }
    // On success lwIP frees the pcb passed in and returns a smaller one, so pcb must not be used
    // afterwards. On failure the original still exists and is aborted here.
    tcp_pcb* listener = tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG);
    if (!listener) {
      tcp_abort(pcb);
      return Error::New("tun stack: lwip: listen");
    }
    tcp_arg(listener, &f);
    tcp_accept(listener, &LwipEngine::OnAccept);
    f.listener = listener;
    // The bind asked for port 0, so lwIP chose one. Tcp rewrites towards it and Output recognises
    // answers by it.
    f.listen_port = listener->local_port;
    f.enabled = true;
    return {};
  }

  // Under the core lock, from inside lwIP.
  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
    if (!arg || !pcb || err != ERR_OK) return ERR_VAL;
    auto& f = *static_cast<LwipFamily*>(arg);
    LwipEngine& self = *f.engine;
    Endpoint src, dst;
    // The remote port is the one Outbound handed out. If a flow from port 40000 to port 443 was
    // given port 10000, remote_port is 10000 and the connection reports 40000 as its remote port
    // and 443 as its local one.
    if (!self.FromFake(f, pcb) || !f.nat->Lookup(pcb->remote_port, &src, &dst)) {
      tcp_abort(pcb);  // someone who is not a flow of ours
      // This code tells lwIP that the pcb is already gone; on a different error it would abort the
      // pcb itself.
      return ERR_ABRT;
    }
    const Executor ex = NewConnectionExecutor();
    std::shared_ptr<lwip::PcbConn> conn =
        lwip::NewPcbConn(pcb, ex, net::Addr::Tcp(dst.ToAddrPort()), net::Addr::Tcp(src.ToAddrPort()));
    // Tracking holds a weak reference. The task below captures conn by value, which keeps the
    // connection alive while the handler runs.
    self.Track(conn);
    Metadata md{"", conn->RemoteAddr(), conn->LocalAddr()};
    self.tasks_.SpawnFn(ex, [&self, conn, md]() mutable -> Task<void> {
      // A spawn on the executor running this thread starts inline, and we
      // are inside lwIP under its lock: let go of this thread first.
      const Executor here = co_await asio::this_coro::executor;
      co_await asio::post(here, asio::use_awaitable);
      Error e = co_await self.o_.Handler->NewConnection(self.o_.Context, conn, std::move(md));
      if (e) {
        self.o_.Handler->NewError(self.o_.Context, e);
        conn->Abort();
      }
      (void)conn->Close();
    });
    return ERR_OK;
  }

  // A peer with another address is not a translated flow, even if its port happens to match one in
  // the table.
  bool FromFake(const LwipFamily& f, const tcp_pcb* pcb) const {
    const ip_addr_t fake = ToLwip(f.fake.ToAddr());
    return ip_addr_cmp(&fake, &pcb->remote_ip);
  }

  // Expired entries are pruned just when the list has outgrown the last count, which keeps the
  // average cost per accept small. With live_hint_ at 100 the prune comes at 264 entries; if 80
  // survive, the next one comes at 224.
  void Track(const std::shared_ptr<lwip::PcbConn>& conn) {
    std::lock_guard lk(conns_mu_);
    if (conns_.size() >= 2 * live_hint_ + 64) {
      std::erase_if(conns_, [](const std::weak_ptr<lwip::PcbConn>& w) { return w.expired(); });
      live_hint_ = conns_.size();
    }
    conns_.push_back(conn);
  }

  // Returns strong references, so callers can abort or query the connections without holding
  // conns_mu_, and none of them dies during the loop. Expired entries are skipped here and left
  // for Track to erase.
  std::vector<std::shared_ptr<lwip::PcbConn>> LiveConns() const {
    std::vector<std::shared_ptr<lwip::PcbConn>> out;
    std::lock_guard lk(conns_mu_);
    for (const auto& w : conns_) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  // lwIP's packets, under the core lock: back to the application.
  static err_t Output4(netif* n, pbuf* p, const ip4_addr_t*) { return static_cast<LwipEngine*>(n->state)->Output(p); }
  static err_t Output6(netif* n, pbuf* p, const ip6_addr_t*) { return static_cast<LwipEngine*>(n->state)->Output(p); }

  // Undoes the translation on a packet that lwIP sends. A pbuf may be a chain, so it is first
  // flattened into out_, which is reused from call to call. Dropped packets also return ERR_OK, so
  // lwIP takes them as sent and recovers as it would from loss.
  err_t Output(pbuf* p) {
    out_.resize(p->tot_len);
    pbuf_copy_partial(p, out_.data(), p->tot_len, 0);
    std::span<uint8_t> pkt(out_);
    packet::IPHeader h;
    if (packet::ParseIP(pkt, &h) != packet::Status::kOk || h.protocol != packet::kProtoTCP || h.fragment) {
      return ERR_OK;  // lwIP's own chatter (MLD, router solicitations)
    }
    LwipFamily& f = h.version == 4 ? v4_ : v6_;
    if (!f.nat) return ERR_OK;
    auto l4 = pkt.subspan(h.header_len, h.total_len - h.header_len);
    packet::TcpHeader t;
    if (packet::ParseTcp(l4, &t) != packet::Status::kOk) return ERR_OK;
    if (!(h.src == f.own && t.src_port == f.listen_port && h.dst == f.fake)) return ERR_OK;
    Endpoint src, dst;
    // A flow the table no longer knows gets no reset here; the packet is just dropped.
    if (!f.nat->Inbound(t.dst_port, t.flags, std::chrono::steady_clock::now(), &src, &dst)) return ERR_OK;
    // The flow's destination becomes the source, because the application expects the answer from
    // the address it sent to.
    packet::RewriteTcp(pkt.first(h.total_len), h, dst, src);
    Write(pkt.first(h.total_len));
    return ERR_OK;
  }

  Task<void> SweepLoop() {
    for (;;) {
      co_await o_.Clock->Sleep(1s);
      const auto now = std::chrono::steady_clock::now();
      for (LwipFamily* f : {&v4_, &v6_}) {
        if (f->nat) f->nat->Sweep(now);
      }
    }
  }

  Task<void> ReadLoop() {
    // Never below 65535 bytes, the largest total length an IPv4 header can state, whatever the
    // MTU.
    std::vector<uint8_t> buf(std::max<size_t>(o_.MTU, 65535));
    for (;;) {
      Result<size_t> n = co_await o_.Tun->ReadPacket(buf);
      if (!n.ok()) {
        // Tells a cancelled read from a failed device; the failure alone is reported, and the loop
        // ends in both cases.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;  // Close
        o_.Handler->NewError(o_.Context, Error::Wrap("tun stack: read: %w", n.error()));
        co_return;
      }
      Handle(std::span(buf.data(), *n));
    }
  }

  void Handle(std::span<uint8_t> pkt) {
    packet::IPHeader h;
    if (packet::ParseIP(pkt, &h) != packet::Status::kOk) return;
    // Ports are needed to find the flow, and later fragments carry none. The reassembled packet
    // gets a header of its own, since h still describes the last fragment.
    if (h.fragment) {
      auto whole = reassembler_.Add(pkt, h, std::chrono::steady_clock::now());
      if (!whole) return;
      packet::IPHeader wh;
      if (packet::ParseIP(*whole, &wh) != packet::Status::kOk || wh.fragment) return;
      Dispatch(*whole, wh);
      return;
    }
    Dispatch(pkt, h);
  }

  void Dispatch(std::span<uint8_t> pkt, const packet::IPHeader& h) {
    LwipFamily& f = h.version == 4 ? v4_ : v6_;
    if (!f.enabled) return;
    auto l4 = pkt.subspan(h.header_len, h.total_len - h.header_len);
    if (h.protocol == packet::kProtoUDP) {
      packet::UdpHeader u;
      if (packet::ParseUdp(l4, &u) != packet::Status::kOk) return;
      udp_->Input({h.src, u.src_port}, {h.dst, u.dst_port}, l4.subspan(8, u.payload_len));
    } else if (h.protocol == packet::kProtoTCP && f.nat) {
      packet::TcpHeader t;
      if (packet::ParseTcp(l4, &t) != packet::Status::kOk) return;
      Tcp(f, pkt.first(h.total_len), h, t);
    }
  }

  // Sees just the application's side of a flow. lwIP's answers leave through Output and do not
  // pass this way, so no direction test is needed.
  void Tcp(LwipFamily& f, std::span<uint8_t> pkt, const packet::IPHeader& h, const packet::TcpHeader& t) {
    uint16_t port = 0;
    switch (f.nat->Outbound({h.src, t.src_port}, {h.dst, t.dst_port}, t.flags, std::chrono::steady_clock::now(),
                            &port)) {
      case TcpNat::Verdict::kForward: {
        packet::RewriteTcp(pkt, h, {f.fake, port}, {f.own, f.listen_port});
        // Held until the packet has been processed: OnAccept, OnRecv and Output may all run on
        // this thread before input returns.
        lwip::CoreLock core;
        pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(pkt.size()), PBUF_RAM);
        if (!p) return;  // out of memory: as a lost segment
        // The bytes are copied into the pbuf, so the read buffer is free for the next packet.
        pbuf_take(p, pkt.data(), u16_t(pkt.size()));
        // On ERR_OK lwIP has taken p over and frees it. On an error it still belongs to this
        // function.
        if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
        return;
      }
      case TcpNat::Verdict::kFull:
      case TcpNat::Verdict::kUnknown: {
        // The reset is built from the refused segment and goes straight to the device, so lwIP
        // never learns of it and the core lock is not needed.
        auto rst = packet::BuildReset(pkt, h, t);
        if (!rst.empty()) Write(rst);
        return;
      }
    }
  }

  void Write(std::span<const uint8_t> pkt) {
    // Both ReadLoop and lwIP's own thread can get here, the latter through Output on a
    // retransmission. The exchange lets just one of two racing failures make the report.
    if (Error e = o_.Tun->WritePacketNow(pkt); e && !write_error_reported_.exchange(true)) {
      o_.Handler->NewError(o_.Context, Error::Wrap("tun stack: write: %w", e));  // once: a broken device would flood
    }
  }

  StackOptions o_;
  LwipStackTuning tuning_;
  // Comes before udp_, which receives its address, so that the flow table is destroyed first.
  TaskGroup tasks_{"tun stack"};
  LwipFamily v4_, v6_;
  std::unique_ptr<UdpFlowTable> udp_;
  packet::Reassembler reassembler_;
  std::atomic<bool> write_error_reported_{false};
  // lwIP links this struct into its global list of interfaces, so its memory has to stay valid
  // until netif_remove has run.
  netif netif_{};
  bool netif_added_ = false;
  std::vector<uint8_t> out_;  // under the core lock

  mutable std::mutex conns_mu_;
  std::vector<std::weak_ptr<lwip::PcbConn>> conns_;
  size_t live_hint_ = 0;
};

}  // namespace

std::unique_ptr<LwipStack> NewLwipStack(StackOptions options, LwipStackTuning tuning) {
  return std::make_unique<LwipEngine>(std::move(options), tuning);
}

}  // namespace core::tun
