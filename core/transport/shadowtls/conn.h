// The connection layers of the ShadowTLS client (see shadowtls.h).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/wrapper.h"
#include "core/transport/shadowtls/frame.h"
#include "core/transport/shadowtls/hmac.h"

namespace core::transport::shadowtls {

// Version 2 handshake: every byte read from the server goes through the
// password's HMAC.
class HashReadConn final : public net::WrapperConn {
 public:
  HashReadConn(net::ConnPtr up, std::string_view password) : net::WrapperConn(std::move(up)), hmac_(password) {}
  Task<IoResult> Read(std::span<uint8_t> p) override;
  std::array<uint8_t, 20> Sum() const { return hmac_.Sum(); }

 private:
  HmacSha1 hmac_;
};

// Version 3 handshake: reads whole records from the server, learns the
// server random from the ServerHello, and restores the application-data
// records the ShadowTLS server tagged and masked. Writes pass unchanged.
class HandshakeStream final : public net::WrapperConn {
 public:
  HandshakeStream(net::ConnPtr up, std::string password)
      : net::WrapperConn(std::move(up)), password_(std::move(password)) {}
  Task<IoResult> Read(std::span<uint8_t> p) override;

  // At least one record carried the ShadowTLS server's tag.
  bool Authorized() const { return authorized_; }
  bool HasServerRandom() const { return have_random_; }
  const std::array<uint8_t, 32>& ServerRandom() const { return server_random_; }
  // The handshake tag state, for records the handshake server sends late.
  const HmacSha1& HandshakeHmac() const { return hmac_; }
  // Records and partial records read but not yet handed to TLS.
  FrameReader TakeReader() { return std::move(reader_); }

 private:
  Error Process(Frame f);

  const std::string password_;
  FrameReader reader_;
  std::vector<uint8_t> out_;  // restored records for the TLS client
  size_t out_pos_ = 0;
  bool have_random_ = false;
  bool authorized_ = false;
  std::array<uint8_t, 32> server_random_{};
  std::array<uint8_t, 32> mask_{};
  HmacSha1 hmac_;
  Error err_;
};

// The data phase of versions 2 and 3: records both ways. Version 2 puts its
// 8-byte tag in front of the first record's data; version 3 tags every
// record (4 bytes) and drops the handshake server's late records.
class DataConn final : public net::WrapperConn {
 public:
  // Version 2.
  DataConn(net::ConnPtr up, std::array<uint8_t, kV2TagSize> first_tag);
  // Version 3: add tags written records, verify checks read ones, ignore
  // recognises the handshake server's records.
  DataConn(net::ConnPtr up, HmacSha1 add, HmacSha1 verify, HmacSha1 ignore, FrameReader pending);

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;

 private:
  const bool v3_;
  // Read side.
  FrameReader reader_;
  std::span<const uint8_t> payload_;  // data of the current record not yet read
  HmacSha1 verify_, ignore_;
  Error read_err_;
  // Write side.
  std::optional<std::array<uint8_t, kV2TagSize>> first_tag_;
  HmacSha1 add_;
  std::vector<uint8_t> out_;
  Error write_err_;
};

}  // namespace core::transport::shadowtls
