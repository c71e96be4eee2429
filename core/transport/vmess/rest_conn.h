// A connection whose first reads return bytes that an HTTP head reader took
// past the head, then go on with the upstream.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/common/net/wrapper.h"

namespace core::transport::vmess {

class RestConn final : public net::WrapperConn {
 public:
  RestConn(net::ConnPtr up, std::vector<uint8_t> rest) : net::WrapperConn(std::move(up)), rest_(std::move(rest)) {}

  Task<IoResult> Read(std::span<uint8_t> p) override {
    if (off_ < rest_.size()) {
      const size_t n = std::min(p.size(), rest_.size() - off_);
      std::memcpy(p.data(), rest_.data() + off_, n);
      off_ += n;
      if (off_ == rest_.size()) std::vector<uint8_t>().swap(rest_), off_ = 0;
      co_return IoResult{n, {}};
    }
    co_return co_await up_->Read(p);
  }
  bool WriterReplaceable() const override { return true; }
  bool ReaderReplaceable() const override { return rest_.empty(); }

 private:
  std::vector<uint8_t> rest_;
  size_t off_ = 0;
};

}  // namespace core::transport::vmess
