// fuzz-deps: core_transport_trojan core_testing
// The Trojan UDP frame head parser fed the input as the server's bytes: read
// the way the connection reads (exactly the bytes asked for each time) it
// must reach the same answer as with the whole input at once, never ask for
// bytes it already has, and accept only heads within the limits. Then the
// packet connection reads the same bytes through an in-memory connection
// (read buffer and bytes per read set by the input's size): what it delivers
// is the frames' payloads in order, all of them when the input is whole
// frames, each datagram piece with its frame's address.
#include <cstddef>
#include <cstdint>

#include <cstdlib>
#include <vector>

#include "core/testing/memory_conn.h"
#include "core/transport/trojan/trojan.h"

using namespace core;
using namespace core::transport;

namespace {

struct Datagram {
  net::Addr addr;
  std::vector<uint8_t> payload;
};

// The frames as a plain model reads them; *whole: the input is frames only.
std::vector<Datagram> Model(std::span<const uint8_t> in, bool* whole) {
  std::vector<Datagram> out;
  *whole = false;
  while (!in.empty()) {
    const trojan::FrameHead h = trojan::ParseFrameHead(in);
    if (h.err || h.need > 0) return out;
    in = in.subspan(h.size);
    const size_t n = std::min(h.length, in.size());
    out.push_back({net::Addr::Udp(*h.addr.UDPAddr()), {in.begin(), in.begin() + static_cast<ptrdiff_t>(n)}});
    if (n < h.length) return out;
    in = in.subspan(n);
  }
  *whole = true;
  return out;
}

Task<void> ReadPackets(std::span<const uint8_t> in, size_t room, size_t max_read) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = test::MemoryConnPair(ex, {max_read});
  IoResult w = co_await pair.second->Write(in);
  if (w.err) std::abort();
  if (pair.second->CloseWrite()) std::abort();
  trojan::PacketConn pc(pair.first);
  bool whole = false;
  const std::vector<Datagram> model = Model(in, &whole);
  std::vector<uint8_t> want, got, buf(room);
  for (const Datagram& d : model) want.insert(want.end(), d.payload.begin(), d.payload.end());
  size_t frame = 0, at = 0;  // where the delivered bytes are in the model
  bool taken = false;        // a piece of model[frame] has been delivered
  Error err;
  for (int i = 0; i < 100000; ++i) {
    net::PacketResult r = co_await pc.ReadFrom(buf);
    if (r.err) {
      err = r.err;
      break;
    }
    if (r.n > buf.size()) std::abort();
    // A read is one piece of one frame; a frame delivered whole is left.
    if (frame < model.size() && taken && at == model[frame].payload.size()) {
      ++frame;
      at = 0;
      taken = false;
    }
    if (frame >= model.size() || !(r.addr == model[frame].addr)) std::abort();
    at += r.n;
    taken = true;
    if (at > model[frame].payload.size()) std::abort();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  }
  if (got.size() > want.size() || !std::equal(got.begin(), got.end(), want.begin())) std::abort();
  // At a frame boundary the end of the stream is a failed address read.
  if (whole && (got != want || !err.Is(trojan::ErrReadAddr))) std::abort();
  (void)pair.first->Close();   // teardown
  (void)pair.second->Close();  // teardown
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const trojan::FrameHead whole = trojan::ParseFrameHead(in);
  if (!whole.err && whole.need == 0) {
    if (whole.size > size || whole.size > trojan::kMaxFrameHeadLen) __builtin_trap();
    if (whole.length > trojan::maxLength) __builtin_trap();
    if (whole.addr.Type() == socks5::kAtypDomainName || whole.addr.Empty()) __builtin_trap();
    if (whole.size != whole.addr.Size() + 4) __builtin_trap();
  }
  if (whole.need > 0 && (whole.short_err.IsNil() || !whole.err.IsNil())) __builtin_trap();

  size_t have = 0;
  for (;;) {
    const trojan::FrameHead h = trojan::ParseFrameHead(in.first(have));
    if (h.err || h.need == 0) {
      if (!(h.err == whole.err) || h.size != whole.size || h.length != whole.length || !(h.addr == whole.addr)) {
        __builtin_trap();
      }
      if (!h.err && have != h.size) __builtin_trap();  // asked for more than the head
      break;
    }
    if (have + h.need > size) {
      if (!(whole.short_err == h.short_err) || whole.need != have + h.need - size) __builtin_trap();
      break;
    }
    have += h.need;
  }
  BlockOn(ReadPackets(in, size % 97 + 1, size % 13));
  return 0;
}
