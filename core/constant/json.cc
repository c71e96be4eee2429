// JSON forms of the model's records, kept apart so that only this file pays
// for the JSON header.
#include <nlohmann/json.hpp>

#include "core/common/timefmt.h"
#include "core/constant/metadata.h"
#include "core/constant/values.h"

namespace core::constant {
namespace {
std::string IPText(const IPAddr& ip) { return ip.IsValid() ? ip.String() : std::string(); }
}  // namespace

std::string ToJSON(const Metadata& m) {
  // ordered_json keeps the keys in field order.
  nlohmann::ordered_json j;
  j["network"] = String(m.NetWork);
  j["type"] = String(m.Type);
  j["sourceIP"] = IPText(m.SrcIP);
  j["destinationIP"] = IPText(m.DstIP);
  j["sourcePort"] = std::to_string(m.SrcPort);
  j["destinationPort"] = std::to_string(m.DstPort);
  j["inboundIP"] = IPText(m.InIP);
  j["inboundPort"] = std::to_string(m.InPort);
  j["inboundName"] = m.InName;
  j["inboundUser"] = m.InUser;
  j["host"] = m.Host;
  j["dnsMode"] = String(m.DNSMode);
  j["uid"] = m.Uid;
  j["process"] = m.Process;
  j["processPath"] = m.ProcessPath;
  j["specialProxy"] = m.SpecialProxy;
  j["specialRules"] = m.SpecialRules;
  j["remoteDestination"] = m.RemoteDst;
  j["sniffHost"] = m.SniffHost;
  // Names and paths come from the network and the OS: never fail on bytes
  // that are not UTF-8, write U+FFFD for them instead.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ToJSON(const DelayHistory& h) {
  nlohmann::ordered_json j;
  j["time"] = FormatRFC3339Nano(h.Time);
  j["delay"] = h.Delay;
  return j.dump();
}

}  // namespace core::constant
