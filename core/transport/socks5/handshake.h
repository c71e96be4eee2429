// Sans-I/O SOCKS5 handshakes (RFC 1928, RFC 1929): state machines over the
// bytes received so far. Each step either asks for exactly the bytes the
// current message still lacks, or consumes the message and says what to send,
// whether the handshake failed and whether it is done. Asking for exact
// amounts keeps a driver from taking bytes past the handshake off the stream
// (the client's first payload may follow right behind the request).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/socks5_addr.h"
#include "core/component/auth/auth.h"

namespace core::transport::socks5 {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kAuthVersion = 1;
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUDPAssociate = 3;

extern const Error ErrAuth;                // "auth failed"
extern const Error ErrVersion;             // "SOCKS version error"
extern const Error ErrRejectedCredential;  // "rejected username/password"
extern const Error ErrNeedAuth;            // "SOCKS need auth"
extern const Error ErrCredentialTooLong;   // a user name or password over 255 bytes

// What one step of a handshake decided. `out` stays valid until the next call.
struct HandshakeStep {
  size_t need = 0;                // > 0: read exactly this many more bytes, then call again
  size_t consumed = 0;            // bytes of the input that the step took
  std::span<const uint8_t> out;   // bytes to send now
  Error err;                      // the handshake failed (send `out` first, best effort)
  bool done = false;              // the handshake succeeded (send `out` first)

  static HandshakeStep Need(size_t n) { return Make(n, 0, {}, {}, false); }
  // The message is handled; send `out` and go on with the next one.
  static HandshakeStep Next(size_t consumed, std::span<const uint8_t> out) {
    return Make(0, consumed, out, {}, false);
  }
  static HandshakeStep Fail(size_t consumed, Error err, std::span<const uint8_t> out = {}) {
    return Make(0, consumed, out, std::move(err), false);
  }
  static HandshakeStep Finish(size_t consumed, std::span<const uint8_t> out = {}) {
    return Make(0, consumed, out, {}, true);
  }

 private:
  static HandshakeStep Make(size_t need, size_t consumed, std::span<const uint8_t> out, Error err, bool done) {
    HandshakeStep s;
    s.need = need;
    s.consumed = consumed;
    s.out = out;
    s.err = std::move(err);
    s.done = done;
    return s;
  }
};

// A handshake state machine that a driver feeds (DriveHandshake in socks5.h).
class Handshaker {
 public:
  virtual ~Handshaker() = default;
  // `in` holds the bytes received and not yet consumed.
  virtual HandshakeStep Next(std::span<const uint8_t> in) = 0;
};

// The server side. With an authenticator the server always picks user and
// password, whatever the client offered; a failed login is answered 01 01 and
// fails with ErrAuth. CONNECT and UDP ASSOCIATE are answered 05 00 00 and
// `local` (the connection's local address; the UDP relay listens there too);
// any other command fails with ReplyError(7) without a reply, an empty `local`
// with ReplyError(8).
class ServerHandshaker final : public Handshaker {
 public:
  ServerHandshaker(auth::AuthenticatorPtr authenticator, Addr local)
      : authenticator_(std::move(authenticator)), local_(local) {}

  HandshakeStep Next(std::span<const uint8_t> in) override;

  uint8_t Command() const { return command_; }
  const Addr& Target() const { return target_; }

 private:
  enum class State { kGreeting, kLogin, kRequest, kDone };
  HandshakeStep Greeting(std::span<const uint8_t> in);
  HandshakeStep Login(std::span<const uint8_t> in);
  HandshakeStep Request(std::span<const uint8_t> in);
  HandshakeStep Answer(size_t consumed, std::span<const uint8_t> bytes, Error err);

  auth::AuthenticatorPtr authenticator_;
  Addr local_;
  State state_ = State::kGreeting;
  uint8_t command_ = 0;
  Addr target_;
  std::array<uint8_t, 3 + kMaxAddrLen> out_{};
};

struct Credentials {
  std::string User;
  std::string Pass;
};

// The client side: offers exactly one method, sends the command and target,
// and learns the address the server bound. A non-zero reply code fails with
// ReplyError(code).
class ClientHandshaker final : public Handshaker {
 public:
  ClientHandshaker(const Addr& target, uint8_t command, std::optional<Credentials> credentials)
      : target_(target), command_(command), credentials_(std::move(credentials)) {}

  // The greeting to send first; ErrCredentialTooLong fails before anything is sent.
  Result<std::span<const uint8_t>> Start();
  HandshakeStep Next(std::span<const uint8_t> in) override;

  const Addr& Bound() const { return bound_; }

 private:
  enum class State { kMethod, kLoginStatus, kReply, kDone };
  HandshakeStep Method(std::span<const uint8_t> in);
  HandshakeStep LoginStatus(std::span<const uint8_t> in);
  HandshakeStep Reply(std::span<const uint8_t> in);
  std::span<const uint8_t> RequestBytes();

  Addr target_;
  uint8_t command_;
  std::optional<Credentials> credentials_;
  State state_ = State::kMethod;
  Addr bound_;
  std::array<uint8_t, 3 + 255 + 255> out_{};  // the largest message: a login
};

// Runs hs over a byte sequence as a driver runs it over a stream, without
// I/O (tests and the fuzz target): `read` is how many input bytes it took,
// `sent` what it answered; input that runs out ends with ErrEOF.
struct ReplayResult {
  Error err;
  bool done = false;
  size_t read = 0;
  std::vector<uint8_t> sent;
};
ReplayResult Replay(Handshaker& hs, std::span<const uint8_t> input);

}  // namespace core::transport::socks5
