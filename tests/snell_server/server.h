// The server side of Snell, for tests: an AcceptServer on 127.0.0.1 that
// reads the client's AEAD stream (the version's cipher, Argon2id keys from
// the pre-shared key), answers each request's header with a reply and
// relays it to a 127.0.0.1 (or ::1) TCP port; a version 2 request (command
// 5) ends with an empty chunk each way and the connection takes the next
// request. A UDP request (command 6) relays datagrams to loopback UDP ports
// and frames the answers with their source.
//
// Special hosts: `refused_host` gets the error reply (code and message),
// `unsupported_host` a reply byte of 9. Any host that is not a loopback
// address or "localhost" gets the error reply with code 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/testing/loopback.h"

namespace core::test::snell {

struct Options {
  std::string psk;
  int version = 1;
  std::string refused_host = "refused.test";
  uint8_t refused_code = 7;
  std::string refused_message = "abc";
  std::string unsupported_host = "odd.test";
};

// What the server saw, for the tests' checks.
struct Stats {
  std::atomic<int> connections{0};  // client connections accepted
  std::atomic<int> requests{0};     // headers read (TCP and UDP)
  std::atomic<int> reused{0};       // requests after the first on a connection
  std::atomic<int> end_markers{0};  // empty chunks that ended a request
  std::atomic<int> datagrams_up{0};
  std::atomic<int> datagrams_down{0};
  std::mutex mu;
  std::vector<std::string> hosts;       // every TCP request's host text
  std::vector<uint8_t> commands;        // every request's command
  std::vector<size_t> datagram_sizes;   // every client datagram's payload size
};

class Server {
 public:
  // stats must outlive the server.
  Server(Options options, Stats& stats);
  uint16_t Port() const { return accept_.Port(); }

 private:
  AcceptServer accept_;
};

}  // namespace core::test::snell
