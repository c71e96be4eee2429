// The server half of the ShadowsocksR protocols, for tests: it checks the
// client's authentication header and packets the way a server does and
// packs the replies. Written from the wire layouts on its own, so a client
// and this server agree only when both follow them.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/transport/shadowsocks/shadowstream/shadowstream.h"
#include "core/transport/ssr/tools/tools.h"

namespace core::test::ssr {

struct ProtocolServerConfig {
  std::string protocol;      // "origin", "auth_sha1_v4", ...
  std::vector<uint8_t> key;  // the cipher key (Kdf of the password without a cipher)
  std::string param;         // the client's protocol-param: the user the server knows
  int overhead = 0;          // obfs and protocol overhead the client was built with
};

// What the client's authentication header said.
struct ProtocolHeaderSeen {
  bool done = false;
  std::array<uint8_t, 4> clientID{};
  uint32_t connectionID = 0;
  uint32_t userID = 0;
  uint32_t unixTime = 0;
};

class ProtocolServer {
 public:
  // client_iv: the client's write IV, as the cipher below received it.
  ProtocolServer(ProtocolServerConfig cfg, std::vector<uint8_t> client_iv);

  // Bytes from the client; the client's payload is appended to out. Fails
  // on anything a server refuses.
  Error FromClient(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  // The bytes that carry payload to the client.
  std::vector<uint8_t> ToClient(std::span<const uint8_t> payload);

  // Datagrams: the client's payload, or the error a server sees.
  Result<std::vector<uint8_t>> DatagramFromClient(std::span<const uint8_t> d) const;
  std::vector<uint8_t> DatagramToClient(std::span<const uint8_t> payload) const;

  const ProtocolHeaderSeen& Seen() const { return seen_; }
  const std::vector<uint8_t>& UserKey() const { return user_key_; }
  // Data packets taken from the client so far.
  uint32_t PacketsFromClient() const { return recv_id_ - 1; }
  // auth_chain: the hash that masks the next packet to the client.
  const std::array<uint8_t, 16>& ServerHash() const { return server_hash_; }
  // auth_chain: lead the first packet to the client with the 2 bytes it
  // drops (a server always does; off to show what a client does without).
  bool prefix_first = true;

 private:
  Error Header(std::vector<uint8_t>& out, size_t& used);
  Error Packet(std::vector<uint8_t>& out, size_t& used);
  size_t ChainPadding(size_t n, const std::array<uint8_t, 16>& hash, transport::ssr::tools::XorShift128Plus& gen) const;

  ProtocolServerConfig cfg_;
  std::vector<uint8_t> iv_;
  std::vector<uint8_t> user_key_;
  std::optional<uint32_t> user_id_;  // from the parameter
  std::vector<uint8_t> in_;
  ProtocolHeaderSeen seen_;
  uint32_t recv_id_ = 1, send_id_ = 1;
  // auth_chain
  std::array<uint8_t, 16> client_hash_{}, server_hash_{};
  std::optional<transport::shadowsocks::shadowstream::RC4> dec_, enc_;
  std::vector<size_t> sizes1_, sizes2_;
  bool sent_first_ = false;
};

// A connection whose reads give the client's payload and whose writes go
// back packed. c carries the client's bytes after obfs and cipher.
net::ConnPtr ServeProtocol(net::ConnPtr c, ProtocolServerConfig cfg, std::vector<uint8_t> client_iv,
                           std::shared_ptr<ProtocolServer>* server = nullptr);

// A whole ShadowsocksR server for adapter tests: obfs, cipher and protocol
// as a client names them.
struct SSRServerConfig {
  std::string cipher = "dummy";  // "dummy" (or "none") or a stream cipher
  std::string password = "ssr password";
  std::string obfs = "plain";      // plain, http_simple, http_post, random_head, tls1.2_ticket_*
  std::string protocol = "origin";
  std::string protocol_param;
  bool echo = true;  // false: read to the end and drop (counted in received)
};

// What the servers saw: each stream's and datagram's target address.
struct SSRServerSeen {
  std::mutex mu;
  std::vector<std::string> targets;
  std::vector<std::string> errors;
  std::atomic<uint64_t> received{0};  // payload bytes dropped without echo
};

// Serves one stream: the layers, the target address (recorded), then an
// echo of everything after it (or a sink).
Task<void> ServeSSRStream(net::ConnPtr raw, SSRServerConfig cfg, std::shared_ptr<SSRServerSeen> seen);

// A ShadowsocksR UDP server on 127.0.0.1 with a thread of its own. Each
// datagram's payload comes back from the address it was sent to, led by
// "re:", as the reply mode says.
class SSRUdpServer {
 public:
  enum class Reply {
    kEcho,         // the target's address, "re:" and the payload
    kSpoofFirst,   // first the same from another socket, payload "spoof:"
    kDomain,       // a reply whose address is a name
    kShortAddr,    // a reply shorter than its address type needs
  };
  SSRUdpServer(SSRServerConfig cfg, Reply reply, std::shared_ptr<SSRServerSeen> seen);
  ~SSRUdpServer();
  SSRUdpServer(const SSRUdpServer&) = delete;
  SSRUdpServer& operator=(const SSRUdpServer&) = delete;
  uint16_t Port() const { return port_; }

 private:
  void Serve();
  SSRServerConfig cfg_;
  Reply reply_;
  std::shared_ptr<SSRServerSeen> seen_;
  int fd_ = -1, other_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace core::test::ssr
