// Traffic-control programs that name where a redirected connection was
// heading before the redirection. Attaching them is not supported on this
// platform: NewTcEBpfProgram fails with "system not supported", so a
// TcEBpfProgram only ever holds programs a caller supplies (tests).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/constant/ebpf.h"
#include "core/common/socks5_addr.h"

namespace core::ebpf {

extern const Error ErrSystemNotSupported;  // "system not supported"

struct TcEBpfProgram {
  std::vector<std::shared_ptr<constant::EBpf>> pros;
  std::vector<std::string> rawNICs;

  // Asks each program in order; the first address found wins. When every
  // program fails, the last error; with no programs, no address and no error.
  Result<transport::socks5::Addr> Lookup(const AddrPort& source) const;
  void Close();
};

// Attaches programs that redirect the traffic of the named interfaces to the
// TUN device. Not available here.
Result<std::shared_ptr<TcEBpfProgram>> NewTcEBpfProgram(const std::vector<std::string>& ifaceNames,
                                                        const std::string& tunName);

}  // namespace core::ebpf
