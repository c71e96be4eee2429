#include "core/common/callback/callback.h"

#include <utility>

#include "core/constant/wrapper.h"

namespace core::callback {
namespace {

class firstWriteCallBackConn final : public net::WrapperConnOf<constant::Conn> {
 public:
  firstWriteCallBackConn(constant::ConnPtr conn, std::function<void(Error)> callback)
      : WrapperConnOf(std::move(conn)), callback_(std::move(callback)) {}

  Task<IoResult> Write(std::span<const uint8_t> p) override {
    IoResult r = co_await up_->Write(p);
    Report(r.err);
    co_return r;
  }

  Task<Error> WriteBuffer(pool::Buffer b) override {
    Error err = co_await up_->WriteBuffer(std::move(b));
    Report(err);
    co_return err;
  }
  // Writes keep the bytes: buffers are built for the wrapped connection.
  size_t FrontHeadroom() const override { return up_->FrontHeadroom(); }

  bool ReaderReplaceable() const override { return true; }
  // Until the first write has been reported a copier must write through here.
  bool WriterReplaceable() const override { return written_; }

  void AppendToChains(const constant::ProxyAdapter& adapter) override { up_->AppendToChains(adapter); }
  constant::Chain Chains() const override { return up_->Chains(); }
  std::string RemoteDestination() const override { return up_->RemoteDestination(); }

 private:
  void Report(const Error& err) {
    if (written_) return;
    written_ = true;
    // Drop the callback once it has run: it may hold the group alive.
    std::function<void(Error)> callback = std::move(callback_);
    callback_ = nullptr;
    if (callback) callback(err);
  }

  std::function<void(Error)> callback_;
  bool written_ = false;
};

}  // namespace

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, std::function<void(Error)> callback) {
  return std::make_shared<firstWriteCallBackConn>(std::move(conn), std::move(callback));
}

}  // namespace core::callback
