// The inbound metadata builders: what every listener turns an accepted
// connection (a ConnContext) or a received datagram (a PacketAdapter) into
// before it hands it to the tunnel, and the TCP listen operation with the
// process-wide Fast Open switch.
//
// Builders never fail: a source or inbound address that does not read as an
// IP address and port only leaves those fields empty (as for the local
// address of an in-memory pipe).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/acceptor.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"
#include "core/common/net/addr.h"
#include "core/common/net/conn.h"
#include "core/common/pool/buffer.h"
#include "core/common/socks5_addr.h"
#include "core/common/task_group.h"
#include "core/constant/conn_context.h"
#include "core/constant/inbound.h"
#include "core/constant/metadata.h"

namespace core::adapter::inbound {

// A change a listener makes to every new Metadata it builds.
class Addition {
 public:
  explicit Addition(std::function<void(constant::Metadata&)> f) : f_(std::move(f)) {}
  void Apply(constant::Metadata& metadata) const { f_(metadata); }

 private:
  std::function<void(constant::Metadata&)> f_;
};

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string specialRules);
Addition WithSpecialProxy(std::string specialProxy);

using Additions = std::vector<Addition>;
// A listener's additions, shared by all of its connections.
using AdditionsPtr = std::shared_ptr<const Additions>;

// additions unchanged, or when it is empty the defaults of a built-in
// listener: WithInName(defaultName), then WithSpecialRules("").
AdditionsPtr AdditionsOrDefault(Additions additions, std::string defaultName);

// The HTTP proxy listener's plain requests: source from `source` (the proxy
// client's address), inbound address from conn's local address.
constant::ConnContextPtr NewHTTP(const transport::socks5::Addr& target, const net::Addr& source, net::ConnPtr conn,
                                 const Additions& additions = {});
// A CONNECT request: requestHost is the request URL's host part ("host",
// "host:port", "[v6]:port"); a missing port is 80, one that does not read as
// a number 0.
constant::ConnContextPtr NewHTTPS(std::string_view requestHost, net::ConnPtr conn, const Additions& additions = {});
constant::ConnContextPtr NewSocket(const transport::socks5::Addr& target, net::ConnPtr conn, constant::Type type,
                                   const Additions& additions = {});
constant::PacketAdapterPtr NewPacket(const transport::socks5::Addr& target, std::shared_ptr<constant::UDPPacket> packet,
                                     constant::Type type, const Additions& additions = {});
// The core's own connections (the inner listener): destination from "host:port"
// text (none when it does not split), no source, process "quorl.zint".
constant::ConnContextPtr NewInner(net::ConnPtr conn, std::string_view address);

// --- the steps, exposed for their tests ---

// A new Metadata with the destination of a SOCKS-form address.
constant::Metadata parseSocksAddr(const transport::socks5::Addr& target);
// A new Metadata with the destination of a request URL's host part.
constant::Metadata parseHTTPAddr(std::string_view requestHost);
// The IP and port of an address: "nil addr" for none; a custom address's
// underlying address first.
std::tuple<IPAddr, uint16_t, Error> parseAddr(const net::Addr& addr);

// --- TCP listening ---

// The process-wide Fast Open setting of inbound listeners; off at start.
void SetTfo(bool open);
bool Tfo();

// Opens a TCP listener on address ("host:port"; an empty host listens on
// every address of the network's family: "tcp4" IPv4 only, "tcp" and "tcp6"
// IPv6 with IPv4-mapped) with the process's listen settings and runs handler
// for each accepted connection.
Result<std::unique_ptr<net::Acceptor>> Listen(std::string_view network, std::string_view address,
                                              net::Acceptor::Handler handler, net::AcceptorOptions options = {});

// A UDP socket bound to addr (an IPv6 address takes IPv4 too), with a
// receive buffer for many clients, whose writes may come from any thread.
Result<net::PacketConnPtr> ListenUDP(const AddrPort& addr);
// The same on address ("host:port"; an empty host: every address; else an
// IP literal).
Result<net::PacketConnPtr> ListenUDP(std::string_view address);

// The sockets of a server on several addresses: Listen split at every comma,
// and per address in order the UDP socket (when udp is set) and then the
// bound TCP socket, with the process's listen settings in options (connections
// go to ProcessTasks()). Nothing accepts yet (net::Acceptor::Start each);
// the first failure closes what was opened and is returned.
struct MultiAddrSockets {
  std::vector<asio::ip::tcp::acceptor> tcp;
  std::vector<net::PacketConnPtr> udp;
  net::AcceptorOptions options;
};
Result<MultiAddrSockets> OpenMultiAddr(std::string_view listen, bool udp);

// A listener's address: the text as configured ("host:port"; what
// RawAddress reports and the registry compares) and, when the host is a
// name, the addresses it stood for when it was looked up. An empty host or
// an IP literal binds what the text says.
struct ListenAddress {
  ListenAddress(std::string text) : raw(std::move(text)) {}  // NOLINT: implicit on purpose
  ListenAddress(const char* text) : raw(text) {}              // NOLINT
  std::string raw;
  std::vector<IPAddr> ips;  // for a name: every address to bind
};

