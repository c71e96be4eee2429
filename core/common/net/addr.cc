/*
 * Implements the address value that connections report: a plain IP or domain address, or a label
 * laid over another address. Port and IP lookups follow the custom layers down to the plain
 * address, while the network name and text come from the outermost layer.
 */
#include "core/common/net/addr.h"

#include "core/common/hostport.h"

namespace core::net {

struct Addr::Custom {
  std::string network;
  std::string text;
  Addr raw;
};

Addr Addr::Domain(std::string network, std::string host, uint16_t port) {
  Addr a;
  a.network_ = std::move(network);
  a.host_ = std::move(host);
  a.port_ = port;
  return a;
}

const std::string& Addr::Network() const { return custom_ ? custom_->network : network_; }

std::string Addr::String() const {
  if (custom_) return custom_->text;
  if (!host_.empty()) return JoinHostPort(host_, port_);
  if (ap_.IsValid()) return ap_.String();
  return {};
}

const AddrPort& Addr::AddrPortValue() const { return RawAddr().ap_; }

uint16_t Addr::Port() const {
  const Addr& raw = RawAddr();
  // A domain keeps its port in port_, an IP address inside ap_.
  return raw.host_.empty() ? raw.ap_.Port() : raw.port_;
}

const Addr& Addr::RawAddr() const {
  const Addr* a = this;
  while (a->custom_) a = &a->custom_->raw;
  return *a;
}

bool operator==(const Addr& a, const Addr& b) {
  // A custom address never equals a plain one, even with the same text; two custom ones compare
  // layer by layer.
  if (a.custom_ || b.custom_) {
    if (!a.custom_ || !b.custom_) return false;
    return a.custom_->network == b.custom_->network && a.custom_->text == b.custom_->text &&
           a.custom_->raw == b.custom_->raw;
  }
  return a.network_ == b.network_ && a.ap_ == b.ap_ && a.host_ == b.host_ && a.port_ == b.port_;
}

Addr NewCustomAddr(std::string network, std::string text, Addr raw) {
  Addr a;
  a.custom_ = std::make_shared<const Addr::Custom>(Addr::Custom{std::move(network), std::move(text), std::move(raw)});
  return a;
}

}  // namespace core::net
