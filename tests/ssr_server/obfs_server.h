// Server halves of the ShadowsocksR obfuscation layers, for tests. Each
// Accept reads what a client sends first, checks it as a server does, answers
// and returns the connection that carries the client's payload: reads give
// what the client wrote, writes go back disguised.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/transport/ssr/tools/tools.h"

namespace core::test::ssr {

// A random source for byte-exact tests: IntN hands out the queued values in
// order (0 once they run out; a value out of range fails the test) and Read
// counts up from `first`, so every drawn byte is known.
class FixedRandom final : public transport::ssr::tools::RandomSource {
 public:
  explicit FixedRandom(std::vector<uint64_t> ints = {}, uint8_t first = 0) : ints_(std::move(ints)), next_(first) {}
  void Read(std::span<uint8_t> out) override;
  uint64_t IntN(uint64_t n) override;
  // The IntN bounds asked for, in order.
  const std::vector<uint64_t>& Asked() const { return asked_; }

 private:
  std::vector<uint64_t> ints_;
  size_t at_ = 0;
  uint8_t next_;
  std::vector<uint64_t> asked_;
};

// What the client's HTTP request looked like.
struct HTTPRequestSeen {
  std::string method;                 // "GET" or "POST"
  std::vector<uint8_t> url_bytes;     // the escaped bytes of the path, decoded
  std::vector<std::string> headers;   // the header lines after the request line
};

// Fails unless the request line is "<method> /<%xx...> HTTP/1.1" with every
// byte escaped in lower-case hex. The first write back carries the response
// header.
Task<Result<net::ConnPtr>> AcceptHTTP(net::ConnPtr c, HTTPRequestSeen* seen);

// Reads the random head (its CRC-32 is 0xffffffff, 8 to 103 bytes) and
// answers with random bytes; then the stream is plain both ways.
Task<Result<net::ConnPtr>> AcceptRandomHead(net::ConnPtr c, size_t* head_len);

struct TLSHelloSeen {
  std::vector<uint8_t> session_id;
  std::string server_name;
  size_t ticket_len = 0;
};

// Checks the ClientHello (record layout, client random tag under key and the
// session id), answers with ServerHello, change_cipher_spec and Finished,
// checks the client's finish; then application-data records both ways.
Task<Result<net::ConnPtr>> AcceptTLSTicket(net::ConnPtr c, std::vector<uint8_t> key, TLSHelloSeen* seen);

}  // namespace core::test::ssr
