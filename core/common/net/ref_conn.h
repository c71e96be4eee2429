// Connections that keep the object that produced them alive (a multiplexing
// client, a QUIC connection pool, a userspace network device): the owner is
// released only after the last connection referring to it is destroyed,
// whether or not that connection was closed.
#pragma once

#include <memory>

#include "core/common/net/conn.h"

namespace core::net {

class RefConn final : public Conn {
 public:
  RefConn(ConnPtr conn, std::shared_ptr<void> ref) : conn_(std::move(conn)), ref_(std::move(ref)) {}

  Task<IoResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
  Task<IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
  Task<Error> ReadBuffer(pool::Buffer& b) override { return conn_->ReadBuffer(b); }
  Task<Error> WriteBuffer(pool::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  size_t FrontHeadroom() const override { return conn_->FrontHeadroom(); }
  Task<Error> WaitReadable() override { return conn_->WaitReadable(); }
  Error Close() override { return conn_->Close(); }
  bool SupportsCloseWrite() const override { return conn_->SupportsCloseWrite(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  ConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  ConnPtr conn_;
  std::shared_ptr<void> ref_;
};

inline ConnPtr NewRefConn(ConnPtr conn, std::shared_ptr<void> ref) {
  return std::make_shared<RefConn>(std::move(conn), std::move(ref));
}

}  // namespace core::net
