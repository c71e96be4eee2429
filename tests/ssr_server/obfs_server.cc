#include "tests/ssr_server/obfs_server.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/common/net/full_reader.h"
#include "core/common/net/wrapper.h"
#include "core/common/utils/fastrand.h"
#include "core/transport/ssr/obfs/obfs.h"

namespace core::test::ssr {

namespace obfs = core::transport::ssr::obfs;

namespace {

Error Bad(std::string_view what) { return Error::New(std::string("ssr test server: ") + std::string(what)); }

// Hands out `first` before reading the connection; the first write is
// prefixed with `reply_head`.
class HTTPServerConn final : public net::WrapperConn {
 public:
  HTTPServerConn(net::ConnPtr c, std::vector<uint8_t> first) : net::WrapperConn(std::move(c)), first_(std::move(first)) {}
  Task<IoResult> Read(std::span<uint8_t> b) override {
    if (off_ < first_.size()) {
      // A small buffer takes only part of first_; off_ remembers the position, and the connection
      // is not read until the rest has been handed out.
      const size_t n = std::min(b.size(), first_.size() - off_);
      std::memcpy(b.data(), first_.data() + off_, n);
      off_ += n;
      co_return IoResult{n, {}};
    }
    co_return co_await up_->Read(b);
  }
  Task<IoResult> Write(std::span<const uint8_t> b) override {
    if (sent_head_) co_return co_await up_->Write(b);
    // Set before the write suspends, so the response header is sent at most once, even if that
    // write fails.
    sent_head_ = true;
    std::string out =
        "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\n"
        "Server: nginx\r\nVary: Accept-Encoding\r\n\r\n";
    out.append(b.begin(), b.end());
    IoResult w = co_await up_->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
    // The count covers the caller's bytes alone; adding the header would report more than b holds.
    co_return IoResult{w.err ? 0 : b.size(), w.err};
  }

 private:
  std::vector<uint8_t> first_;
  size_t off_ = 0;
  bool sent_head_ = false;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not what the client sends
}

// Application-data records both ways.
class TLSServerConn final : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConn;
  Task<IoResult> Read(std::span<uint8_t> b) override {
    // left_ is the unread payload of the current record, so a new header is due only when it
    // reaches 0.
    if (left_ == 0) {
      Error err = co_await head_.Fill(*up_, 5);
      if (err) co_return IoResult{0, err};
      if (head_buf_[0] != 0x17 || head_buf_[1] != 0x03 || head_buf_[2] != 0x03) {
        co_return IoResult{0, Bad("record is not application data")};
      }
      // The length is big-endian: bytes 0x01 and 0x02 give 258.
      left_ = size_t{head_buf_[3]} << 8 | head_buf_[4];
      head_.Clear();
      // An empty record gives a read of 0 bytes without an error, and the next call reads a fresh
      // header.
      if (left_ == 0) co_return IoResult{};
    }
    // The read is capped at left_, or it would run into the next record's header and return it as
    // data.
    IoResult r = co_await up_->Read(b.first(std::min(b.size(), left_)));
    left_ -= r.n;
    co_return r;
  }
  Task<IoResult> Write(std::span<const uint8_t> b) override {
    pool::ByteBuffer out;
    // A TLS record holds at most 16384 plaintext bytes, so 40000 bytes become records of 16384,
    // 16384 and 7232. All of them go out in one write.
    for (size_t at = 0; at < b.size(); at += 16384) {
      obfs::packData(out, b.subspan(at, std::min<size_t>(16384, b.size() - at)));
    }
    IoResult w = co_await up_->Write(out.Bytes());
    co_return IoResult{w.err ? 0 : b.size(), w.err};
  }

 private:
  uint8_t head_buf_[5] = {};
  // head_ fills head_buf_, so Read checks the header directly in that array.
  net::FullReader head_{head_buf_};
  size_t left_ = 0;
};

}  // namespace

void FixedRandom::Read(std::span<uint8_t> out) {
  // The bytes are a running count that continues from call to call, which makes the output
  // reproducible.
  for (uint8_t& b : out) b = next_++;
}

