/*
 * Plays the server end of VLESS with Vision framing. ServeVision collects the request through an
 * OuterConn, opens a TCP target or a socket pair whose far end a RelayDatagrams thread serves, and
 * then moves bytes both ways in one poll loop. Each direction starts in padded frames inside the
 * outer TLS session; a frame with command 1 ends the framing but stays in TLS, while command 2
 * continues on the raw socket. One Filter, fed by both directions, watches the inner handshake and
 * decides which command the downlink ends with. The outer session is borrowed throughout, and
 * results are counted in the caller's Stats.
 */
#include "tests/vision_server/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "tests/reality_server/tls13_server.h"

namespace core::test::vision {
namespace {

// Bounds a silent wait: in ServeVision a timeout fails the session, in RelayDatagrams it ends the
// relay.
constexpr int kPollMs = 20000;
constexpr size_t kChunk = 8192;  // downlink bytes per frame
const std::string_view kFlow = "xtls-rprx-vision";

// Finds pat anywhere in p; at receives the first match's offset, or -1 when there is none, which
// Filter::Run later clamps to 0.
bool Has(std::span<const uint8_t> p, std::initializer_list<uint8_t> pat, ptrdiff_t* at = nullptr) {
  auto it = std::search(p.begin(), p.end(), pat.begin(), pat.end());
  if (at) *at = it == p.end() ? -1 : it - p.begin();
  return it != p.end();
}

bool Starts(std::span<const uint8_t> p, std::initializer_list<uint8_t> pat) {
  return p.size() >= pat.size() && std::equal(pat.begin(), pat.end(), p.begin());
}

// The TLS filter over the first packets of both directions.
struct Filter {
  // Budget shared by both directions, one per packet looked at. Setting it to 0 stops the filter
  // early, and write_down also reads 0 as the signal to stop framing.
  int packets = 6;
  bool is_tls = false, enable_xtls = false;
  uint16_t cipher = 0;
  int remaining_server_hello = 0;

