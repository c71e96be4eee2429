/*
 * Holds one query's state for use by several threads: the id, message and request context are
 * fixed at construction, and one mutex guards the type text.
 */
#include "core/context/dns_context.h"

#include <utility>

namespace core::context {

DNSContext::DNSContext(ContextPtr ctx, utils::UUID id, std::shared_ptr<const dns::Msg> msg)
    : ctx_(std::move(ctx)), id_(id), msg_(std::move(msg)) {}

void DNSContext::SetType(std::string tp) {
  std::lock_guard lock(mu_);
  tp_ = std::move(tp);
}

std::string DNSContext::Type() const {
  std::lock_guard lock(mu_);
  // Copied while the lock is held.
  return tp_;
}

std::shared_ptr<DNSContext> NewDNSContext(ContextPtr ctx, std::shared_ptr<const dns::Msg> msg) {
  return std::make_shared<DNSContext>(std::move(ctx), utils::NewUUIDV4(), std::move(msg));
}

}  // namespace core::context
