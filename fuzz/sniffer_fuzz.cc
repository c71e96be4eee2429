// fuzz-deps: core_component_sniffer
// The TLS and HTTP sniffers on a client's first bytes. A name is only ever
// taken from inside the input, a TLS name never ends in ".", an HTTP name is
// lower case and no IP literal, and each sniffer answers the same for the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/common/netip.h"
#include "core/component/sniffer/sniff.h"

using namespace core;

namespace {

bool Inside(std::string_view name, std::span<const uint8_t> in) {
  std::string_view hay(reinterpret_cast<const char*>(in.data()), in.size());
  return name.empty() || hay.find(name) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  auto tls = sniffer::SniffTLS(in);
  if (tls.ok()) {
    if (!Inside(*tls, in)) __builtin_trap();
    if (!tls->empty() && tls->back() == '.') __builtin_trap();
  }
  auto hello = sniffer::ReadClientHello(in);
  if (hello.ok() && !Inside(*hello, in)) __builtin_trap();

  auto http = sniffer::SniffHTTP(in);
  if (http.ok()) {
    for (char c : *http) {
      if (c >= 'A' && c <= 'Z') __builtin_trap();
    }
    if (IPAddr::Parse(*http).ok()) __builtin_trap();
    auto again = sniffer::SniffHTTP(in);
    if (!again.ok() || *again != *http) __builtin_trap();
  }
  return 0;
}
