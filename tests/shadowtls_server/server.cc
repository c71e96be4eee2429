/*
 * Serves a client from its ClientHello to the data port: Run forwards the hello to the handshake
 * server, then hands over to the routine for the configured version. That routine relays the
 * handshake, recognises the moment to switch and dials the data port. cin_ buffers client bytes
 * across these phases, so what was read early is passed on later. In versions 2 and 3 an up and a
 * down coroutine run together; they return errors as values, which does not cancel the partner, so
 * they end each other by closing connections, with switched_ telling a switch from a failure.
 */
#include "tests/shadowtls_server/server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <openssl/sha.h>

#include "core/common/net/relay.h"
#include "core/transport/shadowtls/frame.h"
#include "core/transport/shadowtls/hmac.h"
#include "core/transport/shadowtls/shadowtls.h"

namespace core::test::shadowtls {

namespace st = transport::shadowtls;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Record {
  uint8_t type = 0;
  std::vector<uint8_t> bytes;  // header and payload
  // The view points into bytes, so it is valid only while this Record lives and bytes stays
  // unchanged.
  std::span<const uint8_t> Payload() const { return std::span(bytes).subspan(st::kHeaderSize); }
};

// The next whole record from c; an error at the end or for bytes that are
// no record.
Task<Result<Record>> ReadRecord(net::Conn& c, st::FrameReader& in) {
  for (;;) {
    Result<std::optional<st::Frame>> f = in.Next();
    if (!f.ok()) co_return f.error();
    // The frame's bytes are copied, so the Record stays usable while later reads refill the
    // reader's buffer.
    if (*f) co_return Record{(*f)->Type, {(*f)->Bytes.begin(), (*f)->Bytes.end()}};
    std::span<uint8_t> room = in.Space(65536);
    IoResult r = co_await c.Read(room);
    in.Commit(r.n);
    // An error that comes together with bytes is put off: the loop parses those bytes first, since
    // they may complete a record.
    if (r.err && r.n == 0) co_return r.err;
  }
}

Task<Error> WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  if (b.empty()) co_return Error();
  IoResult w = co_await c.Write(b);
  co_return w.err;
}

// A raw relay of a and b, after the bytes each side already sent ahead.
Task<void> RawRelay(net::ConnPtr client, std::vector<uint8_t> client_ahead, net::ConnPtr other) {
  // The bytes read ahead must go out before the relay starts, or they would arrive behind newer
  // client data.
  Error werr4 = co_await WriteAll(*other, client_ahead);
  if (werr4) {
    (void)client->Close();  // the relay is over
    (void)other->Close();
    co_return;
  }
  co_await net::Relay(client, other);
}

class Handler {
 public:
  Handler(Options o, Stats& s) : o_(std::move(o)), s_(s) {}

  Task<void> Run(net::ConnPtr client) {
    s_.connections++;
    Result<Record> hello = co_await ReadRecord(*client, cin_);
    if (!hello.ok() || hello->type != st::kHandshake) co_return;
    std::span<const uint8_t> msg = hello->Payload();
    {
      // The lock covers just this append and is released before the next co_await, so the
      // coroutine is not suspended while holding the mutex.
      std::lock_guard lock(s_.mu);
      s_.hellos.emplace_back(msg.begin(), msg.end());
    }
    const bool verified = o_.version == 3 && st::VerifySessionID(msg, o_.password);
    if (verified) s_.verified_hellos++;
    Result<net::ConnPtr> hs = co_await DialLoopback(o_.handshake_port);
    if (!hs.ok()) co_return;
    hs_ = *hs;
    client_ = client;
    Error werr5 = co_await WriteAll(*hs_, hello->bytes);
    if (werr5) co_return;
    // The hello has already gone out, so the raw relay starts with whatever cin_ read beyond it.
    // Nothing after this point looks at records again for such a client.
    if (o_.version == 3 && !verified) {
      co_await RawRelay(client_, Pending(cin_), hs_);
      co_return;
    }
    if (o_.version == 1) co_await V1();
    if (o_.version == 2) co_await V2();
    if (o_.version == 3) co_await V3();
    (void)client_->Close();  // the connection is over
    (void)hs_->Close();
  }

 private:
  static std::vector<uint8_t> Pending(const st::FrameReader& r) { return {r.Pending().begin(), r.Pending().end()}; }

  Task<Result<net::ConnPtr>> Switch() {
    // Counted before the dial, so the number shows the decision to switch, not a successful
    // connection to the data port.
    s_.switched++;
    (void)hs_->Close();  // the handshake server has done its part
    co_return co_await DialLoopback(o_.data_port);
  }

