/*
 * Runs the client handshake for three protocol versions and returns the connection that carries
 * the data. Version 1 hands back the connection it was given, version 2 derives a tag from the
 * bytes read during the handshake, and version 3 signs the ClientHello's session ID and insists on
 * a tagged record from the server. NewShadowTLS prepares the TLS settings and picks a handshake
 * function; DialContextConn runs it, through a wrapper in versions 2 and 3, then builds the data
 * layer directly on the original connection.
 */
#include "core/transport/shadowtls/shadowtls.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "core/component/tls/conn.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/uclient/uconn.h"
#include "core/transport/shadowtls/conn.h"

namespace core::transport::shadowtls {

namespace {
// Where the session ID sits in a ClientHello handshake message: header 4,
// version 2, random 32, session-ID length 1.
constexpr size_t kSessionIdOffset = 39;
constexpr size_t kSessionIdLen = 32;
// The remaining 4 of the 32 bytes hold the start of an HMAC over the whole message.
constexpr size_t kSessionIdRandom = 28;

// Hashes the message as if the session ID were random28 followed by four zero bytes. The tag
// cannot cover itself, so generator and verifier both put zeros in its place. The caller must make
// sure that hello has at least 71 bytes, 39 + 32.
void WriteSessionIdHmac(HmacSha1& h, std::span<const uint8_t> hello, std::span<const uint8_t> random28) {
  static constexpr std::array<uint8_t, 4> kZero{};
  h.Write(hello.first(kSessionIdOffset));
  h.Write(random28);
  h.Write(kZero);
  h.Write(hello.subspan(kSessionIdOffset + kSessionIdLen));
}

Task<Error> RunUClient(ContextPtr ctx, net::ConnPtr conn, tls::uclient::Config config,
                       tls::uclient::ClientHelloID id, SessionIDGenerator gen) {
  std::shared_ptr<tls::uclient::UConn> u = tls::uclient::UClient(std::move(conn), std::move(config), std::move(id));
  if (gen) {
    // The message has to exist before gen runs, because the HMAC covers its other fields as well.
    if (Error e = u->BuildHandshakeState()) co_return e;
    tls::uclient::ClientHelloMsg& hello = u->State().Hello;
    if (hello.SessionId.size() != kSessionIdLen || hello.Raw.size() < kSessionIdOffset + kSessionIdLen ||
        hello.Raw[kSessionIdOffset - 1] != kSessionIdLen) {
      co_return Error::New("shadowtls: the ClientHello has no 32-byte session ID");
    }
    std::array<uint8_t, kSessionIdLen> sid{};
    if (Error e = gen(hello.Raw, sid)) co_return e;
    // The ID goes into the encoded message and the parsed field alike, so the two stay in
    // agreement.
    std::copy(sid.begin(), sid.end(), hello.Raw.begin() + kSessionIdOffset);
    std::copy(sid.begin(), sid.end(), hello.SessionId.begin());
  }
  co_return co_await u->HandshakeContext(ctx);
}
}  // namespace

const Error ErrNotAuthorized = Error::New("traffic hijacked or TLS1.3 is not supported");

// The returned function owns its copy of the password and draws new random bytes on each call, so
// two handshakes do not share a session ID except by chance.
SessionIDGenerator GenerateSessionID(std::string password) {
  return [password = std::move(password)](std::span<const uint8_t> hello, std::span<uint8_t> sid) -> Error {
    if (sid.size() != kSessionIdLen) return Error::New("shadowtls: the session ID must be 32 bytes");
    if (hello.size() < kSessionIdOffset + kSessionIdLen) return Error::New("shadowtls: ClientHello too short");
    if (RAND_bytes(sid.data(), static_cast<int>(kSessionIdRandom)) != 1) {
      return Error::New("shadowtls: no random bytes for the session ID");
    }
    HmacSha1 h(password);
    WriteSessionIdHmac(h, hello, sid.first(kSessionIdRandom));
    std::array<uint8_t, 20> sum = h.Sum();
    // Bytes 0 to 27 stay random; bytes 28 to 31 take the first four bytes of the sum.
    std::copy_n(sum.begin(), kSessionIdLen - kSessionIdRandom, sid.begin() + kSessionIdRandom);
    return {};
  };
}

// Repeats the generator's computation on a received message. hello starts at the handshake header,
// without the record header: byte 0 is the message type, byte 38 the session ID length, and bytes
// 67 to 70 the tag to compare.
bool VerifySessionID(std::span<const uint8_t> hello, std::string_view password) {
  if (hello.size() < kSessionIdOffset + kSessionIdLen || hello[0] != 1 || hello[kSessionIdOffset - 1] != kSessionIdLen) {
    return false;
  }
  HmacSha1 h(password);
  WriteSessionIdHmac(h, hello, hello.subspan(kSessionIdOffset, kSessionIdRandom));
  std::array<uint8_t, 20> sum = h.Sum();
  return CRYPTO_memcmp(sum.data(), hello.data() + kSessionIdOffset + kSessionIdRandom,
                       kSessionIdLen - kSessionIdRandom) == 0;
}

TLSHandshakeFunc DefaultTLSHandshakeFunc(std::string /*password*/, std::shared_ptr<const tls::Config> config) {
  return [config](ContextPtr ctx, net::ConnPtr conn, SessionIDGenerator gen) -> Task<Error> {
    if (gen) {
      // The standard engine chooses its own session ID.
      return RunUClient(std::move(ctx), std::move(conn), tls::UClientConfig(*config), tls::uclient::HelloChrome_106,
                        std::move(gen));
    }
    // This inner lambda is a coroutine called on the spot, and the lambda object is gone once the
    // return statement ends. It therefore takes everything as parameters, which live in the
    // coroutine frame, and captures nothing.
    return [](ContextPtr ctx, net::ConnPtr conn, std::shared_ptr<const tls::Config> config) -> Task<Error> {
      std::shared_ptr<tls::Conn> c = tls::Conn::Client(std::move(conn), std::move(config));
      co_return co_await c->HandshakeContext(ctx);
    }(std::move(ctx), std::move(conn), config);
  };
}

TLSHandshakeFunc UTLSHandshakeFunc(std::shared_ptr<const tls::Config> config, tls::uclient::ClientHelloID id) {
  // gen may be null here, as in versions 1 and 2; RunUClient then leaves the session ID alone.
  return [config, id = std::move(id)](ContextPtr ctx, net::ConnPtr conn, SessionIDGenerator gen) -> Task<Error> {
    return RunUClient(std::move(ctx), std::move(conn), tls::UClientConfig(*config), id, std::move(gen));
  };
}

Task<Result<net::ConnPtr>> Client::DialContextConn(ContextPtr ctx, net::ConnPtr conn) const {
  switch (config_.Version) {
    case 1: {
      Error err = co_await config_.TLSHandshake(ctx, conn, nullptr);
      if (err) co_return err;
      config_.Logger.Debug("shadowtls: version 1 handshake done");
      co_return conn;
    }
    case 2: {
      auto hashed = std::make_shared<HashReadConn>(conn, config_.Password);
      Error err = co_await config_.TLSHandshake(ctx, hashed, nullptr);
      if (err) co_return err;
      // Read only after the handshake has finished, since the tag depends on every byte the server
      // sent during it.
      std::array<uint8_t, 20> sum = hashed->Sum();
      std::array<uint8_t, kV2TagSize> tag;
      std::copy_n(sum.begin(), kV2TagSize, tag.begin());
      config_.Logger.Debug("shadowtls: version 2 handshake done");
      // Built on conn rather than hashed, so data records no longer pass through the handshake
      // HMAC.
      net::ConnPtr out = std::make_shared<DataConn>(conn, tag);
      co_return out;
    }
    case 3: {
      if (config_.Password.empty()) co_return Error::New("shadowtls: version 3 needs a password");
      auto stream = std::make_shared<HandshakeStream>(conn, config_.Password);
      Error err = co_await config_.TLSHandshake(ctx, stream, GenerateSessionID(config_.Password));
      if (err) co_return err;
      // A completed TLS handshake is not enough: at least one record must have carried a tag made
      // with the password and the server random.
      if (!stream->Authorized()) co_return ErrNotAuthorized;
      // The two directions start from the same password and server random and differ only in the
      // last letter, so a record sent by this side does not verify as one from the server.
      HmacSha1 add(config_.Password), verify(config_.Password);
      add.Write(stream->ServerRandom());
      add.Write(std::string_view("C"));
      verify.Write(stream->ServerRandom());
      verify.Write(std::string_view("S"));
      config_.Logger.Debug("shadowtls: version 3 handshake done");
      // The handshake HMAC is copied as it stands after the last tagged record, so late ones
      // continue its chain. TakeReader moves the buffer out, after which the stream must not be
      // read again.
      net::ConnPtr out =
          std::make_shared<DataConn>(conn, add, verify, stream->HandshakeHmac(), stream->TakeReader());
      co_return out;
    }
    default:
      co_return Error::New(fmt::format("shadowtls: unknown version {}", config_.Version));
  }
}

Task<Result<net::ConnPtr>> NewShadowTLS(ContextPtr ctx, net::ConnPtr conn, const ShadowTLSOption& option) {
  auto config = std::make_shared<tls::Config>();
  config->NextProtos = {"h2", "http/1.1"};
  config->MinVersion = tls::VersionTLS12;
  config->InsecureSkipVerify = option.SkipCertVerify;
  config->ServerName = option.Host;
  if (!option.Fingerprint.empty()) {
    Result<tls::ConfigPtr> pinned = tls::GetSpecifiedFingerprintTLSConfig(config, option.Fingerprint);
    if (!pinned.ok()) co_return pinned.error();
  } else {
    config->RootCAs = tls::getCertPool();
  }
  TLSHandshakeFunc handshake = DefaultTLSHandshakeFunc(option.Password, config);
  if (!option.ClientFingerprint.empty()) {
    // A name with no match keeps the default handshake and is not an error.
    if (const tls::UClientHelloID* id = tls::GetFingerprint(option.ClientFingerprint)) {
      handshake = UTLSHandshakeFunc(config, *id);
    }
  }
  Client client(ClientConfig{option.Version, option.Password, std::move(handshake), log::PlatformLogger{}});
  // client lives in this coroutine's frame and DialContextConn uses its config_ across
  // suspensions, so the call has to be awaited here.
  co_return co_await client.DialContextConn(ctx, conn);
}

}  // namespace core::transport::shadowtls
