// Message routines of the resolver and the handler chain: TTL arithmetic, the
// answer-cache insert, empty replies and address extraction.
//
// The TTL routines touch the records of the answer, authority and additional
// sections. The EDNS OPT record is not among them (Msg::Opt): its TTL field
// holds the extended RCODE, version and flags, and rewriting it would corrupt
// the message.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/cache/lru_cache.h"
#include "core/common/netip.h"
#include "core/dns/exchange.h"
#include "core/dns/msg.h"

namespace core::dns {

// The resolver's answer cache: question key -> a message nobody changes.
using MsgCache = cache::LruCache<std::string, std::shared_ptr<const Msg>>;

// The smallest TTL of a non-empty list (0 for an empty one).
uint32_t minimalTTL(const std::vector<RR>& records);
// Lowers every TTL by the same amount until the smallest equals ttl; a ttl
// above the smallest changes nothing; no TTL drops below 1.
void updateTTL(std::vector<RR>& records, uint32_t ttl);
// updateTTL on each of the three sections on its own.
void updateMsgTTL(Msg& m, uint32_t ttl);
// Every record of the three sections gets ttl.
void setMsgTTL(Msg& m, uint32_t ttl);

// Stores a copy of m under key, expiring after the smallest TTL of the
// answer section (else authority, else additional); nothing for an empty
// message or a TXT "_acme-challenge" question. now: the cache's clock.
void putMsgToCache(MsgCache& c, const std::string& key, const Msg& m,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A NOERROR reply to request with AA and RA set and no records.
MsgPtr handleMsgWithEmptyAnswer(const Msg& request);

// The addresses of the answer section's A and AAAA records, in order;
// IPv4-mapped addresses become IPv4.
std::vector<IPAddr> msgToIP(const Msg& m);

}  // namespace core::dns
