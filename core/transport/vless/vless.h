// The VLESS (version 0) client: one established stream (TCP, TLS, REALITY or
// a disguise transport) becomes a connection to one destination. The request
// header leaves in the same write as the first payload bytes; the response
// header is checked and stripped before the first bytes are read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/full_reader.h"
#include "core/common/net/wrapper.h"
#include "core/common/sync.h"
#include "core/common/utils/uuid.h"

namespace core::transport::vless {

// The one flow this client knows.
inline constexpr std::string_view XRV = "xtls-rprx-vision";

// Address types of the request header (not the SOCKS numbers).
inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 2;
inline constexpr uint8_t AtypIPv6 = 3;

inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 2;
inline constexpr uint8_t CommandMux = 3;

inline constexpr uint8_t Version = 0;

extern const Error ErrUnexpectedResponseVersion;  // "unexpected response version"

// The request's addons message (proto3: field 1 Flow string, field 2 Seed
// bytes). Encoded by hand: these two fields are all there is.
struct Addons {
  std::string Flow;
  std::vector<uint8_t> Seed;

  const std::string& GetFlow() const { return Flow; }
  const std::vector<uint8_t>& GetSeed() const { return Seed; }
  // The protocol-buffers wire form; empty fields are left out.
  std::vector<uint8_t> Marshal() const;
};

struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = 0;       // AtypIPv4, AtypDomainName or AtypIPv6
  std::vector<uint8_t> Addr;  // 4 bytes, 16 bytes, or a length byte and the name
  uint16_t Port = 0;
  bool Mux = false;           // XUDP: no destination in the header
};

// The request header for dst (without payload); an error when the addons do
// not fit their length byte.
Result<std::vector<uint8_t>> EncodeRequestHeader(const std::array<uint8_t, 16>& id, const Addons* addons,
                                                 const DstAddr& dst);

class Conn final : public net::WrapperConn {
 public:
  // addons: what the request carries; null for none.
  Conn(net::ConnPtr stream, DstAddr dst, const std::array<uint8_t, 16>& id,
       std::shared_ptr<const Addons> addons);

  Task<IoResult> Write(std::span<const uint8_t> p) override;
  Task<Error> WriteBuffer(pool::Buffer b) override;
  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<Error> ReadBuffer(pool::Buffer& b) override;

  // True until a write has carried the request header (sent or failed).
  std::optional<bool> NeedHandshake() const override { return need_handshake_; }
  // Once a header is done, a direction passes bytes unchanged.
  bool ReaderReplaceable() const override { return received_; }
  bool WriterReplaceable() const override { return header_done_; }
  // Room for the longest request header, so that the first buffer is framed
  // in place; none once the header is out.
  size_t FrontHeadroom() const override;

  bool IsXTLSVisionEnabled() const { return addons_ && addons_->Flow == XRV; }

 private:
  // Puts the request header in front of payload and writes both at once.
  Task<Error> SendRequest(pool::Buffer payload);
  // Reads and checks the response header; resumes after an interruption.
  Task<Error> RecvResponse();

  DstAddr dst_;
  std::array<uint8_t, 16> id_;
  std::shared_ptr<const Addons> addons_;

  AsyncMutex handshake_mu_;
  bool need_handshake_ = true;
  bool header_done_ = false;  // the header write has ended: later writes skip the lock
  Error err_;                 // the request write's error

  size_t header_len_ = 0;

  bool received_ = false;
  std::array<uint8_t, 2 + 255> resp_{};
  net::FullReader resp_reader_{resp_};
};

class Client {
 public:
  // The user id through UUIDMap (any text gives a UUID); addons may be null.
  static Result<std::shared_ptr<Client>> NewClient(std::string_view uuid, std::shared_ptr<const Addons> addons);

  // The VLESS connection over stream; with the Vision flow, the Vision
  // connection over it. On error the caller closes the stream.
  Result<net::ConnPtr> StreamConn(net::ConnPtr stream, DstAddr dst) const;

  const std::array<uint8_t, 16>& UUID() const { return uuid_; }
  const std::shared_ptr<const vless::Addons>& Addons() const { return addons_; }

 private:
  std::array<uint8_t, 16> uuid_{};
  std::shared_ptr<const vless::Addons> addons_;
};

}  // namespace core::transport::vless
