// fuzz-deps: core_transport_vmess core_testing
// The Mux.Cool server's frame reader, through an in-memory connection. Byte
// 0: how many bytes each read returns (1 to 63, or all); the rest is what the
// client sends before it ends its side. TCP sub-connections echo what they
// get, UDP ones send each datagram back to its address, and the client side
// drains the replies. The server must end with the connection and return
// nil exactly when the input is whole frames that parse (else
// ErrMuxBadFrame, or ErrUnexpectedEOF for a cut frame), and hand over only
// sub-connections with a destination.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/common/task_group.h"
#include "core/testing/memory_conn.h"
#include "core/transport/vmess/mux_server.h"

using namespace core;
namespace vm = core::transport::vmess;

namespace {

// What the server should make of the input, by the codec alone: nil, a bad
// frame, or a cut one.
Error Expected(std::span<const uint8_t> in) {
  vm::XUDPDecoder dec;
  while (!in.empty()) {
    vm::XUDPDecoder::Out out = dec.Feed(in);
    if (out.err) return vm::ErrMuxBadFrame;
    in = in.subspan(out.used);
    if (!out.frame || out.frame->status == vm::kMuxStatusKeepAlive) continue;
    std::optional<vm::MuxMeta> m = vm::ParseMuxMeta(out.frame->meta);
    if (!m || m->Status < vm::kMuxStatusNew || m->Status > vm::kMuxStatusEnd) return vm::ErrMuxBadFrame;
  }
  return dec.EndOfStream().Is(ErrEOF) ? Error() : ErrUnexpectedEOF;
}

Task<void> Run(std::span<const uint8_t> input, size_t max_read) {
  auto ex = co_await asio::this_coro::executor;
  std::pair<net::ConnPtr, net::ConnPtr> ends = test::MemoryConnPair(ex, {max_read});
  net::ConnPtr client = std::move(ends.first), server = std::move(ends.second);
  vm::MuxServerHandler h;
  h.NewConnection = [](net::ConnPtr c, net::Addr d) -> Task<Error> {
    if (!d.IsValid()) std::abort();
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < 1000; ++i) {
      IoResult r = co_await c->Read(buf);
      if (r.n > 0) {
        IoResult w = co_await c->Write(std::span(buf).first(r.n));
        if (w.err) break;
      }
      if (r.err) break;
    }
    co_return Error();
  };
  h.NewPacketConnection = [](net::PacketConnPtr pc, net::Addr d,
                             std::optional<std::array<uint8_t, 8>>) -> Task<Error> {
    if (!d.IsValid()) std::abort();
    std::vector<uint8_t> buf(65535);
    for (int i = 0; i < 1000; ++i) {
      net::PacketResult r = co_await pc->ReadFrom(buf);
      if (r.err) break;
      if (!r.addr.IsValid()) std::abort();
      IoResult w = co_await pc->WriteTo(std::span(buf).first(r.n), r.addr);
      if (w.err) break;
    }
    co_return Error();
  };
  TaskGroup tasks("fuzz");
  tasks.SpawnFn(ex, [client]() -> Task<void> {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      IoResult r = co_await client->Read(buf);
      if (r.err) break;
    }
  });
  IoResult w = co_await client->Write(input);
  if (w.err) std::abort();
  if (client->CloseWrite()) std::abort();
  Error err = co_await vm::ServeMux(server, std::move(h));
  const Error want = Expected(input);
  if (bool(err) != bool(want) || (want && !err.Is(want))) std::abort();
  (void)client->Close();  // teardown
  co_await tasks.Join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  BlockOn(Run(std::span(data + 1, size - 1), data[0] % 64));
  return 0;
}
