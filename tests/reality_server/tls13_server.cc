/*
 * Performs the server half of a TLS 1.3 handshake by hand and then carries application data over
 * the same socket. Handshake builds each message itself and feeds it to a running transcript hash,
 * from which the traffic secrets, the signature and both Finished values come, so the order of
 * messages and hash reads is fixed. SendEncrypted and ReadEncrypted do the record layer under
 * whatever keys out_ and in_ hold at that moment; Handshake switches those from handshake to
 * application secrets. Read and Write rely on that switch and are for use after Handshake has
 * succeeded.
 */
#include "tests/reality_server/tls13_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/component/tls/uclient/client_hello.h"
#include "core/component/tls/uclient/record.h"
#include "core/component/tls/uclient/wire.h"

namespace core::test::reality {

namespace u = core::tls::uclient;

namespace {

// Fills exactly n bytes. The timeout applies to each wait, not to the total, so a peer that sends
// slowly but steadily is not cut off.
Error ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    int pr = poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kIoTimeout).count()));
    if (pr == 0) return Error::New("test server: read timeout");
    if (pr < 0 && errno != EINTR) return Error::New("test server: poll failed");
    ssize_t r = recv(fd, p, n, 0);
    // End of stream has its own error value, which Read turns into a normal end of session.
    if (r == 0) return ErrEOF;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::New(std::string("test server: recv: ") + strerror(errno));
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

// The string's terminating NUL is not copied.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

