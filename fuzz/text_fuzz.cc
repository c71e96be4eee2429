// fuzz-deps: core_common core_common_utils core_common_structure
// The small text parsers of configuration values: IP addresses, prefixes and
// address-port pairs, host:port, ports, durations, integer ranges, UUIDs and
// the option decoder's number texts. Each gets the whole input as text; what
// parses must print as a text that parses back to the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/common/hostport.h"
#include "core/common/netip.h"
#include "core/common/structure/number_text.h"
#include "core/common/timefmt.h"
#include "core/common/utils/ranges.h"
#include "core/common/utils/uuid.h"

using namespace core;

namespace {

// Runs several independent parsers over the same bytes, with no state passed between the checks.
// Text that a parser refuses is normally skipped; only an accepted value is tested. Most checks
// print the value and parse it again, while ranges and number widths are tested against bounds.
// The first broken rule ends in Fail, which reports to stderr and aborts, so the run stops there.
[[noreturn]] void Fail(const char* what, std::string_view in, const std::string& printed) {
  // The precision bounds the read because the view has no terminating NUL; a NUL inside the input
  // still cuts the printed text short.
  std::fprintf(stderr, "%s: input \"%.*s\" printed as \"%s\"\n", what, static_cast<int>(in.size()), in.data(),
               printed.c_str());
  std::abort();
}

void Addresses(std::string_view s) {
  if (auto a = IPAddr::Parse(s); a.ok()) {
    const std::string text = a->String();
    auto back = IPAddr::Parse(text);
    if (!back.ok() || *back != *a) Fail("IPAddr round trip", s, text);
    if (a->Unmap().Is4In6()) Fail("Unmap left a mapped address", s, text);
    (void)a->Next();
    (void)a->Prev();
    // Results are dropped, so this looks only for crashes; 64, 127 and 128 exceed the 32 bits of
    // an IPv4 address.
    for (int bits : {0, 7, 31, 64, 127, 128}) (void)a->Masked(bits);
  }
  if (auto p = IPPrefix::Parse(s); p.ok()) {
    const std::string text = p->String();
    auto back = IPPrefix::Parse(text);
    if (!back.ok() || *back != *p) Fail("IPPrefix round trip", s, text);
    const IPPrefix m = p->Masked();
    if (!m.Contains(p->Addr())) Fail("prefix does not contain its own address", s, text);
    if (!m.Overlaps(*p)) Fail("prefix does not overlap itself", s, text);
  }
  if (auto ap = AddrPort::Parse(s); ap.ok()) {
    const std::string text = ap->String();
    auto back = AddrPort::Parse(text);
    if (!back.ok() || *back != *ap) Fail("AddrPort round trip", s, text);
  }
}

void HostPorts(std::string_view s) {
  if (auto hp = SplitHostPort(s); hp.ok()) {
    const std::string joined = JoinHostPort(hp->first, hp->second);
    // The split pairs are compared, not the texts, so the joined form may be spelled differently
    // from the input.
    auto back = SplitHostPort(joined);
    if (!back.ok() || *back != *hp) Fail("host:port round trip", s, joined);
  }
  if (auto port = ParsePort(s); port.ok()) {
    const std::string text = std::to_string(*port);
    auto back = ParsePort(text);
    if (!back.ok() || *back != *port) Fail("port round trip", s, text);
  }
}

void Durations(std::string_view s) {
  auto d = ParseDuration(s);
  if (!d.ok()) return;
  const std::string text = FormatDuration(*d);
  auto back = ParseDuration(text);
  if (!back.ok() || *back != *d) Fail("duration round trip", s, text);
}

template <class T>
void Ranges(std::string_view s) {
  auto r = utils::NewIntRanges<T>(s);
  if (!r.ok()) return;
  for (const auto& range : *r) {
    if (range.Start() > range.End()) Fail("range start after its end", s, "");
    // Check asks the whole list, so an end covered by another range passes too.
    if (!r->Check(range.Start()) || !r->Check(range.End())) Fail("range misses its own ends", s, "");
  }
}

void UUIDs(std::string_view s) {
  if (auto u = utils::UUID::FromString(s); u.ok()) {
    const std::string text = u->String();
    auto back = utils::UUID::FromString(text);
    if (!back.ok() || *back != *u) Fail("UUID round trip", s, text);
  }
  // Called for any text, valid UUID or not, and must succeed even on empty input.
  if (!utils::UUIDMap(s).ok()) Fail("UUIDMap failed", s, "");
}

void Numbers(std::string_view s) {
  for (int bits : {8, 16, 32, 64}) {
    if (auto i = structure::ParseInt(s, bits); i.ok() && bits < 64) {
      // For 8 bits lim is 128, allowing -128 to 127. Width 64 is left out because its limit, 2^63,
      // does not fit int64_t.
      const int64_t lim = int64_t{1} << (bits - 1);
      if (*i < -lim || *i >= lim) Fail("ParseInt out of its width", s, std::to_string(*i));
    }
    if (auto u = structure::ParseUint(s, bits); u.ok() && bits < 64) {
      // At 8 bits, 255 shifts to 0 and passes, 256 shifts to 1 and fails. Shifting by 64 would be
      // undefined, hence the bits < 64 test.
      if (*u >> bits) Fail("ParseUint out of its width", s, std::to_string(*u));
    }
  }
  // NaN never equals itself, so it is excluded; infinities must survive the round trip.
  if (auto f = structure::ParseFloat(s, 64); f.ok() && !std::isnan(*f)) {
    const std::string text = structure::FormatFloat(*f);
    auto back = structure::ParseFloat(text, 64);
    if (!back.ok() || *back != *f) Fail("float round trip", s, text);
  }
  if (auto f = structure::ParseFloat(s, 32); f.ok() && std::isfinite(*f)) {
    // A value already rounded to float survives narrowing unchanged; the double nearest 0.1 would
    // not.
    if (static_cast<double>(static_cast<float>(*f)) != *f) Fail("32-bit float not rounded", s, "");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  Addresses(s);
  HostPorts(s);
  Durations(s);
  Ranges<uint16_t>(s);
  Ranges<int32_t>(s);
  Ranges<uint64_t>(s);
  UUIDs(s);
  Numbers(s);
  return 0;
}