// Looks up the host of addr ("host:port") when it is a name, through the
// system resolver (the hosts file, then the system's name servers; no io
// thread waits), and keeps every address it returns. An empty host or an IP
// literal needs no lookup. Fails with "listen on ADDR: cannot resolve HOST:
// CAUSE" when the name has no address.
Task<Result<ListenAddress>> ResolveListenAddress(std::string addr);

// Binds every address of addr (see ListenAddress) before accepting on any:
// a listener on a name listens on all of its addresses or on none.
Result<std::vector<std::unique_ptr<net::Acceptor>>> ListenAll(const ListenAddress& addr,
                                                               net::Acceptor::Handler handler,
                                                               net::AcceptorOptions options = {});
// The binding half of ListenAll: every address bound and listening, none
// accepting yet, with options.fast_open as given (ListenAll sets it from
// Tfo()). Dropping the result closes the sockets.
Result<std::vector<asio::ip::tcp::acceptor>> BindAll(const ListenAddress& addr, net::AcceptorOptions& options);

// The accepting side of a proxy port (HTTP, SOCKS, mixed): the accept loop is
// the listener's own and ends with Close, while the connections it accepted
// are tasks of ProcessTasks() and go on after it, as a closed port leaves its
// open connections alone.
class TCPListener {
 public:
  // The first bound address (a name's first address).
  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  // Stops accepting; accepted connections are left to their tasks.
  Task<void> Close();

 protected:
  // Listens on every address of addr over "tcp" and runs handler per
  // connection.
  Error Start(ListenAddress addr, net::Acceptor::Handler handler);
  // Start in two steps, for a listener that has more to check once its
  // sockets are bound: Bind binds and listens on every address (with the
  // process's Fast Open setting when fastOpen is set), Serve accepts. A
  // listener dropped between the two closes its sockets unused.
  Error Bind(ListenAddress addr, bool fastOpen = true);
  void Serve(net::Acceptor::Handler handler);

 private:
  std::vector<asio::ip::tcp::acceptor> bound_;  // between Bind and Serve
  net::AcceptorOptions options_;
  std::vector<std::unique_ptr<net::Acceptor>> acceptors_;
  std::string addr_;
};

// --- UDP listening ---

// Binds a UDP socket on every address of addr (an empty host: one socket for
// both families; a name: each of its addresses, see ListenAddress) before
// any is used, so a listener on a name gets all of its addresses or none.
// Writes may come from any thread (replies come from the tunnel's tasks).
Result<std::vector<net::PacketConnPtr>> ListenPacketAll(const ListenAddress& addr);

// One datagram a listener read from its own socket: the payload is a view
// into the pooled buffer it arrived in, which Drop gives back (once); the
// sender is LocalAddr, the socket's own address InAddr. Replies are the
// listener's: Reply sends one datagram from the socket to the sender.
class SocketPacket : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  SocketPacket(net::PacketConnPtr pc, net::Addr rAddr, pool::Buffer buf, std::span<const uint8_t> payload)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), buf_(std::move(buf)), payload_(payload) {}

  std::span<const uint8_t> Data() const override { return payload_; }
  void Drop() override;
  net::Addr LocalAddr() const override { return rAddr_; }
  net::Addr InAddr() const override { return pc_->LocalAddr(); }

 protected:
  Task<IoResult> Reply(std::span<const uint8_t> b) { return pc_->WriteTo(b, rAddr_); }

 private:
  net::PacketConnPtr pc_;
  net::Addr rAddr_;
  pool::Buffer buf_;
  std::span<const uint8_t> payload_;
  std::atomic<bool> dropped_{false};
};

// The receiving side of a UDP listener (the SOCKS relay, a tunnel's UDP
// forwarder): one read loop per socket, each a task of the listener's own
// group, over pooled packet-size buffers. Read errors while open are passed
// over (a stray ICMP error and the like); Close ends the loops.
class PacketListener {
 public:
  // The first socket's bound address.
  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  // Closes the sockets and returns once their read loops have ended.
  Task<void> Close();

 protected:
  // Turns one datagram (r holds its buffer and sender; pc is the socket it
  // came on) into what goes on the UDP queue; null drops it.
  using Handler = std::function<constant::PacketAdapterPtr(const net::PacketConnPtr& pc, net::WaitReadResult& r)>;
  // Binds every address of addr (ListenPacketAll) and starts reading: each
  // datagram the handler accepts is offered to udpIn, which drops it when
  // the queue is full.
  Error Start(ListenAddress addr, constant::UDPQueue udpIn, Handler handler);
  // Start in two steps, as TCPListener's: Bind binds every address, Serve
  // starts reading. A listener dropped between the two closes its sockets
  // unread.
  Error Bind(ListenAddress addr);
  void Serve(constant::UDPQueue udpIn, Handler handler);

 private:
  Task<void> ReadLoop(net::PacketConnPtr pc, constant::UDPQueue udpIn, std::shared_ptr<const Handler> handler);

  std::vector<net::PacketConnPtr> packetConns_;
  std::string addr_;
  std::atomic<bool> closed_{false};
  TaskGroup tasks_{"udp listener"};
};

}  // namespace core::adapter::inbound
