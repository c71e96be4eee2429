/*
 * Answers Snell requests over one encrypted stream per client and relays them to loopback targets.
 * Serve reads a request header, records it in the stats and either hands the stream to ServeUDP
 * for good or connects to a TCP target. For TCP, Upload and Download run together, and both must
 * end before the next header is read, since they share the stream. Empty chunks mark the end of a
 * request, so a pooled connection can carry another one. Stats are shared by all connections: the
 * counters are atomic and the vectors are guarded by mu.
 */
#include "tests/snell_server/server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "core/common/net/full_reader.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/net/udp_conn.h"
#include "core/transport/snell/snell.h"

namespace core::test::snell {

namespace {

using namespace asio::experimental::awaitable_operators;
namespace ts = transport::snell;
namespace shadowaead = transport::shadowsocks::shadowaead;
using AEADConn = std::shared_ptr<shadowaead::Conn>;

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A loopback address for host, or unset.
IPAddr LoopbackFor(const std::string& host) {
  // "localhost" is mapped by hand because no name lookup is done; other names fail to parse as an
  // address and end up unset.
  if (host == "localhost") return IPAddr::V4(127, 0, 0, 1);
  Result<IPAddr> ip = IPAddr::Parse(host);
  if (ip.ok() && ip->IsLoopback()) return *ip;
  return IPAddr();
}

// Small writes leave at once, as a server's should: without it a reply byte
// behind an unacknowledged chunk waits for the client's delayed ACK.
void NoDelay(const net::Conn& c) {
  const int fd = c.NativeHandle();
  const int one = 1;
  if (fd >= 0) (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

Task<Error> WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  IoResult r = co_await c.Write(b);
  co_return r.err;
}

Task<Error> ReplyError(net::Conn& c, uint8_t code, const std::string& message) {
  // The message length is a single byte, so a message must not exceed 255 bytes. Code 7 with "abc"
  // is sent as ResponseError, 7, 3, 'a', 'b', 'c'.
  std::vector<uint8_t> b = {ts::ResponseError, code, static_cast<uint8_t>(message.size())};
  b.insert(b.end(), message.begin(), message.end());
  co_return co_await WriteAll(c, b);
}

// Client to target. True when the request ended with an empty chunk (the
// connection goes on), false at the end of the stream or an error.
Task<bool> Upload(AEADConn aead, net::ConnPtr target, Stats* stats) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    IoResult r = co_await aead->Read(buf);
    // The empty chunk is reported as an error value, so it has to be tested before the general
    // error check, which would end the whole connection.
    if (r.err.Is(shadowaead::ErrZeroChunk)) {
      stats->end_markers++;
      (void)target->CloseWrite();  // the target sees the end of the request
      co_return true;
    }
    if (r.err) {
      (void)target->CloseWrite();
      co_return false;
    }
    Error e = co_await WriteAll(*target, std::span(buf).first(r.n));
    if (e) co_return false;
  }
}

// Target to client; a pooled request's answer ends with an empty chunk.
Task<void> Download(AEADConn aead, net::ConnPtr target, bool pooled) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    IoResult r = co_await target->Read(buf);
    if (r.err) break;
    Error e = co_await WriteAll(*aead, std::span(buf).first(r.n));
    if (e) co_return;
  }
  // A pooled stream must stay open for the next request, so an empty chunk marks the end of the
  // answer; otherwise closing the write side does.
  if (pooled) {
    IoResult w = co_await aead->Write({});
    (void)w;  // a client gone: the upload side sees it
  } else {
    (void)aead->CloseWrite();
  }
}