// Takes exactly one record off the socket and nothing of the next, so callers may poll the socket
// to learn whether more is waiting.
Result<RawRecord> ReadRecord(int fd) {
  RawRecord rec;
  rec.bytes.resize(5);
  if (Error e = ReadFull(fd, rec.bytes.data(), 5)) return e;
  rec.type = rec.bytes[0];
  // The length is big-endian: bytes 01 2C mean a payload of 300 bytes. It is bounded before the
  // buffer grows to hold it.
  size_t len = size_t{rec.bytes[3]} << 8 | rec.bytes[4];
  if (len > u::kMaxCiphertext) return Error::New("test server: record too long");
  rec.bytes.resize(5 + len);
  if (Error e = ReadFull(fd, rec.bytes.data() + 5, len)) return e;
  return rec;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a process-ending SIGPIPE.
Error WriteAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("test server: send: ") + strerror(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Splits data into records of at most kMaxPlaintext bytes. The loop tests at its end, so empty
// data still produces one record.
Error Tls13Server::SendEncrypted(uint8_t type, std::span<const uint8_t> data) {
  do {
    size_t n = std::min(data.size(), u::kMaxPlaintext);
    std::vector<uint8_t> rec = {u::kApplicationData, 3, 3, 0, 0};
    rec.insert(rec.end(), data.begin(), data.begin() + n);
    rec.push_back(type);
    // Content, inner type byte and 16-byte tag: 100 bytes of data give a length of 117 and a
    // record of 122 bytes. The header is authenticated, so its length must be final before Seal
    // runs.
    size_t len = n + 1 + 16;
    rec[3] = static_cast<uint8_t>(len >> 8);
    rec[4] = static_cast<uint8_t>(len);
    rec.resize(5 + len);
    if (!out_.Seal(std::span(rec).first(5), std::span(rec).subspan(5, n + 1), rec.data() + 5 + n + 1))
      return Error::New("test server: seal failed");
    if (Error e = WriteAll(fd_, rec)) return e;
    data = data.subspan(n);
  } while (!data.empty());
  return {};
}

// Yields the next protected record, with the real content type taken from inside the encryption.
Result<std::pair<uint8_t, std::vector<uint8_t>>> Tls13Server::ReadEncrypted() {
  for (;;) {
    Result<RawRecord> rec = ReadRecord(fd_);
    if (!rec.ok()) return rec.error();
    if (rec->type == u::kChangeCipherSpec) continue;  // compatibility mode
    // The smallest valid body is 17 bytes, one for the inner type and 16 for the tag; the
    // subtraction below relies on it.
    if (rec->type != u::kApplicationData || rec->bytes.size() < 5 + 17)
      return Error::New("test server: unexpected record");
    std::span<uint8_t> body = std::span(rec->bytes).subspan(5);
    std::span<uint8_t> data = body.first(body.size() - 16);
    if (!in_.Open(std::span(rec->bytes).first(5), data, body.data() + data.size()))
      return Error::New("test server: bad record MAC");
    // Zero padding may follow the type byte, so the last nonzero byte is the type. A plaintext of
    // 68 69 17 00 00 shrinks to end = 3, giving type 0x17 and the content 68 69.
    size_t end = data.size();
    while (end > 0 && data[end - 1] == 0) end--;
    if (end == 0) return Error::New("test server: record without content type");
    uint8_t type = data[end - 1];
    return std::pair{type, std::vector<uint8_t>(data.begin(), data.begin() + end - 1)};
  }
}

Error Tls13Server::Handshake(std::span<const uint8_t> client_hello, const std::vector<std::vector<uint8_t>>& chain,
                             EVP_PKEY* key) {
  Result<u::ClientHelloMsg> ch = u::ParseClientHello(client_hello);
  if (!ch.ok()) return ch.error();
  const u::SuiteInfo* suite = nullptr;
  // The client's order decides: its first suite that TLS13Suite knows is taken.
  for (uint16_t s : ch->CipherSuites)
    if ((suite = u::TLS13Suite(s))) break;
  if (!suite) return Error::New("test server: no TLS 1.3 suite offered");

  std::span<const uint8_t> client_share;
  if (const u::Extension* ks = ch->Find(u::kExtKeyShare)) {
    u::ByteReader r(ks->Data), list;
    r.Prefixed(2, list);
    while (!list.Empty()) {
      uint16_t group = 0;
      u::ByteReader k;
      if (!list.U16(group) || !list.Prefixed(2, k)) break;
      if (group == u::kX25519) client_share = k.Rest();
    }
  }
  if (client_share.size() != 32) return Error::New("test server: no x25519 key share");
  Result<u::KeyShareKey> mine = u::GenerateKeyShare(u::kX25519);
  if (!mine.ok()) return mine.error();
  Result<std::vector<uint8_t>> ecdhe = u::KeyShareSecret(*mine, client_share);
  if (!ecdhe.ok()) return ecdhe.error();

  // Writes the ServerHello; each Begin and End pair encloses a field with a length prefix of the
  // given number of bytes.
  std::vector<uint8_t> sh;
  u::ByteWriter w(sh);
  w.U8(2);
  size_t m = w.Begin(3);
  w.U16(0x0303);
  uint8_t random[32];
  RAND_bytes(random, sizeof(random));
  w.Bytes(random);
  size_t sid = w.Begin(1);
  // The client's session ID is echoed because a TLS 1.3 client aborts if it comes back different.
  w.Bytes(ch->SessionId);
  w.End(sid);
  w.U16(suite->Id);
  w.U8(0);
  size_t exts = w.Begin(2);
  // The version field above stays at 0x0303 for compatibility; 0x0304 in this extension is what
  // selects TLS 1.3.
  w.U16(u::kExtSupportedVersions);
  size_t sv = w.Begin(2);
  w.U16(0x0304);
  w.End(sv);
  w.U16(u::kExtKeyShare);
  size_t ksb = w.Begin(2);
  w.U16(u::kX25519);
  size_t kp = w.Begin(2);
  w.Bytes(mine->Public);
  w.End(kp);
  w.End(ksb);
  w.End(exts);
  w.End(m);

  const EVP_MD* md = suite->Md();
  u::Transcript th;
  th.SetHash(md);
  th.Add(client_hello);
  th.Add(sh);
  std::vector<uint8_t> empty_hash = u::HashOf(md, {});
  std::vector<uint8_t> early = u::HkdfExtract(md, {}, {});
  std::vector<uint8_t> hs = u::HkdfExtract(md, u::DeriveSecret(md, early, "derived", empty_hash), *ecdhe);
  // Both handshake secrets must be derived while the transcript holds exactly ClientHello and
  // ServerHello.
  std::vector<uint8_t> c_hs = u::DeriveSecret(md, hs, "c hs traffic", th.Sum());
  std::vector<uint8_t> s_hs = u::DeriveSecret(md, hs, "s hs traffic", th.Sum());

  std::vector<uint8_t> plain = {u::kHandshake, 3, 3, static_cast<uint8_t>(sh.size() >> 8),
                                static_cast<uint8_t>(sh.size())};
  plain.insert(plain.end(), sh.begin(), sh.end());
  // A one-byte ChangeCipherSpec record for compatibility mode; it is not a handshake message and
  // stays out of the transcript.
  for (uint8_t b : {uint8_t{u::kChangeCipherSpec}, uint8_t{3}, uint8_t{3}, uint8_t{0}, uint8_t{1}, uint8_t{1}})
    plain.push_back(b);
  if (Error e = WriteAll(fd_, plain)) return e;
  // Records are sealed and opened with the handshake keys from here until the client's Finished
  // has been checked.
  out_.SetTrafficSecret(*suite, s_hs);
  in_.SetTrafficSecret(*suite, c_hs);

  std::vector<uint8_t> flight;  // EncryptedExtensions .. Finished, one record
  // Hashing and queueing go together, so th.Sum() covers precisely the messages added so far, as
  // the signature and the Finished value require.
  auto add = [&](const std::vector<uint8_t>& msg) {
    th.Add(msg);
    flight.insert(flight.end(), msg.begin(), msg.end());
  };
  // EncryptedExtensions with an empty extension list.
  add({8, 0, 0, 2, 0, 0});
  std::vector<uint8_t> cert;
  u::ByteWriter cw(cert);
  cw.U8(11);
  size_t cm = cw.Begin(3);
  cw.U8(0);
  size_t cl = cw.Begin(3);
  for (const auto& der : chain) {
    size_t one = cw.Begin(3);
    cw.Bytes(der);
    cw.End(one);
    cw.U16(0);
  }
  cw.End(cl);
  cw.End(cm);
  add(cert);

  // The signed content is 64 spaces, the context string, a zero byte and the transcript hash up to
  // Certificate: 64 + 33 + 1 + 32 = 130 bytes with a SHA-256 suite.
  std::vector<uint8_t> tbs(64, 0x20);
  std::vector<uint8_t> ctx = Bytes("TLS 1.3, server CertificateVerify");
  tbs.insert(tbs.end(), ctx.begin(), ctx.end());
  tbs.push_back(0);
  std::vector<uint8_t> h = th.Sum();
  tbs.insert(tbs.end(), h.begin(), h.end());
  uint8_t sig[64];
  size_t sig_len = sizeof(sig);
  EVP_MD_CTX* sctx = EVP_MD_CTX_new();
  bool signed_ok = EVP_DigestSignInit(sctx, nullptr, nullptr, nullptr, key) == 1 &&
                   EVP_DigestSign(sctx, sig, &sig_len, tbs.data(), tbs.size()) == 1;
  EVP_MD_CTX_free(sctx);
  if (!signed_ok) return Error::New("test server: Ed25519 signing failed");
  // The body holds the scheme 0x0807 (ed25519), a two-byte length and the signature, so 64
  // signature bytes make it 68 long.
  std::vector<uint8_t> cv = {15, 0, 0, static_cast<uint8_t>(4 + sig_len), 0x08, 0x07, 0, static_cast<uint8_t>(sig_len)};
  cv.insert(cv.end(), sig, sig + sig_len);
  add(cv);

  const size_t hash_len = static_cast<size_t>(EVP_MD_get_size(md));
  std::vector<uint8_t> fin = {20, 0, 0, static_cast<uint8_t>(hash_len)};
  std::vector<uint8_t> mac = u::HmacSum(md, u::HkdfExpandLabel(md, s_hs, "finished", {}, hash_len), th.Sum());
  fin.insert(fin.end(), mac.begin(), mac.end());
  add(fin);
  // A long certificate chain can push the flight past kMaxPlaintext; it then goes out as several
  // records.
  if (Error e = SendEncrypted(u::kHandshake, flight)) return e;

  // Saved before anything from the client arrives: the application secrets and the client's
  // Finished all cover the transcript up to the server's Finished.
  std::vector<uint8_t> th_server_done = th.Sum();
  std::vector<uint8_t> master = u::HkdfExtract(md, u::DeriveSecret(md, hs, "derived", empty_hash), {});
  std::vector<uint8_t> c_ap = u::DeriveSecret(md, master, "c ap traffic", th_server_done);
  std::vector<uint8_t> s_ap = u::DeriveSecret(md, master, "s ap traffic", th_server_done);

  auto client_fin = ReadEncrypted();
  if (!client_fin.ok()) return client_fin.error();
  std::vector<uint8_t> want = u::HmacSum(md, u::HkdfExpandLabel(md, c_hs, "finished", {}, hash_len), th_server_done);
  const std::vector<uint8_t>& got = client_fin->second;
  // The Finished must fill its record alone. The size test comes before the comparison, which
  // reads hash_len bytes past the 4-byte header.
  if (client_fin->first != u::kHandshake || got.size() != 4 + hash_len || got[0] != 20 ||
      CRYPTO_memcmp(got.data() + 4, want.data(), hash_len) != 0)
    return Error::New("test server: bad client Finished");
  // Switching in_ any earlier would break decryption of the client's Finished, which is still
  // sealed under the handshake secret.
  in_.SetTrafficSecret(*suite, c_ap);
  out_.SetTrafficSecret(*suite, s_ap);
  return {};
}

// An empty vector stands for the end of the session, so records without data are skipped, not
// returned.
Result<std::vector<uint8_t>> Tls13Server::Read() {
  for (;;) {
    auto rec = ReadEncrypted();
    if (!rec.ok()) {
      if (rec.error().Is(ErrEOF)) return std::vector<uint8_t>{};
      return rec.error();
    }
    if (rec->first == u::kApplicationData && !rec->second.empty()) return std::move(rec->second);
    // Any alert ends the session, whatever its level or description.
    if (rec->first == u::kAlert) return std::vector<uint8_t>{};
    // Post-handshake messages and empty records: nothing to hand out.
  }
}

Error Tls13Server::Write(std::span<const uint8_t> data) { return SendEncrypted(u::kApplicationData, data); }

}  // namespace core::test::reality
