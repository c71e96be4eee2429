/*
 * Sorts TLS connections by what the session ID in their first record decrypts to: a valid token
 * gets a handshake from this process, anything else a raw relay to the fallback port. Serve
 * carries one connection through: it reads a record, has OpenClientHello turn it into a Token,
 * checks the token's fields and then branches. The keys and certificates in Impl are built once by
 * the constructor and only read afterwards, so connections share them without a lock. The token's
 * auth key is used again after the check, to fill in the certificate's signature bytes.
 */
#include "tests/reality_server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/component/tls/uclient/client_hello.h"
#include "core/component/tls/uclient/crypto.h"
#include "core/component/tls/uclient/wire.h"
#include "tests/reality_server/tls13_server.h"

namespace core::test::reality {

namespace u = core::tls::uclient;

namespace {

// Bytes before the session ID in a ClientHello message: 1 type + 3 length + 2 version + 32 random
// + 1 session ID length = 39.
constexpr size_t kSessionIdOffset = 39;

// HKDF-SHA-256, extract and expand in one derive call, filling all 32 bytes of out. On false, out
// must not be used.
bool Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, Key32& out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t len = out.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>("REALITY"), 7) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// The server's side of the client's AEAD rule: AES-256-GCM when the first
// suite it knows is an AES-GCM one, ChaCha20-Poly1305 otherwise.
const EVP_CIPHER* ServerAEAD(const std::vector<uint16_t>& suites) {
  // Only membership in these two lists counts, and suites in neither are skipped. For {0x0A0A,
  // 0x1303, 0x1301} the first value is passed over and 0x1303 selects ChaCha20-Poly1305, although
  // an AES-GCM suite follows.
  static const std::vector<uint16_t> kGcm = {0x1301, 0x1302, 0xC02B, 0xC02C, 0xC02F, 0xC030};
  static const std::vector<uint16_t> kOther = {0xCCA8, 0xCCA9, 0xC027, 0xC013, 0xC023, 0xC009, 0xC014,
                                               0xC00A, 0x009C, 0x009D, 0x003C, 0x002F, 0x0035, 0xC012,
                                               0x000A, 0x0005, 0xC011, 0xC007, 0x1303};
  for (uint16_t s : suites) {
    if (std::count(kGcm.begin(), kGcm.end(), s)) return EVP_aes_256_gcm();
    if (std::count(kOther.begin(), kOther.end(), s)) return EVP_chacha20_poly1305();
  }
  return EVP_chacha20_poly1305();
}

// Decrypts the 32 bytes at sealed, 16 of ciphertext followed by the 16-byte tag, with a 12-byte
// nonce. The plaintext is written before the tag is checked in the final call, so plain means
// something only when this returns true.
bool Open(const EVP_CIPHER* cipher, const Key32& key, const uint8_t* nonce, const uint8_t* sealed,
          std::span<const uint8_t> aad, uint8_t plain[16]) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // The order matters: the cipher is chosen first, then the IV length, then key and nonce, and the
  // additional data goes in (null output) before the ciphertext.
  bool ok = c && EVP_DecryptInit_ex(c, cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(sealed + 16)) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c, plain, &n, sealed, 16) == 1 && EVP_DecryptFinal_ex(c, plain + n, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// Keeps the order of the PEM text, so a leaf-first chain stays leaf first. Reading stops at the
// end of the text or at the first block that does not parse.
std::vector<std::vector<uint8_t>> PemChainToDer(const std::string& pem) {
  std::vector<std::vector<uint8_t>> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A null pointer makes i2d_X509 allocate the buffer, which then has to be released here.
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    out.emplace_back(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
  }
  BIO_free(bio);
  return out;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Copies both ways until both directions ended or nothing moved for kIoTimeout.
void Relay(int a, int b) {
  bool open[2] = {true, true};  // a->b, b->a
  uint8_t buf[65536];
  while (open[0] || open[1]) {
    // A finished direction asks for no events, but poll can still report a hangup on it, hence the
    // open[i] test below.
    pollfd p[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0}, {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
    int pr = poll(p, 2, static_cast<int>(std::chrono::milliseconds(kIoTimeout).count()));
    if (pr <= 0) return;
    for (int i = 0; i < 2; i++) {
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = recv(from, buf, sizeof(buf), 0);
      // End of stream, a receive error and a failed write all end just this direction. The
      // shutdown passes the end on to the other peer, while the opposite direction keeps flowing.
      if (n <= 0 || WriteAll(to, std::span(buf, static_cast<size_t>(n)))) {
        open[i] = false;
        shutdown(to, SHUT_WR);
      }
    }
  }
}

}  // namespace

std::pair<Key32, Key32> NewX25519KeyPair() {
  Result<u::KeyShareKey> k = u::GenerateKeyShare(u::kX25519);
  std::pair<Key32, Key32> out;
  std::vector<uint8_t> priv = u::X25519PrivateBytes(*k);
  std::copy(priv.begin(), priv.end(), out.first.begin());
  std::copy(k->Public.begin(), k->Public.end(), out.second.begin());
  return out;
}

// Recomputes the client's key from the x25519 shared secret and the hello's random, then decrypts
// the session ID with it. It checks only that the token is genuine; whether version, time and
// short ID are acceptable is left to Serve.
std::optional<Token> OpenClientHello(std::span<const uint8_t> client_hello, const Key32& private_key) {
  Result<u::ClientHelloMsg> ch = u::ParseClientHello(client_hello);
  // Open reads exactly 32 bytes from the session ID, and the zeroing further down overwrites 32
  // bytes, so no other length can go on.
  if (!ch.ok() || ch->SessionId.size() != 32) return std::nullopt;
  std::span<const uint8_t> share;
  if (const u::Extension* ks = ch->Find(u::kExtKeyShare)) {
    u::ByteReader r(ks->Data), list;
    r.Prefixed(2, list);
    while (!list.Empty()) {
      uint16_t group = 0;
      u::ByteReader k;
      if (!list.U16(group) || !list.Prefixed(2, k)) break;
      // The first x25519 entry is kept, and shares of other groups are stepped over.
      if (group == u::kX25519 && share.empty()) share = k.Rest();
    }
  }
  if (share.size() != 32) return std::nullopt;
  Result<u::KeyShareKey> mine = u::X25519KeyFromPrivate(private_key);
  if (!mine.ok()) return std::nullopt;
  Result<std::vector<uint8_t>> shared = u::KeyShareSecret(*mine, share);
  if (!shared.ok()) return std::nullopt;
  Token t;
  // The 32-byte random serves twice: bytes 0 to 19 are the HKDF salt, bytes 20 to 31 the AEAD
  // nonce.
  if (!Hkdf(*shared, std::span(ch->Random).first(20), t.auth_key)) return std::nullopt;
  // The additional data is the whole hello with the session ID zeroed, because the ciphertext sits
  // in that field and cannot authenticate itself. The copy leaves the caller's bytes as they were
  // received.
  std::vector<uint8_t> aad(client_hello.begin(), client_hello.end());
  std::fill_n(aad.begin() + kSessionIdOffset, 32, 0);
  uint8_t plain[16];
  if (!Open(ServerAEAD(ch->CipherSuites), t.auth_key, ch->Random.data() + 20, ch->SessionId.data(), aad, plain))
    return std::nullopt;
  // The plaintext is 3 bytes of version, 5 of big-endian Unix time and 8 of short ID. Time bytes
  // 00 65 00 00 00, for example, give 0x65000000 = 1694498816.
  std::copy(plain, plain + 3, t.version.begin());
  for (int i = 3; i < 8; i++) t.unix_time = t.unix_time << 8 | plain[i];
  std::copy(plain + 8, plain + 16, t.short_id.begin());
  return t;
}

// Owns both private keys; freeing a null one does nothing, so terminate_key may stay unset.
struct Server::Impl {
  EVP_PKEY* hmac_key = nullptr;         // Ed25519 key of the HMAC certificate
  std::vector<uint8_t> hmac_template;   // its self-signed DER; the last 64 bytes are the signature
  // DER certificates; while this is empty, Serve answers with the HMAC certificate instead.
  std::vector<std::vector<uint8_t>> terminate_chain;
  EVP_PKEY* terminate_key = nullptr;
  ~Impl() {
    EVP_PKEY_free(hmac_key);
    EVP_PKEY_free(terminate_key);
  }
};

// Builds the self-signed certificate once; Serve later replaces only its signature, per
// connection.
Server::Server(ServerOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->hmac_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, impl_->hmac_key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("reality"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  // Ed25519 takes no separate digest, hence the null. The signature is the last field of the DER
  // encoding, which is what lets Serve address it as the final 64 bytes.
  X509_sign(x, impl_->hmac_key, nullptr);
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  impl_->hmac_template.assign(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  if (!options_.terminate_chain_pem.empty()) {
    impl_->terminate_chain = PemChainToDer(options_.terminate_chain_pem);
    BIO* bio = BIO_new_mem_buf(options_.terminate_key_pem.data(), static_cast<int>(options_.terminate_key_pem.size()));
    impl_->terminate_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }

  // Created last, because Serve needs impl_ complete from the first connection on.
  server_ = std::make_unique<ThreadedServer>([this](int fd) { Serve(fd); });
}

// Connection threads use impl_ and options_, so they must be gone before either is destroyed.
Server::~Server() { server_.reset(); }

void Server::Serve(int fd) {
  // The record is kept whole, header included, since a forwarded client's bytes have to be
  // replayed exactly.
  Result<RawRecord> rec = ReadRecord(fd);
  if (!rec.ok()) return;
  std::span<const uint8_t> hello = rec->Payload();
  std::optional<Token> token;
  // Only a ClientHello that fits one record is looked at; others are forwarded.
  if (rec->type == 22 && hello.size() >= 4 && hello[0] == 1 &&
      (size_t{hello[1]} << 16 | size_t{hello[2]} << 8 | hello[3]) + 4 == hello.size())
    token = OpenClientHello(hello, options_.private_key);
  bool ok = false;
  if (token) {
    // Both signs of the difference are tested. With a limit of 60, a token 61 seconds old gives
    // diff = 61 and fails, while one 45 seconds ahead gives -45 and passes.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const int64_t diff = now - static_cast<int64_t>(token->unix_time);
    ok = token->version == std::array<uint8_t, 3>{1, 8, 2} && diff <= options_.max_time_diff &&
         -diff <= options_.max_time_diff &&
         std::find(options_.short_ids.begin(), options_.short_ids.end(), token->short_id) != options_.short_ids.end();
  }
  if (!ok) {
    forwarded_++;
    int up = options_.fallback_port ? ConnectLoopback(options_.fallback_port) : -1;
    if (up < 0) return;
    // The consumed record goes out first, so the fallback server sees the stream from its first
    // byte. WriteAll yields a true value on failure, and the relay is then skipped.
    if (!WriteAll(up, rec->bytes)) Relay(fd, up);
    close(up);
    return;
  }
  authenticated_++;
  Tls13Server tls(fd);
  if (!impl_->terminate_chain.empty()) {
    if (tls.Handshake(hello, impl_->terminate_chain, impl_->terminate_key)) return;
    int up = ConnectLoopback(options_.plain_port);
    if (up < 0) return;
    // Cleartext web server on one side, TLS client on the other.
    uint8_t buf[16384];
    // Relay cannot be used here, since the client side has to pass through tls. Polling the raw
    // socket is enough because each record is read exactly to its end and no decrypted data stays
    // buffered between calls.
    for (bool client_open = true, server_open = true; client_open || server_open;) {
      pollfd p[2] = {{fd, static_cast<short>(client_open ? POLLIN : 0), 0},
                     {up, static_cast<short>(server_open ? POLLIN : 0), 0}};
      if (poll(p, 2, static_cast<int>(std::chrono::milliseconds(kIoTimeout).count())) <= 0) break;
      if (client_open && p[0].revents) {
        Result<std::vector<uint8_t>> data = tls.Read();
        // An empty result is how Read reports the end of the session, so it closes this direction
        // as an error does.
        if (!data.ok() || data->empty() || WriteAll(up, *data)) {
          client_open = false;
          shutdown(up, SHUT_WR);
        }
      }
      if (server_open && p[1].revents) {
        ssize_t n = recv(up, buf, sizeof(buf), 0);
        if (n <= 0 || tls.Write(std::span(buf, static_cast<size_t>(n)))) server_open = false;
      }
    }
    close(up);
    return;
  }
  // Works on a copy, because the template is shared by all connections while the signature depends
  // on this client's auth key.
  std::vector<uint8_t> cert = impl_->hmac_template;
  uint8_t raw_pub[32];
  size_t raw_len = sizeof(raw_pub);
  EVP_PKEY_get_raw_public_key(impl_->hmac_key, raw_pub, &raw_len);
  unsigned mac_len = 0;
  // HMAC-SHA-512 yields 64 bytes, the size of an Ed25519 signature, so the DER lengths remain
  // valid. A client holding the same auth key can recompute the value from the certificate's
  // public key.
  HMAC(EVP_sha512(), token->auth_key.data(), 32, raw_pub, raw_len, cert.data() + cert.size() - 64, &mac_len);
  if (tls.Handshake(hello, {cert}, impl_->hmac_key)) return;
  // The session lives on this stack frame, so the function must be done with tls when it returns.
  if (options_.serve) {
    options_.serve(tls, fd);
    return;
  }
  for (;;) {  // echo
    Result<std::vector<uint8_t>> data = tls.Read();
    if (!data.ok() || data->empty() || tls.Write(*data)) return;
  }
}

}  // namespace core::test::reality
