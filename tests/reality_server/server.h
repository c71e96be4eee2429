// A REALITY server for tests, listening on 127.0.0.1.
//
// For each connection it reads the ClientHello record, derives the auth key
// from its X25519 private key and the client's x25519 share, opens the
// session ID and checks the client version, the time window and the short ID.
// An authenticated client gets an Ed25519 certificate whose signature bytes
// are HMAC-SHA-512(auth key, public key), then everything it sends is echoed.
// Any other client is forwarded: the bytes already read and all that follow
// are relayed raw to 127.0.0.1:fallback_port (a real web server), so the
// client ends up talking TLS with that server.
//
// With a `terminate` certificate set, authenticated clients get that chain
// instead (an ordinary, CA-signed certificate) and their decrypted bytes are
// relayed to 127.0.0.1:plain_port: a web server speaking cleartext HTTP/2.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/testing/threaded_server.h"

namespace core::test::reality {

using Key32 = std::array<uint8_t, 32>;

class Tls13Server;

struct ServerOptions {
  Key32 private_key{};                         // X25519
  std::vector<std::array<uint8_t, 8>> short_ids = {{}};
  int64_t max_time_diff = 60;                  // seconds, either way
  uint16_t fallback_port = 0;                  // 0: close unauthenticated clients
  // Ordinary certificate (PEM chain, leaf first, and its Ed25519 key) for
  // the terminate mode; plain_port receives the decrypted bytes.
  std::string terminate_chain_pem, terminate_key_pem;
  uint16_t plain_port = 0;
  // When set, an authenticated client's session (after the handshake with
  // the REALITY certificate) is handed to this function instead of the echo;
  // fd is the client's socket, shut down by the server's destructor.
  std::function<void(Tls13Server& tls, int fd)> serve;
};

// What the server read from a ClientHello's session ID.
struct Token {
  std::array<uint8_t, 3> version{};
  uint64_t unix_time = 0;
  std::array<uint8_t, 8> short_id{};
  Key32 auth_key{};
};

// Opens the session ID of a raw ClientHello handshake message (header
// included) with the server's X25519 private key; nullopt when anything
// fails (no x25519 share, wrong key, tag mismatch).
std::optional<Token> OpenClientHello(std::span<const uint8_t> client_hello, const Key32& private_key);

// A fresh X25519 key pair: private, public.
std::pair<Key32, Key32> NewX25519KeyPair();

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // stops accepting, shuts every connection down, joins threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return server_ ? server_->Port() : 0; }
  int Authenticated() const { return authenticated_.load(); }
  int Forwarded() const { return forwarded_.load(); }

 private:
  struct Impl;
  void Serve(int fd);

  ServerOptions options_;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> authenticated_{0}, forwarded_{0};
  std::unique_ptr<ThreadedServer> server_;  // last: stopped before the rest goes
};

}  // namespace core::test::reality
