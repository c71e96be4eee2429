// One HTTP/2 server connection for tests (libnghttp2's server session, no
// TLS) over any stream. A request's headers and body are kept; hooks answer
// it when its headers arrive (on_headers) or when it ends (on_request), or
// echo mode answers 200 at the headers and sends the request body back as it
// comes, ending with the request. The test may also send PING, SETTINGS,
// RST_STREAM and GOAWAY, and counts what the client sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/net/conn.h"

struct nghttp2_session;

namespace core::test {

class H2ServerConn {
 public:
  struct Req {
    int32_t id = 0;
    std::map<std::string, std::string> headers;
    std::string body;  // empty with `discard`
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // max_streams goes out in the first SETTINGS.
  explicit H2ServerConn(net::ConnPtr conn, uint32_t max_streams = 100);
  ~H2ServerConn();
  H2ServerConn(const H2ServerConn&) = delete;
  H2ServerConn& operator=(const H2ServerConn&) = delete;

  std::function<void(H2ServerConn&, const Req&)> on_headers;  // a request's headers arrived
  std::function<void(H2ServerConn&, const Req&)> on_request;  // a request ended (not in echo mode)
  // Runs after each batch of input has been handled and answered.
  std::function<Task<void>(H2ServerConn&)> after_input;
  bool echo = false;
  bool discard = false;                      // keep no body, echo nothing
  Headers echo_headers;                      // sent with echo answers, after :status
  std::atomic<size_t>* received = nullptr;   // adds every request body byte when set

  // Headers, then the body; a streaming answer takes more with Append and
  // ends with End.
  void Respond(int32_t id, int status, std::string body, bool streaming = false, const Headers& headers = {});
  void Append(int32_t id, std::string_view data);
  void End(int32_t id);
  void Ping();
  void Settings();  // max concurrent streams 50
  void Reset(int32_t id, uint32_t code);
  void GoAway(int32_t last_id);

  // Sends what the session has queued.
  Task<void> Flush();
  // Serves until the connection ends.
  Task<void> Run();

  const std::map<int32_t, Req>& Requests() const { return reqs_; }

  int pings = 0, ping_acks = 0, settings_acks = 0, resets = 0, requests = 0;
  size_t body_bytes = 0;

 private:
  struct Callbacks;
  friend struct Callbacks;

  net::ConnPtr conn_;
  nghttp2_session* h2_ = nullptr;
  std::map<int32_t, Req> reqs_;
  std::map<int32_t, std::string> out_;
  std::map<int32_t, bool> ended_;
};

}  // namespace core::test
