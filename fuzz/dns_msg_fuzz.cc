// fuzz-deps: core_dns
// A DNS message as it arrives from a server or a client. Whatever parses must
// pack again and parse back to the same message, and packing twice gives the
// same bytes; the TTL routines and address extraction run on it without
// touching the EDNS record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/dns/msg.h"
#include "core/dns/util.h"

using namespace core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<dns::Msg> m = dns::Msg::Unpack(std::span<const uint8_t>(data, size));
  if (!m.ok()) return 0;
  (void)m->String();
  Result<std::vector<uint8_t>> wire = m->Pack();
  if (!wire.ok()) {
    // Only growth past the largest message may refuse a parsed one (rdata
    // names that came compressed are written whole).
    if (wire.error() != dns::ErrTooLarge) std::abort();
    return 0;
  }
  Result<dns::Msg> back = dns::Msg::Unpack(*wire);
  if (!back.ok() || !(*back == *m)) std::abort();
  Result<std::vector<uint8_t>> again = back->Pack();
  if (!again.ok() || *again != *wire) std::abort();

  // TTLs only go down, and none that was above 0 reaches 0.
  dns::Msg copy = *m;
  dns::updateMsgTTL(copy, 1);
  const std::vector<dns::RR>* before[] = {&m->Answer, &m->Ns, &m->Extra};
  const std::vector<dns::RR>* after[] = {&copy.Answer, &copy.Ns, &copy.Extra};
  for (int s = 0; s < 3; ++s) {
    for (size_t i = 0; i < before[s]->size(); ++i) {
      const uint32_t was = (*before[s])[i].Ttl, now = (*after[s])[i].Ttl;
      if (now > was || (was > 0 && now < 1)) std::abort();
    }
  }
  dns::setMsgTTL(copy, 7);
  if (copy.Opt != m->Opt || copy.Rcode != m->Rcode) std::abort();
  for (const IPAddr& ip : dns::msgToIP(copy)) {
    if (!ip.IsValid()) std::abort();
  }
  for (const dns::RR& rr : m->Answer) (void)rr.Target();
  return 0;
}