  void Run(std::span<const uint8_t> p) {
    if (packets <= 0) return;
    packets--;
    const ptrdiff_t n = static_cast<ptrdiff_t>(p.size());
    ptrdiff_t i;
    if (Has(p, {0x16, 0x03, 0x03}, &i)) {
      if (i + 5 < n && Starts(p, {0x16, 0x03, 0x03})) {
        is_tls = true;
        if (p[5] == 2) {
          // Type 2 is a ServerHello. The count is the record's length field plus its 5-byte
          // header: a length of 122 gives 127 bytes still to scan, possibly over several packets.
          remaining_server_hello = (p[i + 3] << 8 | p[i + 4]) + 5;
          if (n - i >= 79 && remaining_server_hello >= 79) {
            // The session id length sits at 43: record header 5, handshake header 4, version 2,
            // random 32. The cipher follows the id, so a 32-byte id puts it at offsets 76 and 77.
            const ptrdiff_t k = p[i + 43];
            if (i + 45 + k < n) cipher = static_cast<uint16_t>(p[i + 44 + k] << 8 | p[i + 45 + k]);
          }
        }
      }
    } else if (Has(p, {0x16, 0x03}, &i) && i + 5 < n && p[i + 5] == 1) {
      // Type 1 is a ClientHello, whose record version may be other than 0x0303, hence the shorter
      // pattern. Seeing it on the uplink is enough to mark the connection as TLS for the downlink
      // too.
      is_tls = true;
    }
    if (remaining_server_hello > 0) {
      // A continuation packet usually has no record header, so i is -1 and the scan starts at its
      // first byte.
      const ptrdiff_t s = std::max<ptrdiff_t>(i, 0);
      const ptrdiff_t end = std::min<ptrdiff_t>(n, s + remaining_server_hello);
      remaining_server_hello -= static_cast<int>(end - s);
      // This is the supported_versions extension (0x002B), 2 bytes long, selecting 0x0304, TLS
      // 1.3. Raw mode also needs a cipher in 0x1301 to 0x1304; a cipher that was not read stays 0
      // and leaves enable_xtls false.
      if (Has(p.subspan(s, end - s), {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04})) {
        enable_xtls = cipher >= 0x1301 && cipher <= 0x1304;
        packets = 0;
      } else if (remaining_server_hello == 0) {
        // The whole ServerHello passed without selecting TLS 1.3, so enable_xtls stays false and
        // the downlink will end its framing with command 1.
        packets = 0;
      }
    }
  }
};

// Long padding hides the sizes of handshake packets by bringing content plus padding to 900 to
// 1399 bytes: for len 100 the result is 800 to 1299. Content of 900 bytes or more gets none, which
// also keeps 900 - len from wrapping.
size_t Padding(size_t len, bool long_padding, std::mt19937& rng) {
  if (len >= 900) return 0;
  if (long_padding) return rng() % 500 + 900 - len;
  return rng() % 256;
}

// Layout: the optional 16-byte UUID, command, content length, padding length (both 16-bit
// big-endian), content, padding. Content must stay below 65536 bytes; write_down gets at most
// kChunk while framing, so 8192 is sent as 0x20 0x00.
std::vector<uint8_t> MakeFrame(const UUID16* uuid, uint8_t cmd, std::span<const uint8_t> content, size_t pad) {
  std::vector<uint8_t> f;
  if (uuid) f.insert(f.end(), uuid->begin(), uuid->end());
  f.push_back(cmd);
  f.push_back(static_cast<uint8_t>(content.size() >> 8));
  f.push_back(static_cast<uint8_t>(content.size()));
  f.push_back(static_cast<uint8_t>(pad >> 8));
  f.push_back(static_cast<uint8_t>(pad));
  f.insert(f.end(), content.begin(), content.end());
  f.resize(f.size() + pad, 0xEE);
  return f;
}

// A true Error means failure, so callers test the plain result for the failing path and negate it
// for success.
Error SendAll(int fd, std::span<const uint8_t> d) { return reality::WriteAll(fd, d); }

// Takes ip and port in host byte order. Returns a connected socket the caller must close, or -1
// with nothing left open.
int ConnectTo(uint32_t ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// What a request asks for.
struct Request {
  uint8_t cmd = 0;  // 1 TCP, 2 UDP (packet-addr), 3 Mux (XUDP)
  uint32_t ip = 0;
  uint16_t port = 0;
};

// The length of the VLESS request at the start of in: 0 while incomplete.
// Fills the request; false for a request this server does not serve.
bool ParseRequest(const std::vector<uint8_t>& in, const UUID16& uuid, uint16_t mux_port, size_t* len, Request* req) {
  *len = 0;
  // Version 1, UUID 16 and the addons length 1 make 18 bytes. Returning true with a length of 0
  // asks the caller for more input; the next call parses again from the start, so partly filled
  // fields in req do no harm.
  if (in.size() < 18) return true;
  if (in[0] != 0 || !std::equal(uuid.begin(), uuid.end(), in.begin() + 1)) return false;
  const size_t n = in[17];
  size_t o = 18 + n;
  if (in.size() < o + 1) return true;
  // Tag 0x0A and length 0x10 (16) precede the 16-character flow name, so the addons must be
  // exactly 18 bytes and the command lands at offset 36.
  const std::string flow_field = std::string("\x0A\x10", 2) + std::string(kFlow);
  if (n != flow_field.size() || !std::equal(flow_field.begin(), flow_field.end(), in.begin() + 18)) return false;
  req->cmd = in[o];
  if (req->cmd == 3) {  // XUDP: each datagram names its destination
    *len = o + 1;
    return true;
  }
  if (in.size() < o + 4) return true;
  if (req->cmd != 1 && req->cmd != 2) return false;
  req->port = static_cast<uint16_t>(in[o + 1] << 8 | in[o + 2]);
  const uint8_t atyp = in[o + 3];
  o += 4;
  if (atyp == 1) {
    if (in.size() < o + 4) return true;
    req->ip = uint32_t{in[o]} << 24 | uint32_t{in[o + 1]} << 16 | uint32_t{in[o + 2]} << 8 | in[o + 3];
    *len = o + 4;
    return req->cmd == 1;
  }
  if (atyp == 2) {
    // The first test guards the read of the name's length byte in the second. For "localhost" the
    // length byte is at offset 40 and the request is 40 + 1 + 9 = 50 bytes long.
    if (in.size() < o + 1 || in.size() < o + 1 + in[o]) return true;
    const std::string host(in.begin() + static_cast<ptrdiff_t>(o) + 1,
                           in.begin() + static_cast<ptrdiff_t>(o) + 1 + in[o]);
    *len = o + 1 + in[o];
    if (req->cmd == 2) return host == "sp.packet-addr.v2fly.arpa" && req->port == 443;
    if (mux_port != 0 && host == "sp.mux.sing-box.arpa" && req->port == 444) {
      req->ip = INADDR_LOOPBACK;
      req->port = mux_port;
      return true;
    }
    if (host != "localhost") return false;
    req->ip = INADDR_LOOPBACK;
    return true;
  }
  return false;
}

// Moves datagrams between the framed side of a socket pair (XUDP frames, or
// length-prefixed packet-addr records) and a UDP socket that talks to
// 127.0.0.1 destinations. Ends at the end of the framed side.
void RelayDatagrams(int framed, bool xudp, Stats& stats) {
  const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<uint8_t> in;
  std::vector<uint8_t> buf(65536);
  bool first = true;
  for (;;) {
    pollfd p[2] = {{framed, POLLIN, 0}, {u, POLLIN, 0}};
    if (poll(p, 2, kPollMs) <= 0) break;
    if (p[0].revents) {
      // The framed side is a byte stream, so one read may hold part of a frame or several; in
      // keeps the remainder until a frame is complete.
      const ssize_t n = recv(framed, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      in.insert(in.end(), buf.begin(), buf.begin() + n);
      bool bad = false;
      for (;;) {
        // One datagram: destination (IPv4, port) and payload.
        size_t used = 0, off = 0, plen = 0;
        uint32_t ip = 0;
        uint16_t port = 0;
        if (xudp) {
          if (in.size() < 2) break;
          // An XUDP frame is a 2-byte metadata length, the metadata, a 2-byte payload length and
          // the payload. The first frame has 20 metadata bytes, so a 5-byte payload starts at
          // offset 24 and the frame uses 29.
          const size_t meta = size_t{in[0]} << 8 | in[1];
          if (in.size() < 2 + meta + 2) break;
          plen = size_t{in[2 + meta]} << 8 | in[3 + meta];
          if (in.size() < 4 + meta + plen) break;
          const uint8_t* m = in.data() + 2;
          const uint8_t status = m[2];
          // new + data + UDP + port + IPv4 (+ the 8-byte global id on the first)
          if (meta != (first ? 20u : 12u) || status != (first ? 1 : 2) || m[3] != 1 || m[4] != 2 || m[7] != 1) {
            bad = true;
            break;
          }
          if (first) {
            std::lock_guard lock(stats.mu);
            stats.global_id.assign(m + 12, m + 20);
          }
          first = false;
          port = static_cast<uint16_t>(m[5] << 8 | m[6]);
          ip = uint32_t{m[8]} << 24 | uint32_t{m[9]} << 16 | uint32_t{m[10]} << 8 | m[11];
          off = 4 + meta;
          used = off + plen;
        } else {
          if (in.size() < 2) break;
          // The record length covers type 1, IPv4 address 4, port 2 and the payload. A length of
          // 12 therefore means 5 payload bytes at offset 9 and 14 bytes used.
          const size_t rlen = size_t{in[0]} << 8 | in[1];
          if (in.size() < 2 + rlen) break;
          if (rlen < 7 || in[2] != 1) {
            bad = true;
            break;
          }
          ip = uint32_t{in[3]} << 24 | uint32_t{in[4]} << 16 | uint32_t{in[5]} << 8 | in[6];
          port = static_cast<uint16_t>(in[7] << 8 | in[8]);
          off = 9;
          plen = rlen - 7;
          used = 2 + rlen;
        }
        if (ip != INADDR_LOOPBACK) {
          bad = true;
          break;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(ip);
        sendto(u, in.data() + off, plen, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        stats.datagrams_up++;
        in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(used));
      }
      if (bad) {
        stats.failed++;
        // Leaves the outer loop, so the socket is still closed and the framed side half-closed
        // below.
        break;
      }
    }
    if (p[1].revents) {
      sockaddr_in from{};
      socklen_t fl = sizeof(from);
      const ssize_t n = recvfrom(u, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // Only a negative result ends the relay: 0 is a valid empty datagram and is framed like the
      // others.
      if (n < 0) break;
      const uint32_t ip = ntohl(from.sin_addr.s_addr);
      const uint16_t port = ntohs(from.sin_port);
      std::vector<uint8_t> f;
      auto u16 = [&f](size_t v) {
        f.push_back(static_cast<uint8_t>(v >> 8));
        f.push_back(static_cast<uint8_t>(v));
      };
      const uint8_t ipb[4] = {static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16),
                              static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip)};
      if (xudp) {
        // The metadata is session id 2, status 1, option 1, network 1, port 2, address type 1 and
        // address 4, 12 bytes together. Replies carry no global id.
        u16(12);
        u16(0);
        f.insert(f.end(), {2, 1, 2});  // keep, data, UDP
        u16(port);
        f.push_back(1);
        f.insert(f.end(), ipb, ipb + 4);
        u16(static_cast<size_t>(n));
      } else {
        u16(7 + static_cast<size_t>(n));
        f.push_back(1);
        f.insert(f.end(), ipb, ipb + 4);
        u16(port);
      }
      f.insert(f.end(), buf.begin(), buf.begin() + n);
      if (SendAll(framed, f)) break;
      stats.datagrams_down++;
    }
  }
  close(u);
  // Lets the session loop read an end of stream on its half of the pair; the thread that called
  // this closes the descriptor.
  shutdown(framed, SHUT_WR);
}

// Borrows both the SSL object and the descriptor; Server::Serve frees the SSL after the session.
class OpenSSLOuter final : public OuterConn {
 public:
  OpenSSLOuter(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  Result<std::vector<uint8_t>> Read() override {
    // Larger than the 16384 plaintext bytes a TLS record can hold, so one SSL_read takes a whole
    // record and leaves no rest inside OpenSSL.
    std::vector<uint8_t> b(17 * 1024);
    const int n = SSL_read(ssl_, b.data(), static_cast<int>(b.size()));
    if (n > 0) {
      b.resize(static_cast<size_t>(n));
      return b;
    }
    const int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) return std::vector<uint8_t>{};
    return Error::New("vision test server: SSL_read failed");
  }
  Error Write(std::span<const uint8_t> d) override {
    if (SSL_write(ssl_, d.data(), static_cast<int>(d.size())) != static_cast<int>(d.size()))
      return Error::New("vision test server: SSL_write failed");
    return {};
  }
  // A single SSL_shutdown sends close_notify without waiting for the peer's, and only the write
  // side is shut, so the uplink can go on.
  void CloseWrite() override {
    (void)SSL_shutdown(ssl_);
    shutdown(fd_, SHUT_WR);
  }
  int Fd() const override { return fd_; }

 private:
  SSL* ssl_;
  int fd_;
};

class RealityOuterConn final : public OuterConn {
 public:
  RealityOuterConn(reality::Tls13Server& tls, int fd) : tls_(tls), fd_(fd) {}
  Result<std::vector<uint8_t>> Read() override { return tls_.Read(); }
  Error Write(std::span<const uint8_t> d) override { return tls_.Write(d); }
  void CloseWrite() override { shutdown(fd_, SHUT_WR); }  // the client reads the end at a record boundary
  int Fd() const override { return fd_; }

 private:
  reality::Tls13Server& tls_;
  int fd_;
};

}  // namespace

std::unique_ptr<OuterConn> RealityOuter(reality::Tls13Server& tls, int fd) {
  return std::make_unique<RealityOuterConn>(tls, fd);
}

reality::ServerOptions RealityVisionOptions(const reality::Key32& private_key, const UUID16& uuid, Stats& stats) {
  reality::ServerOptions opts;
  opts.private_key = private_key;
  // The hook keeps its own copy of uuid but refers to the caller's stats.
  opts.serve = [&stats, uuid](reality::Tls13Server& t, int fd) {
    std::unique_ptr<OuterConn> o = RealityOuter(t, fd);
    ServeVision(*o, uuid, stats);
  };
  return opts;
}

void ServeVision(OuterConn& outer, const UUID16& uuid, Stats& stats) {
  const int fd = outer.Fd();
  std::mt19937 rng(std::random_device{}());
  std::vector<uint8_t> in;
  size_t req_len = 0;
  Request req;
  for (;;) {
    if (!ParseRequest(in, uuid, stats.mux_port.load(), &req_len, &req)) {
      stats.failed++;
      return;
    }
    if (req_len) break;
    Result<std::vector<uint8_t>> r = outer.Read();
    if (!r.ok() || r->empty()) {
      stats.failed++;
      return;
    }
    in.insert(in.end(), r->begin(), r->end());
  }
  // Whatever followed the request is already the start of the client's first frame and must stay
  // in the buffer.
  in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(req_len));
  int target = -1;
  std::thread datagrams;
  if (req.cmd == 1) {
    {
      std::lock_guard lk(stats.mu);
      stats.destinations.push_back(std::to_string(req.ip >> 24) + "." + std::to_string(req.ip >> 16 & 0xFF) + "." +
                                   std::to_string(req.ip >> 8 & 0xFF) + "." + std::to_string(req.ip & 0xFF) + ":" +
                                   std::to_string(req.port));
    }
    target = ConnectTo(req.ip, req.port);
  } else {
    int sp[2];
    // The pair gives UDP requests a stream descriptor like a TCP target, so the loop below serves
    // both alike. The thread owns sp[1] and this function sp[0].
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) == 0) {
      target = sp[0];
      datagrams = std::thread([fd = sp[1], xudp = req.cmd == 3, &stats] {
        RelayDatagrams(fd, xudp, stats);
        close(fd);
      });
    }
  }
  if (target < 0) {
    stats.failed++;
    return;
  }
  stats.sessions++;
  // Version 0 and an addons length of 0. This goes out ahead of the first frame and is not framed
  // itself.
  const uint8_t response[2] = {0, 0};
  bool ok = !outer.Write(response);

