// Metadata: the record that travels with every connection and datagram from
// the inbound listener through the tunnel to the outbound adapter and the
// statistics.
//
// A record is owned by the connection or packet it describes and is changed
// only by the task handling it; it has no lock. A new record is all zero:
// network tcp, inbound type HTTP, addresses unset, DNS mode normal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/constant/enums.h"

namespace core::constant {

struct Metadata {
  // Field names repeat their type names, so the types are spelled qualified.
  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = constant::Type::HTTP;
  IPAddr SrcIP;
  // Unset while only a host name is known.
  IPAddr DstIP;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  // The local address and port on which the inbound received the connection.
  IPAddr InIP;
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  // Destination host name; empty while only an address is known.
  std::string Host;
  constant::DNSMode DNSMode = constant::DNSMode::Normal;
  // User id of the owning process; 0 when unknown.
  uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  // The proxy an inbound's `proxy` option fixes; empty when rules decide.
  std::string SpecialProxy;
  // The sub-rule list an inbound's `rule` option names; empty for the main rules.
  std::string SpecialRules;
  // Host of the remote end actually connected to.
  std::string RemoteDst;
  // Host name found by protocol sniffing.
  std::string SniffHost;

  // Host when set, else the destination address, else "<nil>".
  std::string String() const;
  // String() and DstPort joined by ':', bracketed when String() holds a colon.
  std::string RemoteAddress() const;
  // SrcIP and SrcPort with the same bracket rule; an unset SrcIP prints
  // "invalid IP".
  std::string SourceAddress() const;
  // The source as log lines print it: CoreName for inner connections, else
  // SourceAddress() followed by "(process, uid=N)", "(uid=N)" or "(process)"
  // as far as those are known.
  std::string SourceDetail() const;
  // SrcPort is not 0 and SrcIP is set.
  bool SourceValid() const;
  // The SOCKS5 address type of the destination: 3 (domain) when Host is set or
  // DstIP unset, 1 for IPv4, 4 otherwise (IPv4-mapped IPv6 counts as IPv6).
  uint8_t AddrType() const;
  // DstIP is set.
  bool Resolved() const;
  // Host is set or DstIP is set.
  bool Valid() const;
  // The name domain rules match: SniffHost when set, else Host.
  std::string RuleHost() const;
  // The record to dial: with DNS mode redir-host or hosts and DstIP set, a copy
  // with Host emptied so the caller dials the address; otherwise an unchanged
  // copy. This record is never changed.
  Metadata Pure() const;
  // DstIP (IPv4-mapped IPv6 turned into IPv4) and DstPort; an unset DstIP
  // stays unset.
  core::AddrPort AddrPort() const;
  // AddrPort() for a UDP record with DstIP set; none otherwise.
  std::optional<core::AddrPort> UDPAddr() const;
  // Sets the destination from "host:port" ("[v6]:port" for IPv6). A split
  // failure is returned and leaves the record untouched. A port that is not a
  // decimal 0..65535 becomes 0 without an error. An IP host sets DstIP
  // (unmapped) and empties Host; any other host sets Host and unsets DstIP.
  Error SetRemoteAddress(std::string_view rawAddress);
};

// The JSON form: keys in field order ("network", "type", "sourceIP",
// "destinationIP", "sourcePort", "destinationPort", "inboundIP", "inboundPort",
// "inboundName", "inboundUser", "host", "dnsMode", "uid", "process",
// "processPath", "specialProxy", "specialRules", "remoteDestination",
// "sniffHost"); ports as decimal texts in quotes, unset addresses as "",
// enumerations as their texts, Uid as a number.
std::string ToJSON(const Metadata& m);

}  // namespace core::constant
