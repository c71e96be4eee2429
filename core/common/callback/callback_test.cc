/*
 * Checks the first-write callback wrapper against a scripted inner connection. A test queues the
 * results of the coming writes, wraps the connection with a recorder's callback, drives it
 * synchronously with BlockOn on one executor, and compares what the caller, the recorder and the
 * inner connection saw.
 */
#include "core/common/callback/callback.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace core::callback {
namespace {

// A proxied connection whose writes return scripted results in order.
class ScriptedConn final : public constant::Conn {
 public:
  ScriptedConn(Executor ex, std::deque<IoResult> writes) : ex_(std::move(ex)), writes_(std::move(writes)) {}

  Task<IoResult> Read(std::span<uint8_t>) override { co_return IoResult{0, ErrEOF}; }
  Task<IoResult> Write(std::span<const uint8_t>) override {
    // Calling front() on an empty deque is undefined, so a test must script one result for each
    // write it makes.
    IoResult r = writes_.front();
    writes_.pop_front();
    ++write_calls;
    co_return r;
  }
  Task<Error> WriteBuffer(pool::Buffer) override {
    // Going through Write makes both kinds of write share the script and write_calls; the empty
    // span will do because Write ignores the bytes.
    IoResult r = co_await Write({});
    co_return r.err;
  }
  Error Close() override {
    closed = true;
    return {};
  }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Executor GetExecutor() const override { return ex_; }

  void AppendToChains(const constant::ProxyAdapter& a) override { chain.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain; }
  std::string RemoteDestination() const override { return "server.example"; }

  int write_calls = 0;
  bool closed = false;
  constant::Chain chain{"node-1"};

 private:
  Executor ex_;
  std::deque<IoResult> writes_;
};

// Only Name matters here: ScriptedConn appends it to its chain. Dialling or listening just yields
// ErrNotSupport.
class NamedAdapter final : public constant::ProxyAdapter {
 public:
  explicit NamedAdapter(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  constant::AdapterType Type() const override { return constant::AdapterType::Fallback; }
  std::string Addr() const override { return ""; }
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr, constant::MetadataPtr,
                                              std::vector<dialer::Option>) override {
    co_return constant::ErrNotSupport;
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, constant::MetadataPtr,
                                                            std::vector<dialer::Option>) override {
    co_return constant::ErrNotSupport;
  }
  bool SupportUDP() const override { return false; }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }

 private:
  std::string name_;
};

struct Recorder {
  std::vector<Error> calls;
  std::function<void(Error)> Callback() {
    // The callback keeps a bare pointer to the recorder, so the recorder must outlive its use; the
    // tests declare it before the connection that holds the callback, and it is destroyed later.
    return [this](Error e) { calls.push_back(std::move(e)); };
  }
};

const Error kRefused = Error::New("connection refused by proxy");
const Error kReset = Error::New("connection reset");

TEST(FirstWriteCallBackConn, ReportsTheFirstWriteOnceWhateverFollows) {
  struct Case {
    const char* name;
    bool use_buffer;  // WriteBuffer instead of Write
    IoResult first;
    IoResult second;
  };
  // In the second case the write reports 2 bytes and still fails: the callback must get kRefused,
  // while the caller must get both n = 2 and the error.
  const Case cases[] = {
      {"success then failure", false, {5, {}}, {0, kReset}},
      {"failure then success", false, {2, kRefused}, {5, {}}},
      {"failure then failure", false, {0, kRefused}, {0, kReset}},
      {"buffer success then failure", true, {5, {}}, {0, kReset}},
      {"buffer failure then success", true, {0, kRefused}, {5, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Executor ex = Runtime::Default().NextExecutor();
    auto inner = std::make_shared<ScriptedConn>(ex, std::deque<IoResult>{c.first, c.second});
    Recorder rec;
    constant::ConnPtr conn = NewFirstWriteCallBackConn(inner, rec.Callback());
    const uint8_t data[5] = {'h', 'e', 'l', 'l', 'o'};

    auto write = [&]() -> IoResult {
      if (c.use_buffer) {
        // WriteBuffer returns just an error, so n is filled with 0 and is not compared below.
        return IoResult{0, BlockOn(ex, conn->WriteBuffer(pool::Buffer::Of(data)))};
      }
      return BlockOn(ex, conn->Write(data));
    };

    EXPECT_FALSE(conn->WriterReplaceable());
    IoResult r1 = write();
    // No waiting is needed before this check: the wrapper runs the callback inside the write,
    // which BlockOn has already seen through.
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], c.first.err);  // identity, nil on success
    EXPECT_EQ(r1.err, c.first.err);
    if (!c.use_buffer) {
      EXPECT_EQ(r1.n, c.first.n);
    }
    EXPECT_TRUE(conn->WriterReplaceable());

    IoResult r2 = write();
    EXPECT_EQ(r2.err, c.second.err);
    EXPECT_EQ(rec.calls.size(), 1u);
    // The wrapper still forwards after it has reported, so the second write reaches the inner
    // connection too: 2 calls, but one report.
    EXPECT_EQ(inner->write_calls, 2);
  }
}

TEST(FirstWriteCallBackConn, ReadAndCloseWithoutWriteNeverReport) {
  Executor ex = Runtime::Default().NextExecutor();
  auto inner = std::make_shared<ScriptedConn>(ex, std::deque<IoResult>{});
  Recorder rec;
  constant::ConnPtr conn = NewFirstWriteCallBackConn(inner, rec.Callback());

  uint8_t buf[8];
  IoResult r = BlockOn(ex, conn->Read(buf));
  EXPECT_TRUE(r.err.Is(ErrEOF));
  EXPECT_TRUE(conn->Close().IsNil());
  EXPECT_TRUE(inner->closed);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(conn->ReaderReplaceable());
  // Neither reading nor closing counts as the first write, so a later writer must still go through
  // the wrapper.
  EXPECT_FALSE(conn->WriterReplaceable());
  EXPECT_EQ(conn->Upstream(), inner);
}

TEST(FirstWriteCallBackConn, ChainOperationsAreTheWrappedConnections) {
  Executor ex = Runtime::Default().NextExecutor();
  auto inner = std::make_shared<ScriptedConn>(ex, std::deque<IoResult>{});
  Recorder rec;
  constant::ConnPtr conn = NewFirstWriteCallBackConn(inner, rec.Callback());

  // The wrapper keeps no chain of its own: the name lands in inner->chain behind the initial
  // node-1, and Chains reads it back from there.
  conn->AppendToChains(NamedAdapter("fallback-group"));
  EXPECT_EQ(inner->chain, (constant::Chain{"node-1", "fallback-group"}));
  EXPECT_EQ(conn->Chains(), inner->chain);
  EXPECT_EQ(conn->RemoteDestination(), "server.example");
}

}  // namespace
}  // namespace core::callback
