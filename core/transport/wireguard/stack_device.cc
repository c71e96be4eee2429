/*
 * Runs lwIP as a user-space TCP/IP stack whose single interface is the inside of the tunnel.
 * WritePacket feeds decrypted IP packets in, Output queues what the stack sends, and ReadPacket
 * hands that out. DialTcp and ListenUdp open sockets bound to the interface's own addresses, and
 * need Start to have run first. Stack state is guarded by the core lock, under which the lwIP
 * callbacks also run; where a second mutex is needed, the order of locking matters.
 */
#include "core/transport/wireguard/stack_device.h"

// The options header declares the core lock without C linkage.
extern "C" {
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/udp.h>
}

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/common/net/udp_conn.h"
#include "core/component/tun/lwip.h"

namespace core::transport::wireguard {
namespace {

using namespace asio::experimental::awaitable_operators;
namespace lwip = core::tun::lwip;

constexpr size_t kUdpQueue = 512;  // datagrams waiting for a reader; more are dropped

ip_addr_t ToLwip(const IPAddr& a) {
  ip_addr_t out{};
  // An IPv4-mapped IPv6 address is treated as IPv4. The bytes are copied unswapped because lwIP
  // keeps addresses in network order.
  if (a.Unmap().Is4()) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    const auto b = a.Unmap().As4();
    std::memcpy(&ip_2_ip4(&out)->addr, b.data(), 4);
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    const auto b = a.As16();
    std::memcpy(ip_2_ip6(&out)->addr, b.data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&out));
  }
  return out;
}

IPAddr FromLwip(const ip_addr_t* a) {
  if (IP_IS_V4(a)) return IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&ip_2_ip4(a)->addr), 4);
  return IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(ip_2_ip6(a)->addr), 16);
}

// A UDP socket of the stack.
class UdpSocket final : public net::PacketConn, public std::enable_shared_from_this<UdpSocket> {
 public:
  UdpSocket(udp_pcb* pcb, Executor ex, net::Addr local) : pcb_(pcb), ex_(std::move(ex)), local_(std::move(local)) {}
  // The pcb holds a raw pointer to this object, so it must be detached before the memory goes.
  ~UdpSocket() override { (void)Close(); }

  // Under the core lock.
  void Attach() { udp_recv(pcb_, &UdpSocket::OnRecv, this); }

