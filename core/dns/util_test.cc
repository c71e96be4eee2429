/*
 * Checks the TTL arithmetic, the choice of cache lifetime, the empty reply and the address
 * extraction. WithTTLs and TTLs convert between bare numbers and records, so the cases can be
 * written as lists of TTLs. Reply builds a message with every section filled plus an OPT record,
 * and the section and cache tests derive their inputs from it.
 */
#include "core/dns/util.h"

#include <gtest/gtest.h>

namespace core::dns {
namespace {

std::vector<RR> WithTTLs(std::initializer_list<uint32_t> ttls) {
  std::vector<RR> rrs;
  for (uint32_t t : ttls) rrs.push_back(RR::NewA("a.", t, IPAddr::V4(1, 2, 3, 4)));
  return rrs;
}

std::vector<uint32_t> TTLs(const std::vector<RR>& rrs) {
  std::vector<uint32_t> v;
  for (const RR& rr : rrs) v.push_back(rr.Ttl);
  return v;
}

TEST(MsgTTL, UpdateTTLLowersAllByTheSameAmount) {
  struct Case {
    std::initializer_list<uint32_t> in;
    uint32_t ttl;
    std::vector<uint32_t> want;
  };
  // The {0, 5} case has delta 0, yet its first record rises to 1: the lower bound wins even over a
  // TTL that was 0 before.
  const Case cases[] = {
      {{30, 100}, 10, {10, 80}},
      {{30, 100}, 40, {30, 100}},  // above the smallest: unchanged
      {{30, 100}, 0, {1, 70}},     // never 0
      {{100, 30}, 30, {100, 30}},
      {{0, 5}, 0, {1, 5}},
      {{7}, 3, {3}},
  };
  for (const Case& c : cases) {
    std::vector<RR> rrs = WithTTLs(c.in);
    updateTTL(rrs, c.ttl);
    EXPECT_EQ(TTLs(rrs), c.want) << "ttl " << c.ttl;
  }
  std::vector<RR> none;
  updateTTL(none, 5);
  EXPECT_EQ(minimalTTL(WithTTLs({9, 3, 12})), 3u);
  EXPECT_EQ(minimalTTL(none), 0u);
}

// The smallest TTLs of the sections are 60, 900 and 20, all different, so a lifetime read back
// from the cache tells which section it came from.
Msg Reply() {
  Msg m;
  m.SetQuestion("www.example.com.", TypeA);
  m.Response = true;
  m.Answer = WithTTLs({60, 300});
  m.Ns = WithTTLs({900});
  m.Extra = WithTTLs({20, 40});
  // An OPT record whose TTL field would read 0x01008000: extended RCODE 1,
  // version 0, DO.
  m.Opt = Edns{1232, 0, 0x8000, {}};
  // This code is 16, too large for the four header bits: the header carries 0 and the OPT record
  // carries the upper part, 1.
  m.Rcode = RcodeBadVers;
  return m;
}

TEST(MsgTTL, SectionRoutinesLeaveTheOptRecordAlone) {
  Msg m = Reply();
  updateMsgTTL(m, 10);
  // Each section has its own delta: 50 for the answer (300 becomes 250), 890 for the authority and
  // 10 for the additional records (40 becomes 30).
  EXPECT_EQ(TTLs(m.Answer), (std::vector<uint32_t>{10, 250}));
  EXPECT_EQ(TTLs(m.Ns), (std::vector<uint32_t>{10}));
  EXPECT_EQ(TTLs(m.Extra), (std::vector<uint32_t>{10, 30}));
  setMsgTTL(m, 1);
  EXPECT_EQ(TTLs(m.Answer), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(TTLs(m.Extra), (std::vector<uint32_t>{1, 1}));
  // On the wire the OPT record still says extended RCODE 1, version 0, DO.
  Result<std::vector<uint8_t>> wire = m.Pack();
  ASSERT_TRUE(wire.ok());
  // Root name, type 41 (OPT), UDP size 1232 (0x04D0), extended RCODE 1, version 0, flags 0x8000
  // and an empty option list. The record is packed last, so it is compared with the end of the
  // message.
  const std::vector<uint8_t> opt_tail = {0, 0, 41, 0x04, 0xD0, 0x01, 0x00, 0x80, 0x00, 0, 0};
  ASSERT_GE(wire->size(), opt_tail.size());
  EXPECT_TRUE(std::equal(opt_tail.begin(), opt_tail.end(), wire->end() - static_cast<long>(opt_tail.size())));
  Result<Msg> back = Msg::Unpack(*wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Rcode, RcodeBadVers);
  EXPECT_EQ(back->Opt, m.Opt);
}

TEST(MsgCache, PutMsgToCacheTakesTheFirstNonEmptySection) {
  struct Case {
    const char* name;
    Msg msg;
    int64_t ttl;  // -1: not stored
  };
  Msg full = Reply();
  // Each of the next messages is the one before with one more section cleared, down to none.
  Msg ns_only = full;
  ns_only.Answer.clear();
  Msg extra_only = ns_only;
  extra_only.Ns.clear();
  Msg empty = extra_only;
  empty.Extra.clear();
  Msg acme = full;
  // Both acme messages keep the answer records, so only the question decides. The pair shows that
  // the name alone does not stop caching: the type must be TXT as well.
  acme.Question[0] = {"_acme-challenge.example.com.", TypeTXT, ClassINET};
  Msg acme_a = acme;
  acme_a.Question[0].Qtype = TypeA;
  Msg zero = full;
  setMsgTTL(zero, 0);
  const Case cases[] = {
      {"answer", full, 60},          {"authority", ns_only, 900}, {"additional", extra_only, 20},
      {"nothing", empty, -1},        {"acme TXT", acme, -1},       {"acme A", acme_a, 60},
      {"ttl 0", zero, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "ttl 0" entry has already reached its expiry when it is read back, so the cache has to
    // hand out stale entries.
    MsgCache cache(cache::WithSize(16), cache::WithStale(true));
    const auto before = std::chrono::system_clock::now();
    putMsgToCache(cache, "key", c.msg);
    auto got = cache.GetWithExpire("key");
    if (c.ttl < 0) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got->first, c.msg);
    const int64_t expiry = cache::UnixSeconds(got->second);
    // The default clock is read inside the call, so the expiry is checked against the times just
    // before and just after it.
    EXPECT_GE(expiry, cache::UnixSeconds(before) + c.ttl);
    EXPECT_LE(expiry, cache::UnixSeconds(std::chrono::system_clock::now()) + c.ttl);
  }
}

TEST(MsgReplies, EmptyAnswerAndAddresses) {
  Msg q;
  q.SetQuestion("v6.example.", TypeAAAA);
  q.CheckingDisabled = true;
  MsgPtr r = handleMsgWithEmptyAnswer(q);
  EXPECT_EQ(r->Id, q.Id);
  EXPECT_TRUE(r->Response && r->Authoritative && r->RecursionAvailable && r->RecursionDesired &&
              r->CheckingDisabled);
  EXPECT_EQ(r->Rcode, RcodeSuccess);
  EXPECT_EQ(r->Question, q.Question);
  EXPECT_TRUE(r->Answer.empty() && r->Ns.empty() && r->Extra.empty());

  Msg m;
  m.Answer.push_back(RR::NewName("a.", TypeCNAME, 5, "b."));
  m.Answer.push_back(RR::NewA("b.", 5, IPAddr::V4(10, 0, 0, 1)));
  m.Answer.push_back(RR::NewAAAA("b.", 5, IPAddr::V4(10, 0, 0, 2)));  // mapped: comes out as IPv4
  m.Answer.push_back(RR::NewAAAA("b.", 5, *IPAddr::Parse("2001:db8::1")));
  m.Extra.push_back(RR::NewA("c.", 5, IPAddr::V4(10, 9, 9, 9)));  // not the answer section
  std::vector<IPAddr> ips = msgToIP(m);
  ASSERT_EQ(ips.size(), 3u);
  EXPECT_EQ(ips[0].String(), "10.0.0.1");
  EXPECT_EQ(ips[1].String(), "10.0.0.2");
  EXPECT_TRUE(ips[1].Is4());
  EXPECT_EQ(ips[2].String(), "2001:db8::1");
}

}  // namespace
}  // namespace core::dns
