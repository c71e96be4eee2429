/*
 * Resolves a source address by asking a list of programs in turn, and passes Close on to each of
 * them.
 */
#include "core/component/ebpf/ebpf.h"

namespace core::ebpf {

const Error ErrSystemNotSupported = Error::New("system not supported");

Result<transport::socks5::Addr> TcEBpfProgram::Lookup(const AddrPort& source) const {
  Error last;
  for (const auto& p : pros) {
    auto addr = p->Lookup(source);
    if (addr.ok()) return addr;
    // Overwritten on each failure; it stays empty only when the list is empty.
    last = addr.error();
  }
  if (last) return last;
  return transport::socks5::Addr();
}

void TcEBpfProgram::Close() {
  for (const auto& p : pros) p->Close();
}

Result<std::shared_ptr<TcEBpfProgram>> NewTcEBpfProgram(const std::vector<std::string>&, const std::string&) {
  return ErrSystemNotSupported;
}

}  // namespace core::ebpf