  // --- version 1 ---
  // Relays records from src to dst until the record after src's
  // ChangeCipherSpec (its Finished) has passed.
  Task<Error> RelayUntilFinished(net::ConnPtr src, st::FrameReader& in, net::ConnPtr dst) {
    bool ccs = false;
    for (;;) {
      Result<Record> r = co_await ReadRecord(*src, in);
      if (!r.ok()) co_return r.error();
      Error werr1 = co_await WriteAll(*dst, r->bytes);
      if (werr1) co_return werr1;
      // Tested before ccs is set, so the ChangeCipherSpec itself cannot end the loop; the next
      // handshake record does, after it has been forwarded.
      if (ccs && r->type == st::kHandshake) co_return Error();
      if (r->type == st::kChangeCipherSpec) ccs = true;
    }
  }

  Task<void> V1() {
    st::FrameReader hin;
    // Both directions must finish before the switch, as the two Finished messages travel opposite
    // ways. Each coroutine has its own reader, and the client's is the member cin_, because its
    // leftovers start the raw phase.
    std::tuple<Error, Error> done =
        co_await (RelayUntilFinished(client_, cin_, hs_) && RelayUntilFinished(hs_, hin, client_));
    if (std::get<0>(done) || std::get<1>(done)) co_return;
    Result<net::ConnPtr> data = co_await Switch();
    if (!data.ok()) co_return;
    co_await RawRelay(client_, Pending(cin_), *data);
  }

  // --- version 2 ---
  // Relays the handshake server's records to the client, through the
  // password's HMAC, until its handshake flight is over: under TLS 1.2 the
  // record after its ChangeCipherSpec (Finished), under TLS 1.3 once the
  // client's Finished (its first application-data record) has passed. What
  // it sends later (tickets, an HTTP/2 preface) is dropped, so the client
  // reads nothing but the handshake before the data.
  Task<void> V2Down() {
    st::FrameReader hin;
    bool ccs = false, done = false, tls13 = false, first = true;
    for (;;) {
      Result<Record> r = co_await ReadRecord(*hs_, hin);
      if (!r.ok()) break;
      // The first record alone decides the TLS version; whatever is not a TLS 1.3 ServerHello
      // follows the TLS 1.2 rule for the end of the flight.
      if (first) {
        std::array<uint8_t, 32> random;
        tls13 = ServerHello13(*r, random);
        first = false;
      }
      // Dropped records skip the HMAC too, so the tags keep matching what the client really
      // received. Reading goes on so that the loop still notices the connection closing.
      if (done || (tls13 && client_finished_)) continue;
      hmac_.Write(r->bytes);
      std::array<uint8_t, 20> sum = hmac_.Sum();
      // The tag is stored before the record is sent, so it is already known when the client
      // answers with it. The same HMAC object is fed record after record, which gives one tag per
      // boundary.
      tags_.emplace_back(sum.begin(), sum.begin() + st::kV2TagSize);
      Error werr = co_await WriteAll(*client_, r->bytes);
      if (werr) break;
      if (!tls13 && ccs && r->type == st::kHandshake) done = true;
      if (r->type == st::kChangeCipherSpec) ccs = true;
    }
    if (!switched_) (void)client_->Close();  // the handshake server ended the session
  }

  // Relays client records to the handshake server until one carries the
  // tag; returns its data.
  Task<Result<std::vector<uint8_t>>> V2Up() {
    for (;;) {
      Result<Record> r = co_await ReadRecord(*client_, cin_);
      if (!r.ok()) {
        (void)hs_->Close();
        co_return r.error();
      }
      std::span<const uint8_t> p = r->Payload();
      if (r->type == st::kApplicationData && p.size() >= st::kV2TagSize) {
        // Earlier tags are tried as well as the newest, because the client may have answered
        // before it read the latest relayed record.
        for (const auto& tag : tags_) {
          if (std::equal(tag.begin(), tag.end(), p.begin())) {
            // Set before hs_ is closed: the close ends V2Down, which closes the client's
            // connection unless it finds this flag set.
            switched_ = true;
            (void)hs_->Close();
            co_return std::vector<uint8_t>(p.begin() + st::kV2TagSize, p.end());
          }
        }
      }
      // Set before the record is forwarded, so anything the handshake server sends in response is
      // already treated as late by V2Down.
      if (r->type == st::kApplicationData) client_finished_ = true;
      Error werr2 = co_await WriteAll(*hs_, r->bytes);
      if (werr2) co_return werr2;
    }
  }