uint64_t FixedRandom::IntN(uint64_t n) {
  // The bound is recorded first, so a test can check it even when the value is rejected.
  asked_.push_back(n);
  // Values come out in the order given, then 0 once they run out. A bound of 0 admits no value, so
  // it is reported as a failure.
  const uint64_t v = at_ < ints_.size() ? ints_[at_++] : 0;
  if (v >= n) {
    ADD_FAILURE() << "fixed random value " << v << " out of range " << n;
    return 0;
  }
  return v;
}

Task<Result<net::ConnPtr>> AcceptHTTP(net::ConnPtr c, HTTPRequestSeen* seen) {
  std::string got;
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    if (got.size() > 65536) co_return Bad("no end of the request header");
    uint8_t buf[4096];
    IoResult r = co_await c->Read(buf);
    got.append(reinterpret_cast<const char*>(buf), r.n);
    // An error that comes with the last bytes does not matter if the header is now complete.
    if (r.err && got.find("\r\n\r\n") == std::string::npos) co_return r.err;
    end = got.find("\r\n\r\n");
  }
  // Keeps the line break of the last header but not the blank line, so each line in head ends in
  // "\r\n" and the loop below always finds one.
  const std::string head = got.substr(0, end + 2);
  std::vector<uint8_t> first;
  size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  // The first and last spaces delimit the path; if they are the same, the line has only two parts.
  if (sp1 == std::string::npos || sp2 == sp1 || line.substr(sp2) != " HTTP/1.1") co_return Bad("request line");
  seen->method = line.substr(0, sp1);
  const std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // After the slash each byte takes three characters, so "/%48%69" has 7 and 6 % 3 is 0. This also
  // keeps path[i + 2] in range, and "/" alone gives no bytes.
  if (path.empty() || path[0] != '/' || (path.size() - 1) % 3 != 0) co_return Bad("path");
  for (size_t i = 1; i < path.size(); i += 3) {
    const int hi = HexDigit(path[i + 1]), lo = HexDigit(path[i + 2]);
    if (path[i] != '%' || hi < 0 || lo < 0) co_return Bad("path byte not escaped");
    first.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  seen->url_bytes = first;
  for (size_t at = line_end + 2; at < head.size();) {
    const size_t e = head.find("\r\n", at);
    seen->headers.push_back(head.substr(at, e - at));
    at = e + 2;
  }
  // Bytes after the blank line follow those from the path, so the reader sees one continuous
  // stream.
  first.insert(first.end(), got.begin() + static_cast<ptrdiff_t>(end + 4), got.end());
  co_return net::ConnPtr(std::make_shared<HTTPServerConn>(std::move(c), std::move(first)));
}

Task<Result<net::ConnPtr>> AcceptRandomHead(net::ConnPtr c, size_t* head_len) {
  // The head has no length: it is what arrives before the client waits for
  // our reply, and its CRC-32 checks it. Checking every prefix instead would
  // end it early whenever its last byte leaves the CRC state unchanged (one
  // head in 256).
  std::vector<uint8_t> head;
  for (;;) {
    uint8_t buf[103];
    // The buffer shrinks with what has already arrived, so the head never exceeds 103 bytes, and
    // the check below returns before the room becomes 0.
    IoResult r = co_await c->Read(std::span(buf).first(103 - head.size()));
    head.insert(head.end(), buf, buf + r.n);
    // Tested before the read error, so a complete head is accepted even if the connection ended
    // with it.
    if (head.size() >= 8 && crc32(0, head.data(), static_cast<uInt>(head.size())) == 0xffffffffu) break;
    if (r.err) co_return r.err;
    if (head.size() >= 103) co_return Bad("random head without its CRC-32");
  }
  *head_len = head.size();
  std::vector<uint8_t> reply(4 + utils::FastRandN(96));
  utils::FastRandRead(reply);
  IoResult w = co_await c->Write(reply);
  if (w.err) co_return w.err;
  co_return c;
}

