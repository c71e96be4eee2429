// fuzz-deps: core_transport_hysteria_core
// The Hysteria record decoders on arbitrary bytes: the first byte picks the
// record (UDP message, server hello, server response, client hello, client
// request). A record that parses encodes back to the bytes it was read from
// (booleans as 0 or 1), and its size function agrees with the bytes taken.
// UDP messages also go through the reassembly, which never delivers more
// than it was given.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/transport/hysteria/core/protocol.h"

using namespace core;
namespace hy = core::transport::hysteria;

namespace {

void Same(std::span<const uint8_t> in, size_t size, const Result<pool::Buffer>& enc, bool bool_first) {
  if (!enc.ok() || enc->Len() != size || in.size() < size) __builtin_trap();
  auto out = enc->Bytes();
  for (size_t i = 0; i < size; i++) {
    uint8_t want = in[i];
    if (i == 0 && bool_first) want = want != 0;
    if (out[i] != want) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      // A stream of datagrams, each led by one length byte.
      hy::defragger d;
      size_t given = 0;
      std::span<const uint8_t> rest = in;
      while (!rest.empty()) {
        size_t n = std::min<size_t>(rest[0], rest.size() - 1);
        auto dgram = rest.subspan(1, n);
        rest = rest.subspan(1 + n);
        auto m = hy::ParseUDPMessage(dgram);
        if (!m.ok()) continue;
        Same(dgram, m->Size(), hy::EncodeUDPMessage(*m), false);
        given += m->Data.size();
        if (auto whole = d.Feed(std::move(*m))) {
          if (whole->Data.size() > given || whole->FragCount > 1) __builtin_trap();
        }
      }
      break;
    }
    case 1: {
      auto h = hy::ParseServerHello(in);
      if (h.ok()) Same(in, hy::ServerHelloSize(in), hy::EncodeServerHello(*h), true);
      break;
    }
    case 2: {
      auto r = hy::ParseServerResponse(in);
      if (r.ok()) Same(in, hy::ServerResponseSize(in), hy::EncodeServerResponse(*r), true);
      break;
    }
    case 3: {
      auto h = hy::ParseClientHello(in);
      if (h.ok()) Same(in, hy::ClientHelloSize(in), hy::EncodeClientHello(*h), false);
      break;
    }
    case 4: {
      auto r = hy::ParseClientRequest(in);
      if (r.ok()) Same(in, hy::ClientRequestSize(in), hy::EncodeClientRequest(*r), true);
      break;
    }
  }
  return 0;
}
