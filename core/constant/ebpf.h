// A traffic-control program that names the destination a redirected
// connection was heading for before the redirection. The owning-process
// lookup asks a list of these in order. Nothing implements it on this
// platform; the interface stays so that the lookup's shape is complete.
#pragma once

#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/common/socks5_addr.h"

namespace core::constant {

class EBpf {
 public:
  virtual ~EBpf() = default;
  // Attaches the program.
  virtual Error Start() = 0;
  // Detaches it.
  virtual void Close() = 0;
  // The original destination of the connection from source.
  virtual Result<transport::socks5::Addr> Lookup(AddrPort source) = 0;
};

}  // namespace core::constant