Task<Result<net::ConnPtr>> AcceptTLSTicket(net::ConnPtr c, std::vector<uint8_t> key, TLSHelloSeen* seen) {
  uint8_t rec[5];
  Error err = co_await net::ReadFull(*c, rec);
  if (err) co_return err;
  if (rec[0] != 0x16 || rec[1] != 0x03 || rec[2] != 0x01) co_return Bad("not a handshake record");
  std::vector<uint8_t> body(size_t{rec[3]} << 8 | rec[4]);
  err = co_await net::ReadFull(*c, body);
  if (err) co_return err;
  // handshake type, length, version, random, session id
  if (body.size() < 4 + 2 + 32 + 33 + 32 + 2 || body[0] != 0x01 || body[1] != 0 ||
      (size_t{body[2]} << 8 | body[3]) != body.size() - 4 || body[4] != 0x03 || body[5] != 0x03 || body[38] != 0x20) {
    co_return Bad("ClientHello head");
  }
  // The session ID starts at 4 + 2 + 32 + 1 = 39. sid is a view into body, which must stay
  // unchanged while the tags are computed.
  const std::span<const uint8_t, 32> sid(body.data() + 39, 32);
  seen->session_id.assign(sid.begin(), sid.end());
  // The client random fills bytes 6 to 37: the first 22 are random, and the last 10, from byte 28,
  // must be the tag over them.
  const obfs::TicketTag tag = obfs::TicketHmac(key, sid, std::span(body).subspan(6, 22));
  if (!std::equal(tag.begin(), tag.end(), body.begin() + 28)) co_return Bad("client random tag");
  size_t at = 71;
  const size_t suites = size_t{body[at]} << 8 | body[at + 1];
  at += 2 + suites;
  at += 1 + body[at];  // compression methods
  const size_t ext_end = at + 2 + (size_t{body[at]} << 8 | body[at + 1]);
  // The extensions must end exactly where the message does; the loop relies on ext_end as its
  // bound.
  if (ext_end != body.size()) co_return Bad("extensions length");
  for (at += 2; at + 4 <= ext_end;) {
    const size_t type = size_t{body[at]} << 8 | body[at + 1], len = size_t{body[at + 2]} << 8 | body[at + 3];
    if (at + 4 + len > ext_end) co_return Bad("extension length");
    if (type == 0x0023) seen->ticket_len = len;
    if (type == 0x0000 && len >= 5) {
      // The name starts after the 4-byte extension header, a 2-byte list length, a type byte and a
      // 2-byte name length, which is 9 bytes in. The last three take 5 bytes of len, so the name
      // has len - 5.
      seen->server_name.assign(reinterpret_cast<const char*>(body.data() + at + 9), len - 5);
    }
    at += 4 + len;
  }
  // ServerHello with a tagged random, change_cipher_spec, Finished whose
  // last 10 bytes tag everything before.
  pool::ByteBuffer out;
  const uint8_t hello_head[] = {0x16, 0x03, 0x03, 0x00, 0x51, 0x02, 0x00, 0x00, 0x4d, 0x03, 0x03};
  out.Write(hello_head);
  uint8_t random[22];
  utils::FastRandRead(random);
  out.Write(random);
  // The server random is built as the client's is, 22 random bytes and a 10-byte tag over them,
  // with the client's session ID in both.
  out.Write(obfs::TicketHmac(key, sid, random));
  out.WriteByte(0x20);
  out.Write(sid);
  const uint8_t hello_tail[] = {0xc0, 0x2f, 0x00, 0x00, 0x05, 0xff, 0x01, 0x00, 0x01, 0x00,
                                0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
  out.Write(hello_tail);
  utils::FastRandRead(random);
  out.Write(random);
  // Copied before the tag is appended, because it covers everything written so far and the buffer
  // changes with the next write.
  std::vector<uint8_t> signed_part(out.Bytes().begin(), out.Bytes().end());
  out.Write(obfs::TicketHmac(key, sid, signed_part));
  IoResult w = co_await c->Write(out.Bytes());
  if (w.err) co_return w.err;
  // The client's finish.
  uint8_t fin[43];
  // 43 bytes are an 11-byte head, 22 random bytes and a 10-byte tag, so the tag covers the first
  // 33. Reading exactly that many leaves the first data record for TLSServerConn.
  err = co_await net::ReadFull(*c, fin);
  if (err) co_return err;
  const uint8_t fin_head[] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
  if (std::memcmp(fin, fin_head, sizeof fin_head) != 0) co_return Bad("finish head");
  const obfs::TicketTag fin_tag = obfs::TicketHmac(key, sid, std::span(fin).first(33));
  if (!std::equal(fin_tag.begin(), fin_tag.end(), fin + 33)) co_return Bad("finish tag");
  co_return net::ConnPtr(std::make_shared<TLSServerConn>(std::move(c)));
}

}  // namespace core::test::ssr
