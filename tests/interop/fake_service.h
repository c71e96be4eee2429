// The stand-in service (tests/fake_service/fake_service.py, python3 with
// python3-cryptography) over HTTPS with a throw-away CA, started on
// 127.0.0.1 by the test and stopped with it. It keeps a journal of requests
// and answers as its scenario says.
#pragma once

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "desktop/constant/service.h"
#include "test_paths.h"

namespace desktop::test {

inline const std::string kFakeServiceKey = "QWERTYUIOPASDFGHJKLZXCVBNMQWERTY";
inline const std::string kFakeServiceSeed = "0123456789abcdefXYZ";

class FakeService {
 public:
  using Json = nlohmann::ordered_json;

  FakeService()
      : peer_({"/usr/bin/python3", std::string(FAKE_SERVICE), dir_.Path(), kFakeServiceKey, kFakeServiceSeed},
              dir_.Path()) {
    if (!peer_.WaitForLogLine("ready ", std::chrono::seconds(20))) return;
    std::istringstream line(peer_.Output().substr(peer_.Output().find("ready ") + 6));
    line >> https_port_ >> control_port_;
  }
  bool Ready() const { return https_port_ != 0 && control_port_ != 0; }
  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(https_port_) + "/"; }
  std::string URL(const std::string& path) const { return BaseURL() + path; }
  std::string CAFile() const { return dir_.Path() + "/ca.pem"; }
  // The plain-HTTP control port's base URL (for a test driver in another process).
  std::string ControlURL() const { return "http://127.0.0.1:" + std::to_string(control_port_); }

  void SetScenario(const Json& s) {
    const std::string file = dir_.Write("scenario.json", s.dump());
    Post("/scenario", file);
    Post("/reset", "/dev/null");
  }
  Json Journal() const { return Get("/journal"); }
  // TCP connections of the HTTPS port the stand-in accepted, and those that
  // have ended (either side closing).
  int Accepted() const { return Get("/connections")["accepted"]; }
  int Open() const {
    Json c = Get("/connections");
    return c["accepted"].get<int>() - c["closed"].get<int>();
  }

  // Client options for this service: its CA, the test's key and seed, a
  // fixed device.
  constant::ServiceOptions Options(const std::string& pictures_dir,
                                   std::chrono::nanoseconds timeout = std::chrono::seconds(20)) const {
    constant::ServiceOptions o;
    o.BaseURL = BaseURL();
    o.LoginKey = kFakeServiceKey;
    o.IVSeed = kFakeServiceSeed;
    o.DNSServer = "127.0.0.1:9";  // never asked: the base URL is an address
    o.CAFile = CAFile();
    o.PicturesDir = pictures_dir;
    o.Device = constant::DeviceID{"0123456789abcdef", "Debian GNU/Linux", "12", "desk-1", "Linux"};
    o.Timeout = timeout;
    return o;
  }

 private:
  static std::string Run(const std::string& cmd) { return core::test::RunCommand(cmd).out; }
  Json Get(const std::string& path) const {
    return Json::parse(Run("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(control_port_) + path));
  }
  void Post(const std::string& path, const std::string& file) {
    (void)Run("curl -s --max-time 10 -X POST --data-binary @" + file + " http://127.0.0.1:" +
              std::to_string(control_port_) + path);
  }
  core::test::TempDir dir_;
  core::test::Peer peer_;
  int https_port_ = 0;
  int control_port_ = 0;
};

// curl and python3-cryptography, which the stand-in needs.
inline bool HaveFakeServicePeers() {
  if (!core::test::RequirePeer("curl")) return false;
  return core::test::Require(std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") == 0,
                             "python3-cryptography");
}

}  // namespace desktop::test
