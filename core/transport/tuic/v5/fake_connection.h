// Test double of a QUIC connection for the TUIC packet paths: datagrams
// sent are recorded (or refused above a size limit, as the QUIC layer
// refuses them), injected errors come back from the stream operations.
// Everything else fails. Tests only.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "core/transport/quic/quic.h"
#include "core/transport/tuic/v5/packet_conn.h"

namespace core::transport::tuic::v5::test {

class FakeConnection final : public quic::Connection {
 public:
  explicit FakeConnection(Executor ex) : ex_(std::move(ex)) {}

  // Datagrams above this many bytes are refused with the too-large error.
  std::optional<uint64_t> datagram_limit;
  // Returned by the stream operations (and SendDatagram when set).
  Error stream_error = Error::New("fake: no streams");
  Error datagram_error;
  // When set, the exporter returns these bytes (cut or padded to the length).
  std::optional<std::vector<uint8_t>> keying_material;

  std::vector<std::vector<uint8_t>> Sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::vector<std::pair<uint64_t, std::string>> Closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }

  Result<quic::StreamPtr> OpenStream() override { return stream_error; }
  Task<Result<quic::StreamPtr>> OpenStreamSync(ContextPtr) override { co_return stream_error; }
  Task<Result<quic::StreamPtr>> AcceptStream(ContextPtr) override { co_return stream_error; }
  Result<quic::StreamPtr> OpenUniStream() override { return stream_error; }
  Task<Result<quic::StreamPtr>> OpenUniStreamSync(ContextPtr) override { co_return stream_error; }
  Task<Result<quic::StreamPtr>> AcceptUniStream(ContextPtr) override { co_return stream_error; }
  Error SendDatagram(std::span<const uint8_t> payload, uint64_t* max_payload) override {
    if (datagram_error) return datagram_error;
    if (datagram_limit && payload.size() > *datagram_limit) {
      if (max_payload) *max_payload = *datagram_limit;
      return MessageTooLarge(*datagram_limit);
    }
    std::lock_guard lk(mu_);
    sent_.emplace_back(payload.begin(), payload.end());
    return Error();
  }
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram(ContextPtr) override { co_return stream_error; }
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view, std::span<const uint8_t>,
                                                    size_t length) const override {
    if (!keying_material) return stream_error;
    std::vector<uint8_t> km = *keying_material;
    km.resize(length);
    return km;
  }
  Task<Error> HandshakeComplete() override { co_return Error(); }
  void CloseWithError(uint64_t code, std::string reason) override {
    std::lock_guard lk(mu_);
    closes_.emplace_back(code, std::move(reason));
  }
  void SetCongestionControl(std::shared_ptr<quic::CongestionController>) override {}
  quic::ConnectionState State() const override { return {}; }
  quic::CloseInfo Closed() const override { return {}; }
  Error CloseError() const override { return Error(); }
  net::Addr LocalAddr() const override { return net::Addr::Udp(*AddrPort::Parse("127.0.0.1:1")); }
  net::Addr RemoteAddr() const override { return net::Addr::Udp(*AddrPort::Parse("127.0.0.1:2")); }
  Executor GetExecutor() const override { return ex_; }

 private:
  Executor ex_;
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> sent_;
  std::vector<std::pair<uint64_t, std::string>> closes_;
};

}  // namespace core::transport::tuic::v5::test
