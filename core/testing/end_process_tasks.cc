// Linked into every test program: the process tasks (handlers of accepted
// connections, a server side waiting for its idle time-out, connection
// loops) end before the program's static objects do, so none of them meets a
// destroyed global at exit.
#include <chrono>

#include <gtest/gtest.h>

#include "core/common/runtime.h"
#include "core/common/task_group.h"

namespace core::test {
namespace {

class EndProcessTasksAtExit : public ::testing::Environment {
 public:
  void TearDown() override { (void)BlockOn(EndProcessTasks(std::chrono::seconds(10))); }
};
[[maybe_unused]] ::testing::Environment* const kEndProcessTasks =
    ::testing::AddGlobalTestEnvironment(new EndProcessTasksAtExit);

}  // namespace
}  // namespace core::test
