/*
 * Picks the engine for an exact, case-sensitive kind name and moves the options into it. Nothing
 * is started here, and a missing device goes unnoticed until Start.
 */
#include "core/component/tun/stack.h"

#include <fmt/format.h>

#include "core/component/tun/kernel_stack.h"
#include "core/component/tun/lwip_stack.h"

namespace core::tun {

Result<std::unique_ptr<Stack>> NewStack(std::string_view kind, StackOptions options) {
  if (kind == "lwip") return Error::New("lwip stack is not included in this build");
  if (kind == "gvisor") return std::unique_ptr<Stack>(NewLwipStack(std::move(options)));
  if (kind == "system" || kind == "mixed") {
    return std::unique_ptr<Stack>(NewKernelStack(std::move(options)));
  }
  return Error::New(fmt::format("unknown stack: {}", kind));
}

}  // namespace core::tun
