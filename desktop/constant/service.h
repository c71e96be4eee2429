// The service client: login and automatic login, the version check and the
// region pictures, over HTTPS straight to the service (never through a
// proxy), names resolved by the client's own name server, certificates
// verified against the system's roots plus an optional CA file.
//
// Login and CheckVersion are awaitable and block nothing: they run on the
// client's own io worker, where its connections live, and the caller's
// coroutine resumes on its own executor with the answer or the error (the
// time limit included). A connection is kept alive for the next request when
// its answer was read whole; at most MaxIdleConns wait idle, the oldest
// closed first. Picture downloads run as tasks of the client's own. Close
// (and the destructor) ends the requests in flight, cancels the downloads and
// waits for them, and closes the idle connections.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/constant/device.h"
#include "desktop/constant/service_model.h"
#include "core/common/runtime.h"

namespace desktop::constant {

using core::Task;

inline constexpr std::string_view kAppVersion = "1.4.2";
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/66.0.3359.181 "
    "Safari/537.36";

struct ServiceOptions {
  std::string BaseURL;    // ends with "/"
  std::string LoginKey;   // 32 bytes
  std::string IVSeed;     // the vector's seed
  std::string DNSServer;  // host:port
  std::string CAFile;     // extra trusted certificates (PEM); empty for none
  std::string PicturesDir;
  DeviceID Device;
  std::chrono::nanoseconds Timeout = std::chrono::seconds(60);  // per request, body included
  size_t MaxIdleConns = 100;  // kept-alive connections waiting for a request
};

// The settings, the data folder's pictures folder and this machine's
// identity (a missing one ends the process).
ServiceOptions DefaultServiceOptions();

class ServiceClient {
 public:
  explicit ServiceClient(ServiceOptions options);
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // Manual login with email and password, or the automatic one (email and the
  // device id only). A transport failure, an answer that does not decode and
  // one without "login_status" are errors. With status 0 the answer's
  // pictures are fetched in the background.
  Task<Result<LoginModel>> Login(std::string email, std::string password, bool automatic);

  // False only when the service publishes a version newer than kAppVersion.
  Task<bool> CheckVersion();

  // Blocks until the pictures started so far are fetched and stored.
  void WaitDownloads();
  // Ends the requests in flight, cancels the downloads and waits for them,
  // and closes the idle connections. Blocks: never call it on an io worker.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace desktop::constant
