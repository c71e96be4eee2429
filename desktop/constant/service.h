// The service client: login and automatic login, the version check and the
// region pictures, over HTTPS straight to the service (never through a
// proxy), names resolved by the client's own name server, certificates
// verified against the system's roots plus an optional CA file.
//
// Login and CheckVersion block the caller until the answer has come or the
// time limit has passed. Picture downloads run as tasks of the client's own;
// Close (and the destructor) cancels them and waits for them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/constant/device.h"
#include "desktop/constant/service_model.h"

namespace desktop::constant {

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
  Result<LoginModel> Login(std::string_view email, std::string_view password, bool automatic);

  // False only when the service publishes a version newer than kAppVersion.
  bool CheckVersion();

  // Waits until the pictures started so far are fetched and stored.
  void WaitDownloads();
  // Cancels the downloads and waits for them.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace desktop::constant