  Filter f;
  // Uplink: the client's frames.
  bool up_uuid = true, up_framed = true, up_raw = false, up_open = true;
  uint8_t up_cmd = 0;
  size_t up_content = 0, up_pad = 0;
  std::vector<uint8_t> frame_content;
  // Downlink: our frames.
  bool dn_first = true, dn_framed = true, dn_direct = false, dn_open = true;

  // Consumes what it can from in and leaves an incomplete header for the next read. It returns
  // false on a wrong UUID, a command above 2 or a failed send to the target.
  auto pump_up = [&]() -> bool {
    size_t o = 0;
    for (;;) {
      // A nonzero command takes effect once its frame's content and padding are used up. This
      // stands before the empty-buffer check so that the switch happens even when the frame ends
      // the buffer; otherwise the next read would hand raw bytes to the TLS layer.
      if (up_framed && up_content == 0 && up_pad == 0 && up_cmd != 0) {
        up_framed = false;
        if (up_cmd == 2) {
          up_raw = true;
          stats.uplink_direct++;
        } else {
          stats.uplink_plain++;
        }
      }
      if (o >= in.size()) break;
      const std::span<const uint8_t> avail = std::span(in).subspan(o);
      if (!up_framed) {
        if (SendAll(target, avail)) return false;
        o = in.size();
        break;
      }
      // Content is gathered until the frame is complete, so the filter counts and inspects whole
      // frames however the records split them.
      if (up_content > 0) {
        const size_t n = std::min(up_content, avail.size());
        frame_content.insert(frame_content.end(), avail.begin(), avail.begin() + static_cast<ptrdiff_t>(n));
        up_content -= n;
        o += n;
        if (up_content == 0) {
          f.Run(frame_content);
          if (SendAll(target, frame_content)) return false;
          frame_content.clear();
        }
        continue;
      }
      if (up_pad > 0) {
        const size_t n = std::min(up_pad, avail.size());
        up_pad -= n;
        o += n;
        continue;
      }
      // Only the first frame starts with the UUID: 16 + 5 = 21 bytes, later ones 5. With content
      // 100 and padding 800 the first frame takes 921 bytes.
      const size_t need = up_uuid ? 21 : 5;
      if (avail.size() < need) break;
      size_t h = 0;
      if (up_uuid) {
        if (!std::equal(uuid.begin(), uuid.end(), avail.begin())) return false;
        up_uuid = false;
        h = 16;
      }
      up_cmd = avail[h];
      up_content = size_t{avail[h + 1]} << 8 | avail[h + 2];
      up_pad = size_t{avail[h + 3]} << 8 | avail[h + 4];
      o += need;
      if (up_cmd > 2) return false;
    }
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(o));
    return true;
  };

  // The command-2 frame and the first raw bytes leave in one segment, so the
  // client's TLS layer reads raw bytes together with its last record.
  bool corked = false;
  auto uncork = [&] {
    if (!corked) return;
    int off = 0;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof(off));
    corked = false;
  };
  // Has three phases: frames, then either plain writes through TLS or raw writes to the socket.
  // The filter sees the data before the command is chosen, so a packet can decide its own frame.
  auto write_down = [&](std::span<const uint8_t> data) -> bool {
    if (dn_direct) {
      const bool sent = !SendAll(fd, data);
      uncork();
      return sent;
    }
    if (!dn_framed) return !outer.Write(data);
    f.Run(data);
    uint8_t cmd = 0;
    if (!dn_first) {
      // The first frame always carries command 0. If no TLS handshake has been seen by the second,
      // padding has no use and command 1 ends it.
      if (!f.is_tls) {
        cmd = 1;
        f.packets = 0;
      } else if ((data.size() > 6 && Starts(data, {0x17, 0x03, 0x03})) || f.packets <= 0) {
        // An application data record (0x17) means the inner handshake is over; a spent packet
        // budget also ends framing. Command 2 is used only if the filter saw TLS 1.3 with an
        // accepted cipher.
        cmd = f.enable_xtls ? 2 : 1;
      }
    }
    const bool first = dn_first;
    dn_first = false;
    if (cmd == 2) {
      int on = 1;
      corked = setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on)) == 0;
    }
    const std::vector<uint8_t> frame =
        MakeFrame(first ? &uuid : nullptr, cmd, data, Padding(data.size(), f.is_tls, rng));
    if (outer.Write(frame)) return false;
    if (cmd != 0) {
      // Changed only after the write, because the frame that announces the switch still travels
      // inside the outer TLS session.
      dn_framed = false;
      dn_direct = cmd == 2;
      (cmd == 2 ? stats.downlink_direct : stats.downlink_plain)++;
    }
    return true;
  };

  std::vector<uint8_t> buf(65536);
  while (ok && (up_open || dn_open)) {
    // Runs before the poll because frames that arrived together with the request are already
    // buffered and would raise no event.
    if (!pump_up()) {
      ok = false;
      break;
    }
    pollfd p[2] = {{fd, static_cast<short>(up_open ? POLLIN : 0), 0},
                   {target, static_cast<short>(dn_open ? POLLIN : 0), 0}};
    if (poll(p, 2, kPollMs) <= 0) {
      ok = false;
      break;
    }
    if (up_open && p[0].revents) {
      if (up_raw) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
          ok = false;
        } else if (n == 0) {
          up_open = false;
          shutdown(target, SHUT_WR);
        } else if (SendAll(target, std::span(buf).first(static_cast<size_t>(n)))) {
          ok = false;
        }
      } else {
        Result<std::vector<uint8_t>> r = outer.Read();
        if (!r.ok()) {
          ok = false;
        } else if (r->empty()) {
          if (!pump_up()) ok = false;
          up_open = false;
          shutdown(target, SHUT_WR);
        } else {
          in.insert(in.end(), r->begin(), r->end());
        }
      }
    }
    if (ok && dn_open && p[1].revents) {
      // Small reads while framing (each one frame), whole buffers after.
      const ssize_t n = recv(target, buf.data(), dn_framed ? kChunk : buf.size(), 0);
      if (n < 0) {
        ok = false;
      } else if (n == 0) {
        dn_open = false;
        // The target may end right after the command 2 frame, with no raw write to release the
        // cork.
        uncork();
        if (dn_direct) {
          shutdown(fd, SHUT_WR);
        } else {
          outer.CloseWrite();
        }
      } else if (!write_down(std::span(buf).first(static_cast<size_t>(n)))) {
        ok = false;
      }
    }
  }
  if (datagrams.joinable()) {
    // Shutting both ways ends the relay thread's wait with an end of stream, so the join does not
    // sit out the poll timeout.
    shutdown(target, SHUT_RDWR);
    datagrams.join();
  }
  close(target);
  (ok ? stats.completed : stats.failed)++;
}

Server::Server(const UUID16& uuid, const std::string& chain_pem, const std::string& key_pem, Stats& stats)
    : uuid_(uuid), stats_(stats) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_num_tickets(ctx, 0);
  BIO* cb = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, leaf);
  // The context holds its own reference to the leaf, so this one is released. The extra chain
  // certificates are handed over to the context instead and must not be freed here.
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(ctx, extra);
  // The loop above ends on a failed PEM read, which leaves an entry in this thread's error queue.
  ERR_clear_error();
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  BIO_free(kb);

  // Created last, since Serve builds each session from the finished ctx_.
  server_ = std::make_unique<ThreadedServer>([this](int fd) { Serve(fd); });
}

Server::~Server() {
  if (server_) server_->Stop();  // Serve uses ctx_
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void Server::Serve(int fd) {
  timeval tv{20, 0};  // bounds every blocking read of OpenSSL
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    OpenSSLOuter outer(ssl, fd);
    ServeVision(outer, uuid_, stats_);
  } else {
    stats_.failed++;
  }
  // Frees the session but leaves fd open, as SSL_set_fd does not hand over the descriptor.
  SSL_free(ssl);
}

}  // namespace core::test::vision
