/*
 * Adjusts record lifetimes, stores replies in the answer cache and turns messages into empty
 * replies or address lists. updateMsgTTL ages each section through updateTTL, which measures from
 * that section's own minimalTTL, and putMsgToCache takes an entry's lifetime from the same
 * minimum. Nothing here keeps state between calls.
 */
#include "core/dns/util.h"

#include <algorithm>
#include <chrono>

#include "core/common/nnip/nnip.h"
#include "core/log/log.h"

namespace core::dns {

uint32_t minimalTTL(const std::vector<RR>& records) {
  if (records.empty()) return 0;
  uint32_t m = records.front().Ttl;
  for (const RR& rr : records) m = std::min(m, rr.Ttl);
  return m;
}

void updateTTL(std::vector<RR>& records, uint32_t ttl) {
  if (records.empty()) return;
  // Unsigned on purpose: a ttl above the smallest wraps delta round, and the
  // clamp below keeps every record's TTL as it was.
  const uint32_t delta = minimalTTL(records) - ttl;
  for (RR& rr : records) {
    // With TTLs 30 and 100 and ttl 10, delta is 20 and the results are 10 and 80. With ttl 40,
    // delta wraps to minus 10, so 30 becomes 40, exceeds its old value and is put back to 30.
    uint32_t v = rr.Ttl - delta;
    if (v < 1) {
      v = 1;
    } else if (v > rr.Ttl) {
      v = rr.Ttl;
    }
    rr.Ttl = v;
  }
}

void updateMsgTTL(Msg& m, uint32_t ttl) {
  updateTTL(m.Answer, ttl);
  updateTTL(m.Ns, ttl);
  updateTTL(m.Extra, ttl);
}

void setMsgTTL(Msg& m, uint32_t ttl) {
  for (auto* section : {&m.Answer, &m.Ns, &m.Extra}) {
    for (RR& rr : *section) rr.Ttl = ttl;
  }
}

void putMsgToCache(MsgCache& c, const std::string& key, const Msg& m, std::chrono::system_clock::time_point now) {
  if (!m.Question.empty() && m.Question.front().Qtype == TypeTXT &&
      m.Question.front().Name.starts_with("_acme-challenge")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: {}", m.Question.front().Name);
    return;
  }
  uint32_t ttl;
  if (!m.Answer.empty()) {
    ttl = minimalTTL(m.Answer);
  } else if (!m.Ns.empty()) {
    ttl = minimalTTL(m.Ns);
  } else if (!m.Extra.empty()) {
    ttl = minimalTTL(m.Extra);
  } else {
    log::Debugln("[DNS] response msg empty: {}", m.String());
    return;
  }
  // A smallest TTL of 0 is still stored, with an expiry equal to now.
  c.SetWithExpire(key, std::make_shared<const Msg>(m), now + std::chrono::seconds(ttl));
}

MsgPtr handleMsgWithEmptyAnswer(const Msg& request) {
  auto reply = std::make_shared<Msg>();
  reply->SetReply(request);
  reply->Rcode = RcodeSuccess;
  reply->Authoritative = true;
  reply->RecursionAvailable = true;
  return reply;
}

std::vector<IPAddr> msgToIP(const Msg& m) {
  std::vector<IPAddr> ips;
  for (const RR& rr : m.Answer) {
    if (rr.Type != TypeA && rr.Type != TypeAAAA) continue;
    IPAddr ip = nnip::IpToAddr(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rr.Rdata.data()),
                                                          rr.Rdata.size()));
    // Rdata that gives no valid address is dropped, so the list can be shorter than the number of
    // A and AAAA records.
    if (ip.IsValid()) ips.push_back(ip);
  }
  return ips;
}

}  // namespace core::dns
