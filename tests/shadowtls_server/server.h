// The server side of ShadowTLS versions 1 to 3, for tests: an AcceptServer
// on 127.0.0.1 that relays each client's TLS handshake to a real TLS server
// (handshake_port) and hands an authenticated client's data to data_port.
//
// Version 1: the handshake is relayed record by record until both Finished
// messages have passed (the records after each side's ChangeCipherSpec);
// then the client's bytes go raw to the data port.
// Version 2: the handshake server's records are relayed through
// HMAC-SHA1(password) until its handshake flight is over (TLS 1.2: the
// record after its ChangeCipherSpec; TLS 1.3: once the client's Finished
// has passed); later ones (tickets, an HTTP/2 preface) are dropped. The
// client's first application-data record whose first 8 bytes equal the tag
// at one of the relayed record boundaries switches the connection to data;
// data records both ways.
// Version 3: the ClientHello's session ID must carry the password's tag
// (else the client is relayed as an ordinary TLS client, raw, to the end);
// the handshake server must answer TLS 1.3. Its application-data records
// reach the client masked with SHA-256(password || server random) and
// tagged with HMAC(password, server random) (4 bytes); the client's first
// record tagged with HMAC(password, server random, "C") switches to data,
// data records back are tagged with the "S" form.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/testing/loopback.h"

namespace core::test::shadowtls {

struct Options {
  int version = 3;
  std::string password;
  uint16_t handshake_port = 0;
  uint16_t data_port = 0;
};

struct Stats {
  std::atomic<int> connections{0};
  std::atomic<int> verified_hellos{0};  // version 3 session IDs that carried the tag
  std::atomic<int> switched{0};         // connections handed to the data port
  std::mutex mu;
  std::vector<std::vector<uint8_t>> hellos;  // each ClientHello handshake message
};

class Server {
 public:
  // stats must outlive the server.
  Server(Options options, Stats& stats);
  uint16_t Port() const { return accept_.Port(); }

 private:
  AcceptServer accept_;
};

}  // namespace core::test::shadowtls