  Task<void> V2() {
    hmac_ = st::HmacSha1(o_.password);
    // V2Down yields no value, so the result is V2Up's alone: the payload that followed the tag, or
    // the error that ended the handshake phase.
    std::tuple<Result<std::vector<uint8_t>>> first = co_await (V2Up() && V2Down());
    Result<std::vector<uint8_t>>& data_ahead = std::get<0>(first);
    if (!data_ahead.ok()) co_return;
    Result<net::ConnPtr> data = co_await Switch();
    if (!data.ok()) co_return;
    // The payload of the switching record goes first; RecordsUp starts with the record after it.
    Error werr7 = co_await WriteAll(**data, *data_ahead);
    if (werr7) co_return;
    co_await (RecordsUp(*data, nullptr) && RecordsDown(*data, nullptr));
    (void)(*data)->Close();
  }

  // --- data phase of versions 2 and 3 ---
  // Client records (tag checked with verify, when given) to data.
  Task<void> RecordsUp(net::ConnPtr data, st::HmacSha1* verify) {
    for (;;) {
      Result<Record> r = co_await ReadRecord(*client_, cin_);
      // Leaves the loop instead of returning, so the write side of data is still closed and the
      // opposite direction can finish its answer.
      if (!r.ok()) break;
      if (r->type != st::kApplicationData) break;
      std::span<const uint8_t> p = r->Payload();
      if (verify) {
        if (!st::CheckTag(*verify, p)) break;
        p = p.subspan(st::kTagSize);
      }
      Error werr8 = co_await WriteAll(*data, p);
      if (werr8) break;
    }
    (void)data->CloseWrite();  // the client is done sending
  }

  // Data bytes to the client as records (tagged with add, when given).
  Task<void> RecordsDown(net::ConnPtr data, st::HmacSha1* add) {
    // The size limits one read to what a single record may carry, so no splitting is needed below.
    std::vector<uint8_t> buf(st::kMaxWritePayload);
    std::vector<uint8_t> out;
    for (;;) {
      IoResult r = co_await data->Read(buf);
      // Bytes are sent before the error is looked at, since one read may deliver both.
      if (r.n > 0) {
        out.clear();
        std::span<const uint8_t> piece = std::span(buf).first(r.n);
        // The header's length includes the tag: with a 4-byte tag, 100 data bytes give a length of
        // 104.
        st::PutHeader(out, st::kApplicationData, piece.size() + (add ? st::kTagSize : 0));
        if (add) {
          std::array<uint8_t, st::kTagSize> tag = st::NextTag(*add, piece);
          out.insert(out.end(), tag.begin(), tag.end());
        }
        out.insert(out.end(), piece.begin(), piece.end());
        Error werr9 = co_await WriteAll(*client_, out);
        if (werr9) break;
      }
      if (r.err) break;
    }
    (void)client_->CloseWrite();  // the data side is done sending
  }

  // --- version 3 ---
  // The server random of a TLS 1.3 ServerHello; false for any other answer.
  static bool ServerHello13(const Record& r, std::array<uint8_t, 32>& random) {
    std::span<const uint8_t> p = r.Payload();
    // The 39 bytes are type (1), length (3), version (2), random (32) and the session ID's length
    // byte, which makes p[38] readable.
    if (r.type != st::kHandshake || p.size() < 39 || p[0] != 2) return false;
    std::copy_n(p.begin() + 6, 32, random.begin());
    size_t i = 38;
    // With a 32-byte session ID, i goes from 38 to 71 and then to 74, where the extensions' length
    // stands.
    i += 1 + p[i];  // session ID
    i += 3;         // suite, compression
    if (i + 2 > p.size()) return false;
    // The end is cut to the record, so an extensions length that is too large cannot lead the loop
    // past p.
    const size_t end = std::min(p.size(), i + 2 + ((size_t{p[i]} << 8) | p[i + 1]));
    for (i += 2; i + 4 <= end;) {
      const uint16_t type = static_cast<uint16_t>((p[i] << 8) | p[i + 1]);
      const size_t n = (size_t{p[i + 2]} << 8) | p[i + 3];
      // TLS 1.3 shows itself in the supported_versions extension (0x002B) with the value 0x0304;
      // the version field at the front still says TLS 1.2.
      if (type == 0x002B && n == 2 && i + 6 <= end) return p[i + 4] == 3 && p[i + 5] == 4;
      i += 4 + n;
    }
    return false;
  }

