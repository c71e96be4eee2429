#include "core/component/tun/stack.h"

#include <fmt/format.h>

#include "core/component/tun/kernel_stack.h"

namespace core::tun {

Result<std::unique_ptr<Stack>> NewStack(std::string_view kind, StackOptions options) {
  if (kind == "lwip") return Error::New("lwip stack is not included in this build");
  // "gvisor" takes the kernel-TCP engine until a userspace TCP engine exists.
  if (kind == "system" || kind == "mixed" || kind == "gvisor") {
    return std::unique_ptr<Stack>(NewKernelStack(std::move(options)));
  }
  return Error::New(fmt::format("unknown stack: {}", kind));
}

}  // namespace core::tun