// Datagrams to loopback UDP targets and back, until the client's stream ends.
Task<void> ServeUDP(AEADConn aead, Stats* stats) {
  const std::vector<uint8_t> accepted = {ts::ResponseTunnel};
  // The client gets its acceptance before any datagram, so the reply byte cannot be mistaken for
  // part of an answer frame.
  Error e = co_await WriteAll(*aead, accepted);
  if (e) co_return;
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port. This one socket serves all targets of the stream,
  // which is why each answer has to name its source.
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto udp = net::UdpConn::New(std::move(s));
  // Both lambdas take what they need as parameters, not captures: parameters are kept in the
  // coroutine's own frame and do not depend on the lambda object.
  auto down = [](AEADConn aead, net::PacketConnPtr udp, Stats* stats) -> Task<void> {
    std::vector<uint8_t> buf(65536), out;
    for (;;) {
      net::PacketResult r = co_await udp->ReadFrom(buf);
      if (r.err) co_return;
      const AddrPort& from = r.addr.AddrPortValue();
      out.clear();
      const IPAddr ip = from.Addr().Unmap();
      if (ip.Is4()) {
        out.push_back(4);
        const auto a = ip.As4();
        out.insert(out.end(), a.begin(), a.end());
      } else {
        out.push_back(6);
        const auto& a = ip.Bytes();
        out.insert(out.end(), a.begin(), a.end());
      }
      out.push_back(static_cast<uint8_t>(from.Port() >> 8));
      out.push_back(static_cast<uint8_t>(from.Port()));
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      Error e = co_await WriteAll(*aead, out);
      if (e) co_return;
      stats->datagrams_down++;
    }
  };
  auto up = [](AEADConn aead, net::PacketConnPtr udp, Stats* stats) -> Task<void> {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      IoResult r = co_await aead->Read(buf);  // one chunk: one datagram
      if (r.err) break;
      const std::span<const uint8_t> p = std::span(buf).first(r.n);
      // Byte 0 is the command and byte 1 the host length. A length of 0 means an address follows,
      // with its family, 4 or 6, in byte 2.
      if (p.size() < 2 || p[0] != ts::CommandUDPForward) break;
      IPAddr ip;
      size_t at = 0;
      // Nine bytes are three of prefix, four of address and two of port; the IPv6 form needs 3 +
      // 16 + 2 = 21. These minimums keep the port read below inside the chunk.
      if (p[1] == 0 && p.size() >= 3 && p[2] == 4 && p.size() >= 9) {
        std::array<uint8_t, 4> a{};
        std::memcpy(a.data(), p.data() + 3, 4);
        ip = IPAddr::From4(a);
        at = 7;
      } else if (p[1] == 0 && p.size() >= 3 && p[2] == 6 && p.size() >= 21) {
        std::array<uint8_t, 16> a{};
        std::memcpy(a.data(), p.data() + 3, 16);
        ip = IPAddr::From16(a);
        at = 19;
      } else if (p[1] != 0 && p.size() >= 4 + size_t{p[1]}) {
        ip = LoopbackFor(std::string(reinterpret_cast<const char*>(p.data() + 2), p[1]));
        // For "localhost", length 9, the port stands at 11 and 12 and the payload starts at 13.
        at = 2 + p[1];
      } else {
        break;
      }
      const uint16_t port = static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
      const std::span<const uint8_t> payload = p.subspan(at + 2);
      {
        // Recorded before the target is checked, so datagrams that are then dropped show up in the
        // stats as well.
        std::lock_guard<std::mutex> lock(stats->mu);
        stats->datagram_sizes.push_back(payload.size());
      }
      stats->datagrams_up++;
      // Only this datagram is dropped; the stream goes on, unlike a malformed chunk, which ends
      // it.
      if (!ip.IsValid() || !ip.IsLoopback()) continue;  // loopback only
      IoResult w = co_await udp->WriteTo(payload, net::Addr::Udp(AddrPort(ip.Unmap(), port)));
      (void)w;  // a datagram lost, as on any UDP path
    }
    (void)udp->Close();  // ends the answers
  };
  // up closes the UDP socket when the client's stream ends, which is what releases down from its
  // pending read.
  co_await (up(aead, udp, stats) && down(aead, udp, stats));
}