  // Loops because a wake-up is only a hint: another reader may have taken the datagram, or the
  // deadline may have moved. Each pass looks at the state again under mu_.
  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override {
    for (;;) {
      net::Deadline deadline;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return net::PacketResult{0, {}, ErrClosed};
        if (!queue_.empty()) {
          auto d = std::move(queue_.front());
          queue_.pop_front();
          // A datagram longer than p is cut and the rest is lost: 100 bytes read into 60 return
          // 60, and the next read starts on the next datagram.
          const size_t n = std::min(p.size(), d.first.size());
          std::memcpy(p.data(), d.first.data(), n);
          co_return net::PacketResult{n, net::Addr::Udp(d.second), {}};
        }
        deadline = read_deadline_;
      }
      // Tested after the queue, so a datagram already waiting is delivered even past the deadline.
      if (deadline != net::Deadline{} && std::chrono::steady_clock::now() >= deadline) {
        co_return net::PacketResult{0, {}, ErrDeadlineExceeded};
      }
      // Comparing with the deadline read above makes a change of deadline end the wait as well.
      auto ready = [this, deadline] { return closed_ || !queue_.empty() || read_deadline_ != deadline; };
      bool woke;
      if (deadline == net::Deadline{}) {
        woke = co_await readers_.Wait(mu_, ready);
      } else {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        auto r = co_await (readers_.Wait(mu_, ready) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        // Index 1 means the timer finished first; the next pass then reports the deadline.
        // Otherwise a false from Wait means the read was cancelled.
        woke = r.index() == 1 || std::get<0>(r);
      }
      if (!woke) co_return net::PacketResult{0, {}, Error::New("operation cancelled")};
    }
  }

  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    const AddrPort& ap = addr.AddrPortValue();
    if (!ap.IsValid()) co_return IoResult{0, net::ErrUnresolvedDestination};
    if (p.size() > 65535) co_return IoResult{0, Error::New("datagram too large")};
    // Held until the function returns, which is fine only because nothing below suspends.
    lwip::CoreLock core;
    if (!pcb_) co_return IoResult{0, ErrClosed};
    pbuf* b = pbuf_alloc(PBUF_TRANSPORT, u16_t(p.size()), PBUF_RAM);
    if (!b) co_return IoResult{0, Error::New("wireguard stack: out of memory")};
    pbuf_take(b, p.data(), u16_t(p.size()));
    const ip_addr_t dst = ToLwip(ap.Addr());
    const err_t e = udp_sendto(pcb_, b, &dst, ap.Port());
    // udp_sendto does not take over the pbuf, so it is freed here whether the send worked or not.
    pbuf_free(b);
    if (e != ERR_OK) co_return IoResult{0, Error::New("wireguard stack: send: " + std::string(lwip_strerr(e)))};
    co_return IoResult{p.size(), {}};
  }

  Error Close() override {
    {
      // Declared before the lock and so destroyed after it, when mu_ is free again.
      detail::Wakeups wake;
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      readers_.TakeAll(wake);
    }
    // Taken only after mu_ is released: OnRecv runs under the core lock and then takes mu_, so
    // nesting them the other way round could deadlock.
    lwip::CoreLock core;
    if (pcb_) {
      udp_recv(pcb_, nullptr, nullptr);
      udp_remove(pcb_);
      pcb_ = nullptr;
    }
    return {};
  }
  Error SetReadDeadline(net::Deadline t) override {
    detail::Wakeups wake;
    std::lock_guard lk(mu_);
    read_deadline_ = t;
    // Wakes all the readers, as each one is waiting on the old deadline.
    readers_.TakeAll(wake);
    return {};
  }
  Error SetWriteDeadline(net::Deadline) override { return {}; }  // writes never wait
  net::Addr LocalAddr() const override { return local_; }
  Executor GetExecutor() const override { return ex_; }

 private:
  static void OnRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* self = static_cast<UdpSocket*>(arg);
    // lwIP hands over ownership of p, so each path has to free it.
    if (!self || !p) {
      if (p) pbuf_free(p);
      return;
    }
    // tot_len spans the whole pbuf chain, which the copy flattens into one vector before mu_ is
    // taken.
    std::vector<uint8_t> d(p->tot_len);
    pbuf_copy_partial(p, d.data(), p->tot_len, 0);
    pbuf_free(p);
    detail::Wakeups wake;
    std::lock_guard lk(self->mu_);
    if (self->closed_ || self->queue_.size() >= kUdpQueue) return;
    self->queue_.emplace_back(std::move(d), AddrPort(FromLwip(addr), port));
    self->readers_.TakeOne(wake);
  }

  udp_pcb* pcb_;  // under the core lock
  const Executor ex_;
  const net::Addr local_;
  std::mutex mu_;
  bool closed_ = false;
  std::deque<std::pair<std::vector<uint8_t>, AddrPort>> queue_;
  net::Deadline read_deadline_{};
  detail::WaiterList readers_;
};

// A TCP dial in progress; its fields change under the core lock.
struct Dial {
  // Shared between DialTcp and the two callbacks, which reach it through the pcb's raw argument
  // pointer.
  Executor ex;
  net::Addr local, remote;
  // Set by whichever callback ends the dial; still false after the wait means cancelled.
  bool done = false;
  err_t err = ERR_OK;
  std::shared_ptr<lwip::PcbConn> conn;
  Event finished;
};

class Stack final : public StackDevice {
 public:
  Stack(std::vector<IPPrefix> prefixes, size_t mtu) : mtu_(mtu) {
    // Keeps the first address of each family; further ones are ignored, as are the prefix lengths.
    for (const auto& p : prefixes) {
      const IPAddr a = p.Addr().Unmap();
      if (a.Is4() && !v4_.IsValid()) v4_ = a;
      if (!a.Is4() && !v6_.IsValid()) v6_ = a;
    }
  }
  ~Stack() override { RemoveNetif(); }

  Error Start() override {
    std::lock_guard lk(start_mu_);
    // A second call does nothing and returns the first outcome, error included.
    if (started_) return start_err_;
    started_ = true;
    lwip::Init();
    lwip::CoreLock core;
    ip4_addr_t addr{}, mask{}, gw{};
    if (v4_.IsValid()) {
      const ip_addr_t a = ToLwip(v4_);
      addr = *ip_2_ip4(&a);
      // A /32 mask: no other address counts as on-link.
      mask.addr = lwip_htonl(0xffffffffu);
    }
    // this becomes netif_.state, from which the static callbacks find the Stack, and ip_input
    // becomes the netif_.input that WritePacket calls.
    if (!netif_add(&netif_, &addr, &mask, &gw, this, &Stack::NetifInit, ip_input)) {
      start_err_ = Error::New("wireguard stack: add interface");
      return start_err_;
    }
    added_ = true;
    if (v6_.IsValid()) {
      ip_addr_t a = ToLwip(v6_);
      s8_t index = 0;
      if (netif_add_ip6_address(&netif_, ip_2_ip6(&a), &index) != ERR_OK) {
        start_err_ = Error::New("wireguard stack: add IPv6 address");
        return start_err_;
      }
      // A new address starts out tentative; marking it preferred makes it usable at once, without
      // duplicate address detection.
      netif_ip6_addr_set_state(&netif_, index, IP6_ADDR_PREFERRED);
    }
    netif_set_link_up(&netif_);
    netif_set_up(&netif_);
    return {};
  }

