// fuzz-deps: desktop_constant
// The desktop program's outside input: the service's JSON answers (login,
// version, the stored server map) and the encrypted store's sealed records.
// First byte: which one. A record sealed here must unseal to itself; a
// sealed record too short for its vector is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/constant/database.h"
#include "desktop/constant/service_model.h"

namespace dc = desktop::constant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  static const std::string key(32, 'k');
  switch (data[0] % 5) {
    case 0: (void)dc::DecodeLoginModel(in); break;
    case 1: (void)dc::DecodeVerModel(in); break;
    case 2: (void)dc::DecodeServerMap(in); break;
    case 3: {
      core::Result<std::string> plain = dc::Unseal(key, in);
      if (in.size() < 16 && (plain.ok() || !plain.error().Is(dc::ErrCipherTextTooShort))) std::abort();
      if (plain.ok() && plain->size() + 16 != in.size()) std::abort();
      break;
    }
    default: {
      core::Result<std::string> sealed = dc::Seal(key, in);
      if (!sealed.ok()) std::abort();
      core::Result<std::string> back = dc::Unseal(key, *sealed);
      if (!back.ok() || *back != in) std::abort();
      break;
    }
  }
  return 0;
}