Task<void> Serve(net::ConnPtr conn, const Options* options, Stats* stats) {
  stats->connections++;
  NoDelay(*conn);
  // The encrypted connection is made once, outside the loop, because every request on it continues
  // the same stream.
  auto aead = std::make_shared<shadowaead::Conn>(conn, ts::CipherFor(AsBytes(options->psk), options->version));
  for (int request = 0;; ++request) {
    // The header is a version byte that must be 1, the command and the length of a client ID. The
    // ID is read to keep the stream in step and is otherwise ignored.
    std::array<uint8_t, 3> head{};
    Error e = co_await net::ReadFull(*aead, head);
    if (e || head[0] != 1) break;  // between requests: the client is done
    std::vector<uint8_t> id(head[2]);
    if (!id.empty()) {
      e = co_await net::ReadFull(*aead, id);
      if (e) break;
    }
    const uint8_t command = head[1];
    stats->requests++;
    if (request > 0) stats->reused++;
    {
      std::lock_guard<std::mutex> lock(stats->mu);
      stats->commands.push_back(command);
    }
    if (command == ts::CommandUDP) {
      co_await ServeUDP(aead, stats);
      break;
    }
    if (command != ts::CommandConnect && command != ts::CommandConnectV2) break;
    std::array<uint8_t, 1> hl{};
    e = co_await net::ReadFull(*aead, hl);
    if (e) break;
    // Sized from the length byte, so at most 255 characters; a length of 0 gives an empty host.
    std::string host(hl[0], '\0');
    const std::span<uint8_t> host_bytes(reinterpret_cast<uint8_t*>(host.data()), host.size());
    e = co_await net::ReadFull(*aead, host_bytes);
    if (e) break;
    std::array<uint8_t, 2> pb{};
    e = co_await net::ReadFull(*aead, pb);
    if (e) break;
    const uint16_t port = static_cast<uint16_t>(pb[0] << 8 | pb[1]);
    {
      std::lock_guard<std::mutex> lock(stats->mu);
      // Noted before the special hosts are handled, so refused and unsupported hosts are recorded
      // too.
      stats->hosts.push_back(host);
    }
    if (host == options->refused_host) {
      e = co_await ReplyError(*aead, options->refused_code, options->refused_message);
      break;
    }
    if (host == options->unsupported_host) {
      const std::vector<uint8_t> odd = {9};
      e = co_await WriteAll(*aead, odd);
      break;
    }
    const IPAddr ip = LoopbackFor(host);
    if (!ip.IsValid()) {
      const std::string why = "only loopback targets";
      e = co_await ReplyError(*aead, 1, why);
      break;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    const asio::ip::tcp::endpoint ep(asio::ip::make_address(ip.String()), port);
    // as_tuple returns the failure as a value instead of throwing, so it can be answered with an
    // error reply.
    auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      const std::string why = "connect failed";
      e = co_await ReplyError(*aead, 3, why);
      break;
    }
    net::ConnPtr target = net::TcpConn::New(std::move(s));
    NoDelay(*target);
    // Acceptance is sent only after the connect succeeded; until then an error reply is still
    // possible.
    const std::vector<uint8_t> accepted = {ts::ResponseTunnel};
    e = co_await WriteAll(*aead, accepted);
    if (e) break;
    const bool pooled = command == ts::CommandConnectV2;
    // The value is Upload's, as Download yields none: true means the client ended its request with
    // an empty chunk. Another header is read only if the request was pooled as well.
    const bool more = co_await (Upload(aead, target, stats) && Download(aead, target, pooled));
    (void)target->Close();  // this request is over
    if (!pooled || !more) break;
  }
  (void)conn->Close();  // the client's connection ends here
}

}  // namespace

Server::Server(Options options, Stats& stats)
    : accept_([options = std::make_shared<Options>(std::move(options)), stats = &stats](net::ConnPtr c) -> Task<void> {
        return Serve(std::move(c), options.get(), stats);
      }) {}

}  // namespace core::test::snell
