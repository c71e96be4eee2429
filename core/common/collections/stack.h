// Stack: last in, first out, of values of any type, guarded by a lock.
#pragma once

#include <any>
#include <cstddef>
#include <memory>
#include <shared_mutex>

namespace core::collections {

class Stack {
 public:
  Stack() = default;
  ~Stack();  // iterative: a deep stack cannot overflow the call stack
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  void Push(std::any value);
  // The top value, removed; an empty std::any when the stack is empty.
  std::any Pop();
  size_t Len() const;

 private:
  struct node {
    std::any value;
    std::unique_ptr<node> prev;  // the node below; none at the bottom
  };
  std::unique_ptr<node> top_;
  size_t length_ = 0;
  mutable std::shared_mutex lock_;
};

inline std::unique_ptr<Stack> NewStack() { return std::make_unique<Stack>(); }

}  // namespace core::collections
