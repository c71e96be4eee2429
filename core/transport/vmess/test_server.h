// A small VMess server side for tests (AEAD header only), built from the
// shared codec: it reads and checks a request, answers with the AEAD
// response header and then reads and writes chunks.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/common/net/full_reader.h"
#include "core/transport/vmess/vmess.h"

namespace core::transport::vmess::test {

struct ServerConn {
  net::ConnPtr c;
  RequestHeader req;
  int64_t time = 0;  // from the auth ID
  std::optional<ChunkOpener> in;
  std::optional<ChunkSealer> out;
  std::vector<uint8_t> buf;  // request bytes not yet opened
  size_t fresh = 0;
  std::vector<uint8_t> response;  // the sealed response header

  // The next chunk's payload; ErrEOF after the end chunk or the stream's end.
  Task<Result<std::vector<uint8_t>>> ReadChunk() {
    std::vector<uint8_t> tmp(65536);
    for (;;) {
      ChunkOpener::Out o = in->Next(buf, fresh);
      fresh = 0;
      if (o.err) co_return o.err;
      std::vector<uint8_t> payload(o.payload.begin(), o.payload.end());
      const bool chunk = o.chunk, eof = o.eof;
      buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(o.used));
      if (eof) co_return ErrEOF;
      if (chunk && in->Raw()) co_return payload;
      if (chunk) co_return payload;
      IoResult r = co_await c->Read(tmp);
      if (r.n == 0 && r.err) co_return r.err;
      buf.insert(buf.end(), tmp.begin(), tmp.begin() + static_cast<ptrdiff_t>(r.n));
      fresh = r.n;
    }
  }
  // One chunk of p; an empty p is the end chunk.
  Task<Error> WriteChunk(std::span<const uint8_t> p) {
    std::vector<uint8_t> sealed(ChunkSealer::MaxSealed(p.size()));
    const size_t n = out->Seal(p, sealed.data());
    IoResult w = co_await c->Write(std::span<const uint8_t>(sealed.data(), n));
    co_return w.err;
  }
};

// respond: write the response header now; else it is left in `response`.
inline Task<Result<std::shared_ptr<ServerConn>>> Accept(net::ConnPtr c, const Key16& id, bool respond = true) {
  const Key16 cmdKey = CmdKey(id);
  auto s = std::make_shared<ServerConn>();
  s->c = c;
  Key16 authID{};
  std::array<uint8_t, 18> sealed_len{};
  std::array<uint8_t, 8> nonce{};
  if (Error e = co_await net::ReadFull(*c, authID)) co_return e;
  std::optional<int64_t> t = OpenAuthID(cmdKey, authID);
  if (!t) co_return ErrAuthFailed;
  s->time = *t;
  if (Error e = co_await net::ReadFull(*c, sealed_len)) co_return e;
  if (Error e = co_await net::ReadFull(*c, nonce)) co_return e;
  Result<uint16_t> len = OpenAEADHeaderLength(cmdKey, authID, sealed_len, nonce);
  if (!len.ok()) co_return len.error();
  std::vector<uint8_t> sealed(size_t{*len} + 16);
  if (Error e = co_await net::ReadFull(*c, sealed)) co_return e;
  Result<std::vector<uint8_t>> plain = OpenAEADHeader(cmdKey, authID, nonce, sealed);
  if (!plain.ok()) co_return plain.error();
  Result<RequestHeader> h = DecodeRequestHeader(*plain);
  if (!h.ok()) co_return h.error();
  s->req = *h;
  const bool packet = h->Command == kCommandUDP;
  s->in.emplace(BodyParams{h->Sec, h->Option, h->BodyKey, h->BodyIV, packet});
  const Key16 rk = ResponseBodyKey(h->BodyKey, true), riv = ResponseBodyKey(h->BodyIV, true);
  s->out.emplace(BodyParams{h->Sec, h->Option, rk, riv, packet});
  s->response = SealAEADResponseHeader(rk, riv, h->ResponseHeader);
  if (!respond) co_return s;
  IoResult w = co_await c->Write(s->response);
  if (w.err) co_return w.err;
  co_return s;
}

}  // namespace core::transport::vmess::test
