/*
 * Keeps a linked list whose head owns the nodes below it, with the length counted alongside under
 * the same lock.
 */
#include "core/common/collections/stack.h"

#include <mutex>
#include <utility>

namespace core::collections {

Stack::~Stack() {
  while (top_) top_ = std::move(top_->prev);
}

void Stack::Push(std::any value) {
  std::unique_lock lk(lock_);
  top_ = std::make_unique<node>(node{std::move(value), std::move(top_)});
  ++length_;
}

std::any Stack::Pop() {
  std::unique_lock lk(lock_);
  if (!top_) return {};
  // Taken out first, since replacing top_ deletes the node.
  std::any v = std::move(top_->value);
  top_ = std::move(top_->prev);
  --length_;
  return v;
}

size_t Stack::Len() const {
  std::shared_lock lk(lock_);
  return length_;
}

}  // namespace core::collections
