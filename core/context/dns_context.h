// DNSContext: the context in which one DNS query runs through the DNS
// handler chain and, through the resolver's exchange, every upstream query.
//
// It extends the caller's request context: deadline, done signal, error and
// value lookups are that context's, unchanged. Pass Context() down wherever a
// ContextPtr is taken. The DNS server makes one per query that has at least
// one question; the handler chain sets where the answer came from.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/common/context.h"
#include "core/common/utils/uuid.h"
#include "core/component/resolver/msg.h"

namespace core::context {

// Texts that the handler chain passes to SetType.
inline constexpr const char* DNSTypeHost = "host";      // from the hosts table
inline constexpr const char* DNSTypeFakeIP = "fakeip";  // a fake-IP answer
inline constexpr const char* DNSTypeRaw = "raw";        // passed to the resolver

class DNSContext {
 public:
  DNSContext(ContextPtr ctx, utils::UUID id, std::shared_ptr<const dns::Msg> msg);

  utils::UUID ID() const { return id_; }
  // The query message being answered.
  const std::shared_ptr<const dns::Msg>& Msg() const { return msg_; }
  // Where the answer came from: "host", "fakeip", "raw"; empty at creation.
  // Any thread.
  void SetType(std::string tp);
  std::string Type() const;

  // The request context it extends, to hand down a call chain.
  const ContextPtr& Context() const { return ctx_; }
  // The request context's operations, forwarded.
  Error Err() const { return ctx_->Err(); }
  std::optional<Clock::time_point> Deadline() const { return ctx_->Deadline(); }
  const std::any* Value(const void* key) const { return ctx_->Value(key); }
  Task<bool> Done() { return ctx_->Done(); }
  uint64_t OnDone(std::function<void()> f) { return ctx_->OnDone(std::move(f)); }
  void RemoveOnDone(uint64_t id) { ctx_->RemoveOnDone(id); }

 private:
  ContextPtr ctx_;
  utils::UUID id_;
  std::shared_ptr<const dns::Msg> msg_;
  mutable std::mutex mu_;
  std::string tp_;
};

// A new DNS context over ctx with a random version-4 id and an empty type.
std::shared_ptr<DNSContext> NewDNSContext(ContextPtr ctx, std::shared_ptr<const dns::Msg> msg);

}  // namespace core::context
