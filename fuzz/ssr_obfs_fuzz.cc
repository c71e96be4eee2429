// fuzz-deps: core_transport_ssr_obfs
// The readers of a ShadowsocksR obfs server's replies. First byte: bit 7
// picks the HTTP head reader (else the tls1.2_ticket_auth readers), the low
// bits a piece size (1 to 64). HTTP: the rest is one read; where the header
// ends must agree with a plain search. TLS: the rest is the server's reply
// to the ClientHello (checked, never trusted) followed by its records; the
// records fed whole and in pieces must give the same payload and the same
// failure, and that payload must be what a plain model of the records keeps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/transport/ssr/obfs/obfs.h"

using namespace core;
namespace obfs = core::transport::ssr::obfs;

namespace {

struct SsrRun {
  std::vector<uint8_t> out;
  bool failed = false;
  size_t pending = 0;
  bool operator==(const SsrRun&) const = default;
};

SsrRun FeedRecords(std::span<const uint8_t> in, size_t piece) {
  obfs::TicketRecordDecoder dec;
  SsrRun run;
  uint8_t buf[97];
  while (!in.empty()) {
    const std::span<const uint8_t> chunk = in.first(std::min(piece, in.size()));
    in = in.subspan(chunk.size());
    Error err = dec.Feed(chunk);
    for (size_t n = dec.Take(buf); n > 0; n = dec.Take(buf)) run.out.insert(run.out.end(), buf, buf + n);
    if (dec.Decoded() != 0) __builtin_trap();
    if (err) {
      if (!err.Is(obfs::ErrTicketMagicNumber) || dec.Pending() != 0) __builtin_trap();
      run.failed = true;
      return run;
    }
  }
  run.pending = dec.Pending();
  return run;
}

// Whole records' payloads up to the first bad header, read plainly.
SsrRun ModelRecords(std::span<const uint8_t> in) {
  SsrRun run;
  while (in.size() >= 5) {
    if (in[0] != 0x17 || in[1] != 0x03 || in[2] != 0x03) {
      run.failed = true;
      return run;
    }
    const size_t len = size_t{in[3]} << 8 | in[4];
    if (in.size() < len + 5) break;
    run.out.insert(run.out.end(), in.begin() + 5, in.begin() + 5 + static_cast<ptrdiff_t>(len));
    in = in.subspan(len + 5);
  }
  run.pending = in.size();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 64 + 1;
  const std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 0x80) {
    const std::optional<size_t> end = obfs::HTTPHeadEnd(in);
    const std::string_view s(reinterpret_cast<const char*>(in.data()), in.size());
    const size_t want = s.find("\r\n\r\n");
    if (end.has_value() != (want != std::string_view::npos)) __builtin_trap();
    if (end && *end != want + 4) __builtin_trap();
    return 0;
  }
  static const std::vector<uint8_t> key(16, 0x42);
  static const std::array<uint8_t, 32> client_id{};
  // The reply is as long as its first byte says (at most what there is).
  const size_t reply_len = in.empty() ? 0 : std::min<size_t>(in.size(), in[0] + 40);
  Error err = obfs::CheckTicketServerReply(in.first(reply_len), key, client_id);
  if (err && !err.Is(obfs::ErrTicketTooShort) && !err.Is(obfs::ErrTicketHmac)) __builtin_trap();
  if (reply_len < 76 && !err.Is(obfs::ErrTicketTooShort)) __builtin_trap();
  const std::span<const uint8_t> records = in.subspan(reply_len);
  const SsrRun whole = FeedRecords(records, records.size() + 1);
  if (!(whole == FeedRecords(records, piece))) __builtin_trap();
  if (!(whole == ModelRecords(records))) __builtin_trap();
  return 0;
}
