// fuzz-deps: core_transport_tuic_v5 core_testing
// Version 5 commands from a client. The input is a sequence of records: a
// kind byte (0 a datagram, 1 a unidirectional stream, 2 a bidirectional
// stream), a two-byte big-endian length and that many bytes (a short tail is
// one more record). First every record is decoded with the sans-I/O readers
// twice, whole and grown by exactly what the decoder asks for: both must
// agree, and a decoded record must encode back to the bytes it took. Then
// the records go to a server handler on a fake QUIC connection (whose
// exporter gives a fixed token, so an input can authenticate); afterwards
// the authentication timeout passes. Nothing may crash or stay waiting.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/common/task_group.h"
#include "core/testing/memory_conn.h"
#include "core/transport/tuic/v5/fake_connection.h"
#include "core/transport/tuic/v5/protocol.h"
#include "core/transport/tuic/v5/server.h"

using namespace core;
namespace v5 = core::transport::tuic::v5;

namespace {

struct Record {
  uint8_t kind = 0;
  std::vector<uint8_t> bytes;
};

// Decodes one command; -1 when b does not hold one whole, else the bytes it
// took. out gets the command encoded again.
long DecodeOne(std::span<const uint8_t> b, size_t* need, bool* failed, std::vector<uint8_t>* out) {
  *need = 0;
  *failed = false;
  v5::CommandHead head;
  v5::Decoded d = v5::DecodeCommandHead(b, head);
  if (d.need) {
    *need = d.need;
    return -1;
  }
  auto rest = b.subspan(2);
  pool::Buffer enc;
  switch (head.TYPE) {
    case v5::CommandType::Authenticate: {
      v5::Authenticate a;
      d = v5::DecodeAuthenticateWithHead(head, rest, a);
      if (!d.need && !d.err) enc = v5::Encode(a);
      break;
    }
    case v5::CommandType::Connect: {
      v5::Connect c;
      d = v5::DecodeConnectWithHead(head, rest, c);
      if (!d.need && !d.err) enc = v5::Encode(c);
      break;
    }
    case v5::CommandType::Packet: {
      v5::Packet p;
      d = v5::DecodePacketWithHead(head, rest, p);
      if (!d.need && !d.err) {
        if (p.DATA.size() != p.SIZE || p.BytesLen() != d.used + 2) __builtin_trap();
        enc = v5::Encode(p);
      }
      break;
    }
    case v5::CommandType::Dissociate: {
      v5::Dissociate x;
      d = v5::DecodeDissociateWithHead(head, rest, x);
      if (!d.need && !d.err) enc = v5::Encode(x);
      break;
    }
    default:
      return 2;
  }
  if (d.err) {
    *failed = true;
    return -1;
  }
  if (d.need) {
    *need = d.need;
    return -1;
  }
  out->assign(enc.Bytes().begin(), enc.Bytes().end());
  return static_cast<long>(d.used + 2);
}

void CheckDecoders(std::span<const uint8_t> in) {
  size_t need = 0;
  bool failed = false;
  std::vector<uint8_t> whole_enc;
  long whole = DecodeOne(in, &need, &failed, &whole_enc);
  // Grown by exactly what is asked for.
  std::vector<uint8_t> held;
  std::vector<uint8_t> enc;
  long grown = -1;
  bool grown_failed = false;
  for (;;) {
    size_t n = 0;
    bool f = false;
    grown = DecodeOne(held, &n, &f, &enc);
    if (f) {
      grown_failed = true;
      break;
    }
    if (grown >= 0) break;
    if (n == 0) __builtin_trap();  // neither a record, an error nor a request
    if (held.size() + n > in.size()) break;
    held.insert(held.end(), in.begin() + static_cast<ptrdiff_t>(held.size()),
                in.begin() + static_cast<ptrdiff_t>(held.size() + n));
  }
  if (grown_failed != failed) __builtin_trap();
  if (whole >= 0) {
    if (grown != whole || enc != whole_enc) __builtin_trap();
    if (whole > 2 && !std::equal(whole_enc.begin(), whole_enc.end(), in.begin())) __builtin_trap();
  } else if (!failed && grown >= 0) {
    __builtin_trap();  // whole said short, grown found a record
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Record> records;
  size_t i = 0;
  while (i < size) {
    Record r;
    r.kind = data[i++] % 3;
    size_t n = size - i;
    if (n >= 2) {
      n = std::min<size_t>(size - i - 2, (size_t{data[i]} << 8) | data[i + 1]);
      i += 2;
    }
    r.bytes.assign(data + i, data + i + n);
    i += n;
    records.push_back(std::move(r));
  }
  for (const Record& r : records) CheckDecoders(r.bytes);

  asio::io_context io;
  Executor ex = io.get_executor();
  auto conn = std::make_shared<v5::test::FakeConnection>(ex);
  conn->keying_material = std::vector<uint8_t>(32, 0x42);
  auto opt = std::make_shared<v5::ServerOption>();
  opt->Users[std::array<uint8_t, 16>{}] = "p";
  opt->MaxUdpRelayPacketSize = 100;
  opt->HandleTcpFn = [](net::ConnPtr c, transport::socks5::Addr, adapter::inbound::Additions) -> Task<Error> {
    co_return c->Close();
  };
  opt->HandleUdpFn = [](transport::socks5::Addr target, std::shared_ptr<constant::UDPPacket> packet,
                        adapter::inbound::Additions) -> Task<Error> {
    std::vector<uint8_t> reply(packet->Data().begin(), packet->Data().end());
    net::Addr from = net::Addr::Udp(AddrPort(IPAddr::V4(1, 1, 1, 1), target.Port()));
    (void)co_await packet->WriteBack(reply, from);  // replies go to the fake connection
    packet->Drop();
    co_return Error();
  };
  auto handler = v5::NewServerHandler(opt, conn, utils::UUID());
  {
    TaskGroup tasks;
    for (const Record& r : records) {
      if (r.kind == 0) {
        tasks.SpawnFn(ex, [handler, bytes = r.bytes]() -> Task<void> { (void)co_await handler->HandleMessage(bytes); });
        continue;
      }
      auto ends = test::MemoryConnPair(ex);
      net::ConnPtr a = ends.first, b = ends.second;
      tasks.SpawnFn(ex, [a, bytes = r.bytes]() -> Task<void> {
        (void)co_await a->Write(bytes);
        (void)a->CloseWrite();
      });
      auto bc = net::NewBufferedConn(b);
      if (r.kind == 1) {
        tasks.SpawnFn(ex, [handler, bc]() -> Task<void> { (void)co_await handler->HandleUniStream(bc); });
      } else {
        tasks.SpawnFn(ex, [handler, bc]() -> Task<void> { (void)co_await handler->HandleStream(bc); });
      }
      io.poll();
    }
    io.poll();
    handler->HandleTimeout();  // releases whatever still waits for the authentication
    io.restart();
    io.run_for(std::chrono::seconds(2));
    if (tasks.Size() != 0) __builtin_trap();
  }
  return 0;
}
