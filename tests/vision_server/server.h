// The server side of VLESS with the Vision flow, for tests: reads the VLESS
// request over an outer TLS 1.3 session, connects to the named 127.0.0.1
// port (TCP; the stream multiplexer's reserved destination to `mux_port`), or relays the datagrams of a UDP request (packet-addr records
// or XUDP frames) to 127.0.0.1 destinations, answers, unpads the client's frames and pads its own, and moves each
// direction to the raw socket when the flow says so (command 2), exactly as
// the client side does. Blocking, one thread per session.
//
// Outer sessions: plain OpenSSL TLS 1.3 (Server), or the REALITY test
// server's (hand ServeVision to its `serve` hook).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/testing/threaded_server.h"
#include "tests/reality_server/server.h"

namespace core::test::vision {

using UUID16 = std::array<uint8_t, 16>;

// What the sessions did, for the tests' checks.
struct Stats {
  std::atomic<int> sessions{0};        // requests accepted
  std::atomic<int> uplink_direct{0};   // client frames ended with command 2
  std::atomic<int> uplink_plain{0};    // ... with command 1
  std::atomic<int> downlink_direct{0}; // our frames ended with command 2
  std::atomic<int> downlink_plain{0};  // ... with command 1
  std::atomic<int> completed{0};       // both directions ended cleanly
  std::atomic<int> failed{0};
  // UDP requests (packet-addr and XUDP): datagrams relayed each way, and the
  // global id of the first XUDP frame.
  std::atomic<int> datagrams_up{0};
  std::atomic<int> datagrams_down{0};
  std::mutex mu;
  std::vector<uint8_t> global_id;
  // When set: TCP requests for the stream multiplexer's reserved
  // destination go to this 127.0.0.1 port (a mux test server).
  std::atomic<uint16_t> mux_port{0};
  // "a.b.c.d:port" of every TCP request's target, in arrival order.
  std::vector<std::string> destinations;
};

// The TLS session below VLESS. Reads hand out whole records' plaintext and
// never read past a record, so after a switch the socket holds the rest.
class OuterConn {
 public:
  virtual ~OuterConn() = default;
  // Plaintext; empty at close_notify or end of stream.
  virtual Result<std::vector<uint8_t>> Read() = 0;
  virtual Error Write(std::span<const uint8_t> data) = 0;
  // Sends close_notify (when the session can) and half-closes the socket.
  virtual void CloseWrite() = 0;
  virtual int Fd() const = 0;
};

void ServeVision(OuterConn& outer, const UUID16& uuid, Stats& stats);

// An OuterConn over the REALITY test server's session.
std::unique_ptr<OuterConn> RealityOuter(reality::Tls13Server& tls, int fd);

// Options for the REALITY test server with private_key that hand every
// authenticated session to ServeVision; stats must outlive the server.
reality::ServerOptions RealityVisionOptions(const reality::Key32& private_key, const UUID16& uuid, Stats& stats);

// VLESS + Vision behind OpenSSL TLS 1.3 on 127.0.0.1, port 0.
class Server {
 public:
  // stats must outlive the server.
  Server(const UUID16& uuid, const std::string& chain_pem, const std::string& key_pem, Stats& stats);
  ~Server();  // stops accepting, shuts sessions down, joins
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return server_ ? server_->Port() : 0; }

 private:
  void Serve(int fd);

  UUID16 uuid_;
  void* ctx_ = nullptr;  // SSL_CTX
  Stats& stats_;
  std::unique_ptr<ThreadedServer> server_;
};

}  // namespace core::test::vision
