/*
 * Checks the lookup order, the closing and the unsupported constructor with fake programs. Each
 * fake returns one canned answer, so the result alone shows which program was heard.
 */
#include "core/component/ebpf/ebpf.h"

#include <gtest/gtest.h>

namespace core::ebpf {
namespace {

using transport::socks5::Addr;
using transport::socks5::ParseAddr;

// Ignores the source address and records Close in a public flag, which the test reads through its
// own shared pointer.
class FakeProgram : public constant::EBpf {
 public:
  explicit FakeProgram(Result<Addr> answer) : answer_(std::move(answer)) {}
  Error Start() override { return {}; }
  void Close() override { closed = true; }
  Result<Addr> Lookup(AddrPort) override { return answer_; }
  bool closed = false;

 private:
  Result<Addr> answer_;
};

TEST(TcEBpfProgramTest, LookupOrder) {
  const AddrPort src(IPAddr::V4(10, 0, 0, 2), 40000);
  const Error e1 = Error::New("first"), e2 = Error::New("second");
  auto fail1 = std::make_shared<FakeProgram>(e1);
  auto fail2 = std::make_shared<FakeProgram>(e2);
  auto hit = std::make_shared<FakeProgram>(ParseAddr("1.2.3.4:443"));
  auto other = std::make_shared<FakeProgram>(ParseAddr("5.6.7.8:80"));

  EXPECT_TRUE(TcEBpfProgram{}.Lookup(src)->Empty());
  // One failure comes before the hit and another answer after it, so both skipping and stopping
  // are exercised.
  const TcEBpfProgram first_hit{{fail1, hit, other}, {}};
  EXPECT_EQ(first_hit.Lookup(src)->String(), "1.2.3.4:443");
  const TcEBpfProgram all_fail{{fail1, fail2}, {}};
  EXPECT_TRUE(all_fail.Lookup(src).error().Is(e2));

  TcEBpfProgram p{{fail1, hit}, {"eth0"}};
  p.Close();
  EXPECT_TRUE(fail1->closed && hit->closed);
  EXPECT_EQ(NewTcEBpfProgram({"eth0"}, "utun").error().Message(), "system not supported");
}

}  // namespace
}  // namespace core::ebpf
