/*
 * Derives texts, checks and dial forms from a connection's record, and parses a destination text
 * back into it. Where a destination is named or typed, Host outranks DstIP, and the address texts
 * are built from the plain ones through JoinHostPort. Only SetRemoteAddress changes the record;
 * when it succeeds, at most one of Host and DstIP is left set.
 */
#include "core/constant/metadata.h"

#include <fmt/format.h>

#include "core/common/hostport.h"
#include "core/constant/values.h"

namespace core::constant {
namespace {
// SOCKS5 address types (RFC 1928).
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomainName = 3;
constexpr uint8_t kAtypIPv6 = 4;
}  // namespace

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (DstIP.IsValid()) return DstIP.String();
  return "<nil>";
}

std::string Metadata::RemoteAddress() const { return JoinHostPort(String(), DstPort); }

std::string Metadata::SourceAddress() const { return JoinHostPort(SrcIP.String(), SrcPort); }

std::string Metadata::SourceDetail() const {
  if (Type == constant::Type::Inner) return std::string(CoreName);
  // The case with both known comes first, because either single test below would match it too and
  // lose the other half.
  if (!Process.empty() && Uid != 0) return fmt::format("{}({}, uid={})", SourceAddress(), Process, Uid);
  if (Uid != 0) return fmt::format("{}(uid={})", SourceAddress(), Uid);
  if (!Process.empty()) return fmt::format("{}({})", SourceAddress(), Process);
  return SourceAddress();
}

bool Metadata::SourceValid() const { return SrcPort != 0 && SrcIP.IsValid(); }

uint8_t Metadata::AddrType() const {
  if (!Host.empty() || !DstIP.IsValid()) return kAtypDomainName;
  return DstIP.Is4() ? kAtypIPv4 : kAtypIPv6;
}

bool Metadata::Resolved() const { return DstIP.IsValid(); }

bool Metadata::Valid() const { return !Host.empty() || DstIP.IsValid(); }

std::string Metadata::RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }

Metadata Metadata::Pure() const {
  Metadata copy = *this;
  // Without an address the name has to stay, or the copy would have no destination left to dial.
  if ((DNSMode == constant::DNSMode::Mapping || DNSMode == constant::DNSMode::Hosts) && DstIP.IsValid()) {
    copy.Host.clear();
  }
  return copy;
}

core::AddrPort Metadata::AddrPort() const { return core::AddrPort(DstIP.Unmap(), DstPort); }

std::optional<core::AddrPort> Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::UDP || !DstIP.IsValid()) return std::nullopt;
  return AddrPort();
}

Error Metadata::SetRemoteAddress(std::string_view rawAddress) {
  auto split = SplitHostPort(rawAddress);
  if (!split) return split.error();
  auto& [host, port] = *split;
  auto parsed_port = ParsePort(port);
  DstPort = parsed_port ? *parsed_port : 0;
  auto ip = IPAddr::Parse(host);
  if (ip) {
    DstIP = ip->Unmap();
    // Host outranks DstIP in String() and AddrType(), so an old name left here would hide the new
    // address.
    Host.clear();
  } else {
    // host refers into split and is moved from only now, after Parse has read it.
    Host = std::move(host);
    // An old address left here would make Resolved() true and let UDPAddr() return the previous
    // destination.
    DstIP = IPAddr();
  }
  return Error();
}

}  // namespace core::constant
