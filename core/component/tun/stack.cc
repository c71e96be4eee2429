#include "core/component/tun/stack.h"

#include <fmt/format.h>

namespace core::tun {

Result<std::unique_ptr<Stack>> NewStack(std::string_view kind, StackOptions options) {
  (void)options;
  if (kind == "lwip") return Error::New("lwip stack is not included in this build");
  if (kind == "system" || kind == "mixed" || kind == "gvisor") {
    return Error::New(fmt::format("{} stack is not available yet", kind));
  }
  return Error::New(fmt::format("unknown stack: {}", kind));
}

}  // namespace core::tun
