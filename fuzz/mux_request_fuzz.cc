// fuzz-deps: core_transport_mux
// The prefix parsers of the multiplexing preamble, stream request, status
// and datagrams: a parser that asks for more never fails on the bytes it
// saw, a value takes no more than it was given and parses the same from
// exactly those bytes. The first byte picks the parser.
#include <cstddef>
#include <cstdint>

#include "core/transport/mux/request.h"

using namespace core;
namespace mux = core::transport::mux;

namespace {

template <class R, class F>
void Check(std::span<const uint8_t> in, F parse) {
  const R r = parse(in);
  if (r.need > 0) {
    if (r.err || r.size != 0) __builtin_trap();
    return;
  }
  if (r.err) return;
  if (r.size == 0 || r.size > in.size()) __builtin_trap();
  const R again = parse(in.first(r.size));
  if (again.need != 0 || again.err || again.size != r.size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: Check<mux::SessionRequestPrefix>(in, [](auto b) { return mux::ParseSessionRequest(b); }); break;
    case 1: Check<mux::StreamRequestPrefix>(in, [](auto b) { return mux::ParseStreamRequest(b); }); break;
    case 2: Check<mux::StatusPrefix>(in, [](auto b) { return mux::ParseStatus(b); }); break;
    case 3: Check<mux::DatagramPrefix>(in, [](auto b) { return mux::ParseDatagram(b, false); }); break;
    case 4: Check<mux::DatagramPrefix>(in, [](auto b) { return mux::ParseDatagram(b, true); }); break;
  }
  return 0;
}
