// fuzz-deps: core_component_tun
// Packets as the TUN adapter delivers them. A packet that parses stays within
// its bytes; its transport header parses within the packet; rewriting a TCP
// packet keeps a right checksum right; a reset built for it parses. Every
// fragment goes through one reassembler (bounded, so a long run must not
// grow it), and what it returns is a whole packet that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/component/tun/packet.h"

using namespace core::tun::packet;

namespace {

Reassembler& Shared() {
  static Reassembler r({.max_datagrams = 8, .max_bytes = 256 << 10, .timeout = std::chrono::seconds(30)});
  return r;
}

void Check(std::span<const uint8_t> p, int depth) {
  IPHeader h;
  if (ParseIP(p, &h) != Status::kOk) return;
  if (h.header_len > h.total_len || h.total_len > p.size()) std::abort();
  if (h.fragment) {
    static uint64_t tick = 0;
    auto whole = Shared().Add(p, h, std::chrono::steady_clock::time_point(std::chrono::seconds(++tick / 64)));
    if (Shared().BufferedBytes() > (256 << 10) || Shared().Pending() > 8) std::abort();
    if (whole) {
      IPHeader w;
      if (ParseIP(*whole, &w) != Status::kOk || w.fragment || w.total_len != whole->size()) std::abort();
      if (depth == 0) Check(*whole, 1);
    }
    return;
  }
  auto l4 = p.subspan(h.header_len, h.total_len - h.header_len);
  if (h.protocol == kProtoTCP) {
    TcpHeader t;
    if (ParseTcp(l4, &t) != Status::kOk) return;
    if (t.header_len > l4.size()) std::abort();
    bool ok = TransportChecksumOk(p, h);
    std::vector<uint8_t> copy(p.begin(), p.begin() + h.total_len);
    Endpoint src{h.dst, 1025}, dst{h.src, 65000};
    RewriteTcp(copy, h, src, dst);
    IPHeader r;
    if (ParseIP(copy, &r) != Status::kOk || !(r.src == h.dst) || !(r.dst == h.src)) std::abort();
    if (ok && !TransportChecksumOk(copy, r)) std::abort();
    auto rst = BuildReset(copy, r, t);
    if (!rst.empty()) {
      IPHeader rh;
      if (ParseIP(rst, &rh) != Status::kOk || !TransportChecksumOk(rst, rh)) std::abort();
    }
  } else if (h.protocol == kProtoUDP) {
    UdpHeader u;
    if (ParseUdp(l4, &u) != Status::kOk) return;
    if (u.payload_len + 8 > l4.size()) std::abort();
    // The payload sent back at a small MTU reassembles to one packet again.
    Reassembler local;
    std::vector<uint8_t> scratch;
    std::optional<std::vector<uint8_t>> got;
    size_t parts = 0;
    BuildUdp({h.dst, u.dst_port}, {h.src, u.src_port}, l4.subspan(8, u.payload_len), 1280, 9, scratch,
             [&](std::span<const uint8_t> frag) {
               ++parts;
               IPHeader fh;
               if (ParseIP(frag, &fh) != Status::kOk) std::abort();
               if (!fh.fragment) {
                 got.emplace(frag.begin(), frag.end());
               } else if (auto w = local.Add(frag, fh, {})) {
                 got = std::move(w);
               }
             });
    if (!got) std::abort();
    IPHeader g;
    if (ParseIP(*got, &g) != Status::kOk || !TransportChecksumOk(*got, g)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(std::span<const uint8_t>(data, size), 0);
  return 0;
}
