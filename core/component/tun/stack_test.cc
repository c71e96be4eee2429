/*
 * Pins the kind names NewStack refuses, with their exact messages, and the engine each accepted
 * name gives. No device is needed: StackOptions{} leaves Tun null, which construction accepts and
 * Start rejects.
 */
#include "core/component/tun/stack.h"

#include <gtest/gtest.h>

#include "core/component/tun/kernel_stack.h"
#include "core/component/tun/lwip_stack.h"

namespace core::tun {
namespace {

TEST(NewStack, RefusesLwipAndUnknownKinds) {
  struct Case {
    const char* kind;
    const char* error;
  } cases[] = {
      {"lwip", "lwip stack is not included in this build"},
      {"unknown", "unknown stack: unknown"},
      {"", "unknown stack: "},
      {"System", "unknown stack: System"},  // the listener passes lower case
  };
  for (const auto& c : cases) {
    auto s = NewStack(c.kind, StackOptions{});
    ASSERT_FALSE(s.ok()) << c.kind;
    EXPECT_EQ(s.error().Message(), c.error) << c.kind;
  }
}

TEST(NewStack, KernelEngineForSystemAndMixedLwipForGvisor) {
  for (const char* kind : {"system", "mixed", "gvisor"}) {
    auto s = NewStack(kind, StackOptions{});
    ASSERT_TRUE(s.ok()) << kind;
    // The casts tell the engines apart: for "gvisor" the LwipStack cast succeeds and the
    // KernelStack cast must give null; for the other two kinds it is the reverse.
    const bool lwip = dynamic_cast<LwipStack*>(s->get()) != nullptr;
    EXPECT_EQ(lwip, std::string_view(kind) == "gvisor") << kind;
    EXPECT_EQ(dynamic_cast<KernelStack*>(s->get()) != nullptr, !lwip) << kind;
    // Without a device it cannot start, and says so.
    Error e = (*s)->Start();
    EXPECT_EQ(e.Message(), "tun stack: no device") << kind;
  }
}

}  // namespace
}  // namespace core::tun
