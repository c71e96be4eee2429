#include "core/common/callback/callback.h"

#include <utility>

namespace core::callback {
namespace {

class firstWriteCallBackConn final : public constant::Conn {
 public:
  firstWriteCallBackConn(constant::ConnPtr conn, std::function<void(Error)> callback)
      : conn_(std::move(conn)), callback_(std::move(callback)) {}

  Task<IoResult> Write(std::span<const uint8_t> p) override {
    IoResult r = co_await conn_->Write(p);
    Report(r.err);
    co_return r;
  }

  Task<Error> WriteBuffer(pool::Buffer b) override {
    Error err = co_await conn_->WriteBuffer(std::move(b));
    Report(err);
    co_return err;
  }

  // Reads, addresses, deadlines and close are the wrapped connection's.
  Task<IoResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
  Task<Error> ReadBuffer(pool::Buffer& b) override { return conn_->ReadBuffer(b); }
  Error Close() override { return conn_->Close(); }
  bool SupportsCloseWrite() const override { return conn_->SupportsCloseWrite(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  std::optional<bool> NeedHandshake() const override { return conn_->NeedHandshake(); }
  size_t FrontHeadroom() const override { return conn_->FrontHeadroom(); }

  net::ConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  // Until the first write has been reported a copier must write through here.
  bool WriterReplaceable() const override { return written_; }

  void AppendToChains(const constant::ProxyAdapter& adapter) override { conn_->AppendToChains(adapter); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

 private:
  void Report(const Error& err) {
    if (written_) return;
    written_ = true;
    // Drop the callback once it has run: it may hold the group alive.
    std::function<void(Error)> callback = std::move(callback_);
    callback_ = nullptr;
    if (callback) callback(err);
  }

  constant::ConnPtr conn_;
  std::function<void(Error)> callback_;
  bool written_ = false;
};

}  // namespace

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, std::function<void(Error)> callback) {
  return std::make_shared<firstWriteCallBackConn>(std::move(conn), std::move(callback));
}

}  // namespace core::callback
