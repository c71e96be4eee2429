// A Shadowsocks 2022 server half for the tests (no packaged peer speaks
// these methods), written on the shared framing: a stream side that echoes
// and a datagram side that echoes or forwards to the datagram's destination.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/shadowsocks/shadowaead_2022/shadowaead_2022.h"

namespace core::test::ss2022 {

namespace s22 = transport::shadowsocks::shadowaead_2022;
namespace socks5 = transport::socks5;
namespace shadowaead = transport::shadowsocks::shadowaead;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The server's stream side: reads the request (the destination must be
// want_dest) and echoes every byte, the first ones in the response header.
inline Task<void> ServeStream(net::ConnPtr conn, s22::CipherPtr cipher, std::string want_dest) {
  s22::StreamDecoder in(cipher, {});
  std::array<uint8_t, 32> salt{};
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 7 + 1);
  const auto s = std::span(salt).first(cipher->SaltSize());
  std::optional<shadowaead::Writer> w;
  std::vector<uint8_t> first;
  for (;;) {
    IoResult r = co_await conn->Read(in.Space());
    s22::StreamDecoder::Out o = in.Commit(r.n);
    if (o.err) break;
    std::span<const uint8_t> data = o.plain;
    if (o.head) {
      Result<s22::RequestHead> h = s22::ParseRequestHead(o.plain);
      if (!h.ok() || h->destination.String() != want_dest) break;
      data = h->payload;
    }
    if (!data.empty()) {
      if (!w) {
        s22::AEADPtr aead = cipher->SessionAEAD(s);
        first.resize(s22::ResponseHeaderSize(s.size(), data.size()));
        s22::SealResponseHeader(*aead, s, cipher->UnixNow(), in.PeerSalt().first(cipher->SaltSize()), data,
                                first.data());
        w.emplace(*conn, std::move(aead));
        w->SkipNonces(2);
        if ((co_await conn->Write(first)).err) break;
      } else if ((co_await w->Write(data)).err) {
        break;
      }
    }
    if (r.err) break;
  }
  (void)conn->Close();
}

// The server's datagram side on a thread of its own: answers each datagram
// with its address and "re:" + payload, or with forward set, sends the
// payload to its destination (an IPv4 literal) and answers with the reply;
// every answer goes out twice (the second must be refused as a replay).
class PacketServer {
 public:
  // port 0: any free one.
  explicit PacketServer(s22::CipherPtr cipher, bool forward = false, uint16_t port = 0)
      : codec_(std::move(cipher)), forward_(forward) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 50'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Run(); });
  }
  ~PacketServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }
  int Refused() const { return refused_; }

 private:
  void Run() {
    std::vector<uint8_t> buf(65536), out(65536 + 2048);
    for (int i = 0; i < 400 && !stop_; ++i) {  // bounded: 400 x 50 ms
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      Result<s22::PacketCodec::Opened> o = codec_.Open(std::span(buf).first(static_cast<size_t>(n)));
      if (!o.ok() || o->header.type != s22::HeaderTypeClient || !codec_.GetCipher().TimestampOK(o->header.timestamp)) {
        ++refused_;
        continue;
      }
      const std::span<const uint8_t> body(buf.data() + o->body_offset, o->body_size);
      const socks5::Addr addr = socks5::SplitAddr(body);
      std::string answer = Str(addr.Bytes()) + "re:" + Str(body.subspan(addr.Size()));
      if (forward_) {
        std::optional<std::string> reply = Forward(addr, body.subspan(addr.Size()));
        if (!reply) continue;
        answer = Str(addr.Bytes()) + *reply;
      }
      s22::PacketHeader h;
      h.session_id = 0x5e55;
      h.packet_id = packet_id_++;
      h.type = s22::HeaderTypeServer;
      h.timestamp = codec_.GetCipher().UnixNow();
      h.client_session_id = o->header.session_id;
      Result<std::span<uint8_t>> sealed = codec_.Seal(h, AsBytes(answer), out);
      for (int k = 0; k < 2; ++k) sendto(fd_, sealed->data(), sealed->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  // One exchange with the destination on a socket of its own, 2 s at most.
  static std::optional<std::string> Forward(const socks5::Addr& to, std::span<const uint8_t> payload) {
    const std::optional<AddrPort> ap = to.UDPAddr();
    if (!ap || !ap->Addr().Is4()) return std::nullopt;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    const auto b = ap->Addr().As4();
    std::memcpy(&a.sin_addr, b.data(), 4);
    a.sin_port = htons(ap->Port());
    std::vector<uint8_t> buf(65536);
    std::optional<std::string> out;
    if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) >= 0) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n > 0) out = std::string(buf.begin(), buf.begin() + n);
    }
    close(fd);
    return out;
  }

  s22::PacketCodec codec_;
  const bool forward_;
  int fd_ = -1;
  uint16_t port_ = 0;
  uint64_t packet_id_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::thread thread_;
};

}  // namespace core::test::ss2022
