// fuzz-deps: core_transport_vmess core_testing
// The VMess server's request reader with fixed users (alice: alterId 0; bob:
// alterId 2) on a fixed clock, through an in-memory connection. Byte 0: how
// many bytes each read returns (1 to 63, or all); byte 1: the mode; the rest
// is the input:
//   mode 0: the client's stream is the input as it is: no user can be
//           authenticated from it by chance, so nothing may be handed over;
//   mode 1: a valid AEAD auth ID and header length for alice, then the input
//           as the header's plaintext, sealed: handed over exactly when the
//           plaintext decodes;
//   mode 2: bob's legacy auth hash for now, then the input under the legacy
//           header stream: handed over exactly when the prefix that the
//           header's own fields say is its length decodes.
// Whatever is handed over is read to its end, whatever its security.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/common/utils/uuid.h"
#include "core/testing/fake_clock.h"
#include "core/testing/memory_conn.h"
#include "core/transport/vmess/server.h"

using namespace core;
namespace vm = core::transport::vmess;

namespace {

constexpr std::string_view kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kBob = "9d5b2b8e-3f1a-4c55-a7a2-0e4f1b6c7d80";

class Drain final : public vm::ServerHandler {
 public:
  int handed = 0;
  Task<Error> NewConnection(ContextPtr, net::ConnPtr conn, vm::ServerMetadata) override {
    ++handed;
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < 100000; ++i) {
      if ((co_await conn->Read(buf)).err) break;
    }
    (void)conn->Close();
    co_return Error();
  }
  Task<Error> NewPacketConnection(ContextPtr, net::PacketConnPtr conn, vm::ServerMetadata) override {
    ++handed;
    std::vector<uint8_t> buf(65535);
    for (int i = 0; i < 100000; ++i) {
      if ((co_await conn->ReadFrom(buf)).err) break;
    }
    (void)conn->Close();
    co_return Error();
  }
};

// The length the legacy reader takes from plaintext; 0 when it cannot tell.
size_t LegacyLength(std::span<const uint8_t> plain) {
  size_t have = 0;
  for (;;) {
    Result<size_t> need = vm::RequestHeaderNeed(plain.first(have));
    if (!need.ok() || *need > plain.size()) return 0;
    if (*need == have) return have;
    have = *need;
  }
}

Task<void> Run(std::span<const uint8_t> input, size_t max_read, uint8_t mode) {
  auto ex = co_await asio::this_coro::executor;
  auto clock = std::make_shared<test::FakeClock>();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
  auto handler = std::make_shared<Drain>();
  auto service = vm::Service::New(handler, {clock, false});
  if (service->UpdateUsers({"alice", "bob"}, {std::string(kAlice), std::string(kBob)}, {0, 2})) std::abort();
  if (service->Start()) std::abort();

  std::vector<uint8_t> stream;
  bool want = false;
  mode %= 3;
  if (mode == 0) {
    stream.assign(input.begin(), input.end());
  } else if (mode == 1) {
    const uint8_t r[4] = {1, 2, 3, 4}, nonce[8] = {5, 6, 7, 8, 9, 10, 11, 12};
    const vm::Key16 cmd = vm::CmdKey(utils::UUID::FromString(kAlice)->Bytes());
    stream = vm::SealAEADHeader(cmd, input.first(std::min<size_t>(input.size(), 65535)), now, r, nonce);
    want = vm::DecodeRequestHeader(input.first(std::min<size_t>(input.size(), 65535))).ok();
  } else {
    const vm::Key16 id = utils::UUID::FromString(kBob)->Bytes();
    stream = vm::SealLegacyHeader(id, vm::CmdKey(id), input, now);
    const size_t len = LegacyLength(input);
    want = len > 0 && vm::DecodeRequestHeader(input.first(len)).ok();
  }
  auto pair = test::MemoryConnPair(ex, {max_read});
  IoResult w = co_await pair.first->Write(stream);
  if (w.err) std::abort();
  if (pair.first->CloseWrite()) std::abort();
  Error err = co_await service->NewConnection(Context::Background(), pair.second, net::Addr());
  if ((handler->handed == 1) != want) std::abort();
  if (!want && !err) std::abort();
  (void)pair.first->Close();   // teardown
  (void)pair.second->Close();  // teardown
  co_await service->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  BlockOn(Run(std::span(data + 2, size - 2), data[0] % 64, data[1]));
  return 0;
}
