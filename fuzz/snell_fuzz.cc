// fuzz-deps: core_transport_snell core_testing
// The Snell reply and datagram readers fed the input as the server's bytes.
// The reply decoder, given the input whole and in pieces of a size the
// first byte picks (never more than it asks for), must take the same bytes
// and reach the same answer, and never take past the reply. The datagram
// parser must cut the input into its header and the rest. Then the input
// goes through a real client stream: the server's reply byte and the input
// as one chunk, read by the packet connection into a buffer whose size the
// input's length picks; it must deliver what the parser says, cut to the
// buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/testing/memory_conn.h"
#include "core/transport/snell/snell.h"

using namespace core;
using namespace core::transport;

namespace {

struct ReplyRun {
  size_t used = 0;
  bool done = false;
  std::string err;
  bool operator==(const ReplyRun&) const = default;
};

ReplyRun DecodeReply(std::span<const uint8_t> in, size_t piece) {
  snell::ReplyDecoder d;
  ReplyRun run;
  while (!d.Done() && run.used < in.size()) {
    const size_t need = d.Need();
    if (need == 0) __builtin_trap();
    const size_t take = std::min({piece, need, in.size() - run.used});
    const size_t n = d.Feed(in.subspan(run.used, take));
    if (n == 0 || n > take) __builtin_trap();
    run.used += n;
  }
  run.done = d.Done();
  if (run.done && d.Need() != 0) __builtin_trap();
  if (d.Err()) run.err = d.Err().Message();
  return run;
}

Task<void> ReadThroughStream(std::span<const uint8_t> in, size_t room) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = test::MemoryConnPair(ex);
  static const std::string psk = "fuzz";
  const std::span<const uint8_t> key(reinterpret_cast<const uint8_t*>(psk.data()), psk.size());
  auto client = snell::StreamConn(pair.first, key, 3);
  snell::shadowaead::Conn server(pair.second, snell::CipherFor(key, 3));
  std::vector<uint8_t> first(1 + in.size());
  first[0] = snell::ResponseTunnel;
  if (!in.empty()) std::memcpy(first.data() + 1, in.data(), in.size());
  // The reply byte in the datagram's chunk: the client reads the reply
  // alone and the datagram behind it with its next read.
  IoResult w = co_await server.Write(first);
  if (w.err) std::abort();
  if (pair.second->CloseWrite()) std::abort();  // an empty datagram then reads the end
  auto pc = snell::PacketConn(client);
  std::vector<uint8_t> buf(room);
  net::PacketResult r = co_await pc->ReadFrom(buf);
  const snell::ParsedPacket want = snell::ParsePacket(in);
  if (want.err) {
    if (!r.err.Is(want.err) && !(in.empty() && r.err)) std::abort();
  } else {
    if (r.err) std::abort();
    const size_t n = std::min(room, want.payload.size());
    if (r.n != n || std::memcmp(buf.data(), want.payload.data(), n) != 0) std::abort();
    if (!(r.addr == net::Addr::Udp(want.addr))) std::abort();
  }
  (void)pair.first->Close();   // teardown
  (void)pair.second->Close();  // teardown
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] % 8 + 1;
  const std::span<const uint8_t> in(data + 1, size - 1);

  const ReplyRun whole = DecodeReply(in, in.size() + 1);
  if (!(whole == DecodeReply(in, piece))) __builtin_trap();
  // The reply never takes more than its own bytes: a status, and for an
  // error a code, a length and that many bytes of message.
  if (whole.done) {
    const size_t expect = in[0] == snell::ResponseError ? 3 + in[2] : 1;
    if (whole.used != expect) __builtin_trap();
    if ((in[0] == snell::ResponseTunnel) != whole.err.empty()) __builtin_trap();
  }

  const snell::ParsedPacket p = snell::ParsePacket(in);
  if (!p.err) {
    const size_t head = in[0] == 4 ? 7 : 19;
    if ((in[0] != 4 && in[0] != 6) || p.payload.data() != in.data() + head || p.payload.size() != in.size() - head) {
      __builtin_trap();
    }
    if (p.addr.Addr().Is4() != (in[0] == 4)) __builtin_trap();
  }
  if (in.size() <= snell::kMaxPiece - 1) BlockOn(ReadThroughStream(in, size % 61 + 1));
  return 0;
}