  Task<void> V3Down(std::array<uint8_t, 32> mask, st::HmacSha1 hmac, st::FrameReader hin) {
    std::vector<uint8_t> out;
    for (;;) {
      Result<Record> r = co_await ReadRecord(*hs_, hin);
      if (!r.ok()) break;
      if (r->type == st::kApplicationData) {
        std::vector<uint8_t> data(r->Payload().begin(), r->Payload().end());
        // The mask starts again with each record: bytes 0 and 32 of a payload are both combined
        // with mask[0].
        for (size_t i = 0; i < data.size(); i++) data[i] ^= mask[i % mask.size()];
        // The HMAC covers the masked bytes, those the client sees on the wire, and runs on from
        // record to record. Records of other types pass unmasked and are not hashed.
        hmac.Write(data);
        std::array<uint8_t, 20> sum = hmac.Sum();
        out.clear();
        st::PutHeader(out, st::kApplicationData, st::kTagSize + data.size());
        out.insert(out.end(), sum.begin(), sum.begin() + st::kTagSize);
        out.insert(out.end(), data.begin(), data.end());
        Error werr10 = co_await WriteAll(*client_, out);
        if (werr10) break;
      } else {
        Error werr = co_await WriteAll(*client_, r->bytes);
        if (werr) break;
      }
    }
    if (!switched_) (void)client_->Close();  // the handshake server ended the session
  }

  Task<Result<std::vector<uint8_t>>> V3Up(st::HmacSha1* c) {
    for (;;) {
      Result<Record> r = co_await ReadRecord(*client_, cin_);
      if (!r.ok()) {
        (void)hs_->Close();
        co_return r.error();
      }
      // An application-data record without the tag, such as the client's encrypted Finished,
      // belongs to the real handshake and is forwarded below.
      if (r->type == st::kApplicationData && st::CheckTag(*c, r->Payload())) {
        switched_ = true;
        (void)hs_->Close();
        co_return std::vector<uint8_t>(r->Payload().begin() + st::kTagSize, r->Payload().end());
      }
      Error werr3 = co_await WriteAll(*hs_, r->bytes);
      if (werr3) co_return werr3;
    }
  }

  Task<void> V3() {
    st::FrameReader hin;
    Result<Record> sh = co_await ReadRecord(*hs_, hin);
    if (!sh.ok()) co_return;
    std::array<uint8_t, 32> random{};
    const bool tls13 = ServerHello13(*sh, random);
    Error werr11 = co_await WriteAll(*client_, sh->bytes);
    if (werr11) co_return;
    if (!tls13) {
      // Not a handshake server this protocol can use: relay it plainly.
      std::vector<uint8_t> down = Pending(hin);
      // These bytes arrived with the ServerHello and sit in hin; RawRelay takes only the client's
      // leftovers, so they must be sent here.
      Error werr12 = co_await WriteAll(*client_, down);
      if (werr12) co_return;
      co_await RawRelay(client_, Pending(cin_), hs_);
      co_return;
    }
    std::string seed = o_.password;
    seed.append(reinterpret_cast<const char*>(random.data()), random.size());
    std::array<uint8_t, 32> mask{};
    SHA256(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), mask.data());
    // Three separate states: one for masked handshake records, one for client data and one for
    // server data. The letters keep the two data directions apart.
    st::HmacSha1 handshake(o_.password), c(o_.password), s(o_.password);
    handshake.Write(random);
    c.Write(random);
    c.Write(std::string_view("C"));
    s.Write(random);
    s.Write(std::string_view("S"));
    // hin moves along because it may already hold records that followed the ServerHello.
    std::tuple<Result<std::vector<uint8_t>>> first =
        co_await (V3Up(&c) && V3Down(mask, handshake, std::move(hin)));
    Result<std::vector<uint8_t>>& data_ahead = std::get<0>(first);
    if (!data_ahead.ok()) co_return;
    Result<net::ConnPtr> data = co_await Switch();
    if (!data.ok()) co_return;
    Error werr13 = co_await WriteAll(**data, *data_ahead);
    if (werr13) co_return;
    // c is the object V3Up checked the first data record with, so verification carries on from
    // there; s is used here for the first time.
    co_await (RecordsUp(*data, &c) && RecordsDown(*data, &s));
    (void)(*data)->Close();
  }

  const Options o_;
  Stats& s_;
  net::ConnPtr client_, hs_;
  st::FrameReader cin_;
  st::HmacSha1 hmac_;
  // One tag per record relayed to the client in version 2, in the order sent; V2Down adds them and
  // V2Up searches them.
  std::vector<std::vector<uint8_t>> tags_;
  bool switched_ = false;
  bool client_finished_ = false;
};

}  // namespace

Server::Server(Options options, Stats& stats)
    : accept_([options, &stats](net::ConnPtr c) -> Task<void> {
        // A new Handler per connection, because the reader, tags and flags describe a single
        // client. The coroutine's shared_ptr keeps it alive until Run ends.
        auto h = std::make_shared<Handler>(options, stats);
        co_await h->Run(std::move(c));
      }) {}

}  // namespace core::test::shadowtls