  Task<Result<pool::Buffer>> ReadPacket() override {
    pool::Buffer b = co_await outgoing_.Pop();
    if (b.IsNull()) co_return Error::New("wireguard stack: closed");
    co_return b;
  }

  Error WritePacket(std::span<const uint8_t> packet) override {
    if (packet.empty() || packet.size() > 65535) return {};
    lwip::CoreLock core;
    if (!added_) return Error::New("wireguard stack: not started");
    pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(packet.size()), PBUF_RAM);
    if (!p) return {};  // out of memory: as a lost packet
    pbuf_take(p, packet.data(), u16_t(packet.size()));
    // On ERR_OK the stack owns p; on an error it is still ours to free.
    if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
    return {};
  }

  size_t MTU() const override { return mtu_; }

  void Close() override {
    outgoing_.Close();
    RemoveNetif();
  }

  Task<Result<net::ConnPtr>> DialTcp(AddrPort dst) override {
    const IPAddr to = dst.Addr().Unmap();
    const IPAddr& own = to.Is4() ? v4_ : v6_;
    if (!own.IsValid()) co_return Error::New("wireguard stack: no local address for " + to.String());
    auto dial = std::make_shared<Dial>();
    dial->ex = co_await asio::this_coro::executor;
    dial->remote = net::Addr::Tcp(AddrPort(to, dst.Port()));
    tcp_pcb* pcb = nullptr;
    {
      // The scope ends before the wait below, since the callbacks that finish the dial need the
      // core lock.
      lwip::CoreLock core;
      if (!added_) co_return Error::New("wireguard stack: not started");
      const ip_addr_t local = ToLwip(own);
      const ip_addr_t remote = ToLwip(to);
      pcb = tcp_new_ip_type(IP_GET_TYPE(&local));
      if (!pcb) co_return Error::New("wireguard stack: out of memory");
      // No default interface is set, so the binding is what routes this connection into the
      // tunnel.
      tcp_bind_netif(pcb, &netif_);
      // Port 0 lets lwIP choose a free one, read back from the pcb just below.
      if (err_t e = tcp_bind(pcb, &local, 0); e != ERR_OK) {
        tcp_abort(pcb);
        co_return Error::New("wireguard stack: bind: " + std::string(lwip_strerr(e)));
      }
      dial->local = net::Addr::Tcp(AddrPort(own, pcb->local_port));
      tcp_arg(pcb, dial.get());
      tcp_err(pcb, &Stack::OnDialErr);
      if (err_t e = tcp_connect(pcb, &remote, dst.Port(), &Stack::OnConnected); e != ERR_OK) {
        // tcp_abort calls the error callback; a null argument makes OnDialErr return without
        // touching the dial.
        tcp_arg(pcb, nullptr);
        tcp_abort(pcb);
        co_return Error::New("wireguard stack: connect: " + std::string(lwip_strerr(e)));
      }
    }
    const bool finished = co_await dial->finished.Wait();
    lwip::CoreLock core;
    // Decided by done under the core lock, not by the result of the wait, so a callback that ran
    // just before the lock was taken still counts. While done is false the pcb is alive, and it
    // must forget the dial before this coroutine releases it.
    if (!dial->done) {  // cancelled while connecting
      tcp_arg(pcb, nullptr);
      tcp_err(pcb, nullptr);
      tcp_abort(pcb);
      co_return Error::New("operation cancelled");
    }
    if (!dial->conn) {
      // A reset from the peer is reported as refused, any other failure as a timeout.
      co_return Error::FromCode(std::make_error_code(dial->err == ERR_RST ? std::errc::connection_refused
                                                                          : std::errc::timed_out));
    }
    (void)finished;
    co_return net::ConnPtr(dial->conn);
  }

  Result<net::PacketConnPtr> ListenUdp(const IPAddr& family_of) override {
    // Only the family of the argument matters; the socket binds to our own address of that family.
    const IPAddr& own = family_of.Unmap().Is4() ? v4_ : v6_;
    if (!own.IsValid()) return Error::New("wireguard stack: no local address for " + family_of.String());
    lwip::CoreLock core;
    if (!added_) return Error::New("wireguard stack: not started");
    const ip_addr_t local = ToLwip(own);
    udp_pcb* pcb = udp_new_ip_type(IP_GET_TYPE(&local));
    if (!pcb) return Error::New("wireguard stack: out of memory");
    udp_bind_netif(pcb, &netif_);
    if (err_t e = udp_bind(pcb, &local, 0); e != ERR_OK) {
      udp_remove(pcb);
      return Error::New("wireguard stack: bind: " + std::string(lwip_strerr(e)));
    }
    auto s = std::make_shared<UdpSocket>(pcb, NewConnectionExecutor(), net::Addr::Udp(AddrPort(own, pcb->local_port)));
    // Still under the core lock, so no datagram can arrive between the bind and the registration.
    s->Attach();
    return net::PacketConnPtr(s);
  }

 private:
  static err_t NetifInit(netif* n) {
    auto* self = static_cast<Stack*>(n->state);
    n->name[0] = 'w';
    n->name[1] = 'g';
    n->mtu = u16_t(std::min<size_t>(self->mtu_, 65535));
    n->flags = 0;
    n->output = &Stack::Output4;
    n->output_ip6 = &Stack::Output6;
    return ERR_OK;
  }

  static err_t Output4(netif* n, pbuf* p, const ip4_addr_t*) { return static_cast<Stack*>(n->state)->Output(p); }
  static err_t Output6(netif* n, pbuf* p, const ip6_addr_t*) { return static_cast<Stack*>(n->state)->Output(p); }

  // Under the core lock: an IP packet for the tunnel.
  err_t Output(pbuf* p) {
    // An oversized packet is dropped but reported as sent, so to the stack it looks like loss on
    // the network.
    if (p->tot_len == 0 || (p->tot_len > pool::kPacketBufferSize - pool::kPacketHeadroom)) return ERR_OK;
    pool::Buffer b = pool::Buffer::NewPacket();
    // Copies because p remains lwIP's, which may need it for a retransmission.
    pbuf_copy_partial(p, b.FreeBytes().data(), p->tot_len, 0);
    b.Extend(p->tot_len);
    const uint8_t version = b.Bytes()[0] >> 4;
    // The fixed IPv6 header is 40 bytes: byte 6 names the next header, 58 being ICMPv6, and byte
    // 40 is then the ICMPv6 type.
    if (version == 6 && b.Len() >= 40 && (b.Bytes()[6] == 58)) {
      // lwIP's own ICMPv6 chatter (router and neighbour solicitations, MLD)
      // has no place in a point-to-point tunnel.
      const uint8_t type = b.Len() > 40 ? b.Bytes()[40] : 0;
      if (type == 133 || type == 135 || type == 143) return ERR_OK;
    }
    outgoing_.Push(std::move(b));
    return ERR_OK;
  }

  static err_t OnConnected(void* arg, tcp_pcb* pcb, err_t err) {
    auto* dial = static_cast<Dial*>(arg);
    if (!dial) return ERR_OK;
    // The dial is settled here, so a later error on the pcb must not reach OnDialErr.
    tcp_err(pcb, nullptr);
    dial->done = true;
    dial->err = err;
    if (err == ERR_OK) dial->conn = lwip::NewPcbConn(pcb, dial->ex, dial->local, dial->remote);
    dial->finished.Set();
    return ERR_OK;
  }

  // lwIP has freed the pcb.
  static void OnDialErr(void* arg, err_t err) {
    auto* dial = static_cast<Dial*>(arg);
    if (!dial) return;
    // With done set, DialTcp leaves the freed pcb alone.
    dial->done = true;
    dial->err = err;
    dial->finished.Set();
  }

  void RemoveNetif() {
    // A stack never started has no netif, and lwIP may not run yet.
    std::lock_guard lk(start_mu_);
    if (!started_) return;
    lwip::CoreLock core;
    if (!added_) return;
    netif_remove(&netif_);  // also aborts the pcbs on our addresses
    added_ = false;
  }

  const size_t mtu_;
  IPAddr v4_, v6_;
  std::mutex start_mu_;
  bool started_ = false;
  Error start_err_;
  netif netif_{};
  bool added_ = false;  // under the core lock
  PacketQueue outgoing_;
};

}  // namespace

Result<std::shared_ptr<StackDevice>> NewStackDevice(const std::vector<IPPrefix>& prefixes, size_t mtu) {
  if (prefixes.empty()) return Error::New("missing local address");
  // lwIP holds the MTU in 16 bits, hence the upper bound.
  if (mtu == 0 || mtu > 65535) return Error::New("invalid MTU " + std::to_string(mtu));
  return std::shared_ptr<StackDevice>(std::make_shared<Stack>(prefixes, mtu));
}

}  // namespace core::transport::wireguard
