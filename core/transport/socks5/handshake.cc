/*
 * Decides the steps of the SOCKS5 handshake for server and client from the bytes held so far,
 * without doing any I/O. Next picks a parser by state; the parser asks for missing bytes until its
 * message is complete, then consumes it, moves the state on and returns the answer. A request for
 * more consumes nothing, so the parser starts again at the first byte of the message on the next
 * call. Answers are views into out_ and must be sent or copied before the next call. On the
 * client, the greeting from Start has to go out before Next is first called.
 */
#include "core/transport/socks5/handshake.h"

#include <cstring>

namespace core::transport::socks5 {

const Error ErrAuth = Error::New("auth failed");
const Error ErrVersion = Error::New("SOCKS version error");
const Error ErrRejectedCredential = Error::New("rejected username/password");
const Error ErrNeedAuth = Error::New("SOCKS need auth");
const Error ErrCredentialTooLong = Error::New("SOCKS user name or password longer than 255 bytes");

namespace {

constexpr uint8_t kMethodNoAuth = 0;
constexpr uint8_t kMethodUserPass = 2;

}  // namespace

// Copies the answer into out_ because some callers pass a local array that is gone when they
// return, while the driver reads the step's view later. With an error set, the step fails but
// still carries the answer.
HandshakeStep ServerHandshaker::Answer(size_t consumed, std::span<const uint8_t> bytes, Error err) {
  std::memcpy(out_.data(), bytes.data(), bytes.size());
  const auto out = std::span<const uint8_t>(out_).first(bytes.size());
  return err ? HandshakeStep::Fail(consumed, std::move(err), out) : HandshakeStep::Next(consumed, out);
}

HandshakeStep ServerHandshaker::Next(std::span<const uint8_t> in) {
  switch (state_) {
    case State::kGreeting: return Greeting(in);
    case State::kLogin: return Login(in);
    case State::kRequest: return Request(in);
    case State::kDone: break;
  }
  // Calling again after the request was handled consumes nothing and just reports success.
  return HandshakeStep::Finish(0);
}

HandshakeStep ServerHandshaker::Greeting(std::span<const uint8_t> in) {
  // Version (not checked) and method count; the methods offered are not looked at.
  if (in.size() < 2) return HandshakeStep::Need(2 - in.size());
  // For 05 02 00 02 the count is 2 and the total 4, so two more bytes are asked for after the
  // first two. A count of 0 makes the greeting complete at once.
  const size_t total = 2 + size_t{in[1]};
  if (in.size() < total) return HandshakeStep::Need(total - in.size());
  if (authenticator_) {
    state_ = State::kLogin;
    const uint8_t pick[] = {kVersion, kMethodUserPass};
    return Answer(total, pick, {});
  }
  state_ = State::kRequest;
  const uint8_t pick[] = {kVersion, kMethodNoAuth};
  return Answer(total, pick, {});
}

HandshakeStep ServerHandshaker::Login(std::span<const uint8_t> in) {
  // 01 | user length | user | password length | password. An empty user or
  // password is refused as soon as its length byte arrives.
  static constexpr uint8_t kAuthFailed[] = {kAuthVersion, 1};
  // The lengths become known in stages. For user and pass the steps ask for 2 bytes, then 5 (the
  // name and the password length), then 4, which gives the total of 11.
  if (in.size() < 2) return HandshakeStep::Need(2 - in.size());
  const size_t user_len = in[1];
  if (user_len == 0) return Answer(2, kAuthFailed, ErrAuth);
  // The 3 covers version, user length and password length, so in[2 + user_len] below is within the
  // input.
  if (in.size() < 3 + user_len) return HandshakeStep::Need(3 + user_len - in.size());
  const size_t pass_len = in[2 + user_len];
  if (pass_len == 0) return Answer(3 + user_len, kAuthFailed, ErrAuth);
  const size_t total = 3 + user_len + pass_len;
  if (in.size() < total) return HandshakeStep::Need(total - in.size());
  const std::string user(reinterpret_cast<const char*>(in.data() + 2), user_len);
  const std::string_view pass(reinterpret_cast<const char*>(in.data() + 3 + user_len), pass_len);
  if (!authenticator_->Verify(user, pass)) return Answer(total, kAuthFailed, ErrAuth);
  state_ = State::kRequest;
  static constexpr uint8_t kAuthOk[] = {kAuthVersion, 0};
  return Answer(total, kAuthOk, {});
}

HandshakeStep ServerHandshaker::Request(std::span<const uint8_t> in) {
  // Version and reserved byte are not checked.
  if (in.size() < 3) return HandshakeStep::Need(3 - in.size());
  // Stored before the address is parsed, so Command() can report it even when the address is
  // refused.
  command_ = in[1];
  AddrPrefix a = ParseAddrPrefix(in.subspan(3));
  if (a.err) return HandshakeStep::Fail(in.size(), a.err);
  if (a.need) return HandshakeStep::Need(a.need);
  target_ = a.addr;
  // The address size includes its type byte and port: an IPv4 target takes 7 bytes, so the request
  // is 10.
  const size_t total = 3 + a.addr.Size();
  // The state moves on before the command and local address are checked, so a refused request also
  // counts as consumed, with its target set.
  state_ = State::kDone;
  if (command_ != kCmdConnect && command_ != kCmdUDPAssociate) {
    return HandshakeStep::Fail(total, ReplyError(kErrCommandNotSupported));
  }
  if (local_.Empty()) return HandshakeStep::Fail(total, ReplyError(kErrAddressNotSupported));
  out_[0] = kVersion;
  out_[1] = 0;
  out_[2] = 0;
  std::memcpy(out_.data() + 3, local_.Bytes().data(), local_.Size());
  return HandshakeStep::Finish(total, std::span(out_).first(3 + local_.Size()));
}

Result<std::span<const uint8_t>> ClientHandshaker::Start() {
  // Each length travels in a single byte, and out_ is sized for two strings of 255. Checking here
  // lets Method cast the sizes and copy without further tests.
  if (credentials_ && (credentials_->User.size() > 255 || credentials_->Pass.size() > 255)) {
    return ErrCredentialTooLong;
  }
  out_[0] = kVersion;
  out_[1] = 1;
  out_[2] = credentials_ ? kMethodUserPass : kMethodNoAuth;
  return std::span<const uint8_t>(out_).first(3);
}

HandshakeStep ClientHandshaker::Next(std::span<const uint8_t> in) {
  switch (state_) {
    case State::kMethod: return Method(in);
    case State::kLoginStatus: return LoginStatus(in);
    case State::kReply: return Reply(in);
    case State::kDone: break;
  }
  return HandshakeStep::Finish(0);
}

// Builds the request in out_, overwriting the previous message. Both Method and LoginStatus end
// here, depending on whether a login was needed.
std::span<const uint8_t> ClientHandshaker::RequestBytes() {
  out_[0] = kVersion;
  out_[1] = command_;
  out_[2] = 0;
  std::memcpy(out_.data() + 3, target_.Bytes().data(), target_.Size());
  return std::span(out_).first(3 + target_.Size());
}

HandshakeStep ClientHandshaker::Method(std::span<const uint8_t> in) {
  if (in.size() < 2) return HandshakeStep::Need(2 - in.size());
  if (in[0] != kVersion) return HandshakeStep::Fail(2, ErrVersion);
  if (in[1] == kMethodUserPass) {
    // Without credentials only the no-auth method was offered, so there is nothing to answer this
    // choice with.
    if (!credentials_) return HandshakeStep::Fail(2, ErrAuth);
    const std::string& user = credentials_->User;
    const std::string& pass = credentials_->Pass;
    // User u with password p gives 01 01 75 01 70 and i ends at 5. The longest login is 3 + 255 +
    // 255 = 513 bytes, exactly the size of out_.
    size_t i = 0;
    out_[i++] = kAuthVersion;
    out_[i++] = static_cast<uint8_t>(user.size());
    std::memcpy(out_.data() + i, user.data(), user.size());
    i += user.size();
    out_[i++] = static_cast<uint8_t>(pass.size());
    std::memcpy(out_.data() + i, pass.data(), pass.size());
    i += pass.size();
    state_ = State::kLoginStatus;
    return HandshakeStep::Next(2, std::span(out_).first(i));
  }
  if (in[1] != kMethodNoAuth) return HandshakeStep::Fail(2, ErrNeedAuth);
  state_ = State::kReply;
  return HandshakeStep::Next(2, RequestBytes());
}

HandshakeStep ClientHandshaker::LoginStatus(std::span<const uint8_t> in) {
  if (in.size() < 2) return HandshakeStep::Need(2 - in.size());
  // Only the status byte decides; the version byte in front of it is not looked at.
  if (in[1] != 0) return HandshakeStep::Fail(2, ErrRejectedCredential);
  state_ = State::kReply;
  return HandshakeStep::Next(2, RequestBytes());
}

HandshakeStep ClientHandshaker::Reply(std::span<const uint8_t> in) {
  // Version and reserved byte are not checked; a failure code ends the
  // handshake before the address.
  if (in.size() < 3) return HandshakeStep::Need(3 - in.size());
  if (in[1] != 0) return HandshakeStep::Fail(3, ReplyError(in[1]));
  AddrPrefix a = ParseAddrPrefix(in.subspan(3));
  if (a.err) return HandshakeStep::Fail(in.size(), a.err);
  if (a.need) return HandshakeStep::Need(a.need);
  bound_ = a.addr;
  state_ = State::kDone;
  return HandshakeStep::Finish(3 + a.addr.Size());
}

// pending holds the bytes taken from the input but not yet consumed by a step, while r.read counts
// all bytes taken.
ReplayResult Replay(Handshaker& hs, std::span<const uint8_t> input) {
  ReplayResult r;
  std::vector<uint8_t> pending;
  while (true) {
    const HandshakeStep step = hs.Next(pending);
    if (step.need) {
      // r.read never passes input.size(), so the subtraction cannot wrap. When too few bytes are
      // left, none of them are taken and r.read stays as it was.
      if (step.need > input.size() - r.read) {
        r.err = ErrEOF;
        return r;
      }
      pending.insert(pending.end(), input.begin() + r.read, input.begin() + r.read + step.need);
      r.read += step.need;
      continue;
    }
    pending.erase(pending.begin(), pending.begin() + std::min(step.consumed, pending.size()));
    // The answer is copied before the next call can overwrite the handshaker's buffer, and before
    // the error check, so a refusal's answer is recorded too.
    r.sent.insert(r.sent.end(), step.out.begin(), step.out.end());
    if (step.err || step.done) {
      r.err = step.err;
      r.done = step.done;
      return r;
    }
  }
}

}  // namespace core::transport::socks5
