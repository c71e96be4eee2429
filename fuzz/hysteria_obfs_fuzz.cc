// fuzz-deps: core_transport_hysteria_obfs core_transport_hysteria_conns_wechat
// Both de-obfuscations of received datagrams on arbitrary bytes: XPlus
// (salt, then the keyed keystream) and the wechat-video header in front of
// it. The first byte gives the key's length; the key follows, then the
// datagram. A datagram of the salt or less, or a header or less, gives 0
// bytes, anything longer exactly its payload; obfuscating that payload again
// and de-obfuscating it gives it back.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/transport/hysteria/conns/wechat/wechat.h"
#include "core/transport/hysteria/obfs/obfs.h"

namespace hy = core::transport::hysteria;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t key_len = std::min<size_t>(data[0] % 64, size - 1);
  std::vector<uint8_t> key(data + 1, data + 1 + key_len);
  std::span<const uint8_t> dgram(data + 1 + key_len, size - 1 - key_len);
  hy::obfs::XPlusObfuscator x(key);
  std::vector<uint8_t> out(dgram.size() + 32);
  size_t n = x.Deobfuscate(dgram, out);
  if (n != (dgram.size() > 16 ? dgram.size() - 16 : 0)) __builtin_trap();
  std::vector<uint8_t> again(n + 16), back(n + 1);
  if (x.Obfuscate(std::span(out.data(), n), again) != n + 16) __builtin_trap();
  if (x.Deobfuscate(again, back) != n || !std::equal(back.begin(), back.begin() + static_cast<ptrdiff_t>(n), out.begin()))
    __builtin_trap();

  size_t w = hy::conns::wechat::Unwrap(x, dgram, out);
  if (w != (dgram.size() > 13 + 16 ? dgram.size() - 13 - 16 : 0)) __builtin_trap();
  hy::obfs::DummyObfuscator dummy;
  size_t d = hy::conns::wechat::Unwrap(dummy, dgram, out);
  if (d != (dgram.size() > 13 ? dgram.size() - 13 : 0)) __builtin_trap();
  return 0;
}
