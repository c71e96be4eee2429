// fuzz-deps: core_transport_ssr_protocol
// The ShadowsocksR protocols' readers of what a server sends. First byte:
// the low 3 bits pick the protocol (origin, auth_sha1_v4, auth_aes128_md5,
// auth_aes128_sha1, auth_chain_a, auth_chain_b), bit 3 the datagram reader,
// the high bits a piece size. Keys, randomness and time are fixed, so the
// client header (written first, as a connection does) is the same every
// run. Stream bytes fed whole and in pieces must give the same payload and
// the same failure; a datagram's payload must lie inside the datagram.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/transport/ssr/protocol/protocol.h"

using namespace core;
namespace protocol = core::transport::ssr::protocol;
namespace tools = core::transport::ssr::tools;

namespace {

class SsrFuzzRandom final : public tools::RandomSource {
 public:
  void Read(std::span<uint8_t> out) override {
    for (uint8_t& b : out) b = next_++;
  }

 private:
  uint8_t next_ = 1;
};

class SsrFuzzClock final : public TimeSource {
 public:
  WallTime Now() const override { return WallTime(std::chrono::seconds(1'700'000'000)); }
  MonoTime Monotonic() const override { return MonoTime(); }
  Task<void> Sleep(Duration) override { co_return; }
};

const char* const kSsrFuzzNames[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                                     "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};

protocol::ProtocolPtr SsrFuzzProtocol(int which) {
  const protocol::Sources sources{std::make_shared<SsrFuzzRandom>(), std::make_shared<SsrFuzzRandom>(),
                                  std::make_shared<SsrFuzzClock>()};
  Result<protocol::ProtocolPtr> p =
      protocol::PickProtocol(kSsrFuzzNames[which], protocol::Base{std::vector<uint8_t>(16, 0x42), 5, ""}, sources);
  if (!p.ok()) __builtin_trap();
  // The header first: auth_chain unmasks nothing before it.
  pool::ByteBuffer out;
  const uint8_t addr[] = {1, 127, 0, 0, 1, 0, 80};
  if ((*p)->Encode(out, addr)) __builtin_trap();
  return *p;
}

struct SsrFuzzRun {
  std::vector<uint8_t> out;
  std::string err;
  bool operator==(const SsrFuzzRun&) const = default;
};

SsrFuzzRun SsrFuzzFeed(int which, std::span<const uint8_t> in, size_t piece) {
  protocol::ProtocolPtr p = SsrFuzzProtocol(which);
  SsrFuzzRun run;
  std::vector<uint8_t> held;
  while (!in.empty()) {
    const std::span<const uint8_t> chunk = in.first(std::min(piece, in.size()));
    in = in.subspan(chunk.size());
    held.insert(held.end(), chunk.begin(), chunk.end());
    size_t consumed = 0;
    Error err = p->Decode(run.out, held, &consumed);
    if (consumed > held.size()) __builtin_trap();
    if (err) {
      run.err = err.Message();
      return run;
    }
    held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(consumed));
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int which = (data[0] & 7) % 6;
  const size_t piece = (data[0] >> 4) * 7 + 1;
  const std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 8) {
    protocol::ProtocolPtr p = SsrFuzzProtocol(which);
    std::vector<uint8_t> d(in.begin(), in.end());
    Result<std::span<uint8_t>> got = p->DecodePacket(d);
    if (got.ok() && (got->data() < d.data() || got->data() + got->size() > d.data() + d.size())) __builtin_trap();
    return 0;
  }
  const SsrFuzzRun whole = SsrFuzzFeed(which, in, in.size() + 1);
  if (!(whole == SsrFuzzFeed(which, in, piece))) __builtin_trap();
  return 0;
}
