// Shared set-up of the end-to-end tests and benchmarks that run the whole
// core from YAML: a loopback nginx (files, and 204 at /generate_204 for
// health checks), curl through the core's ports, VLESS + REALITY + Vision
// servers of our own, and a home folder with geodata and rule-set files.
// GEODATA_FIXTURES (the geodata writer's folder) comes from test_paths.h.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "core/common/utils/base64.h"
#include "core/component/mmdb/test_writer.h"
#include "core/constant/path.h"
#include "core/testing/require.h"
#include "tests/fixtures/geodata/dat_writer.h"
#include "core/common/utils/uuid.h"
#include "core/testing/peer.h"
#include "test_paths.h"
#include "tests/reality_server/server.h"
#include "tests/vision_server/server.h"

namespace core::test::e2e {

inline constexpr std::string_view kUUID = "5f0e3a52-8f5e-4d7b-9b1e-2c4a6d8e0f12";

// nginx on 127.0.0.1: dir/www as its root, 204 at /generate_204.
class Nginx {
 public:
  explicit Nginx(const TempDir& dir) : port_(FreeTcpPort()) {
    const std::string d = dir.Path();
    dir.Write("www/index.html", "hello from nginx\n");
    dir.Write("nginx.conf", "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                                "/error.log;\nevents { worker_connections 256; }\n"
                                "http { access_log off; client_body_temp_path " + d + "; proxy_temp_path " + d +
                                ";\nfastcgi_temp_path " + d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d +
                                ";\n server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + d +
                                "/www; location = /generate_204 { return 204; } } }\n");
    peer_ = std::make_unique<Peer>(
        std::vector<std::string>{"nginx", "-e", d + "/early-error.log", "-p", d, "-c", d + "/nginx.conf"}, d);
  }
  bool Ready() { return peer_->WaitForTcpPort(port_, std::chrono::seconds(10)); }
  uint16_t Port() const { return port_; }
  std::string URL(const std::string& host, const std::string& path = "/index.html") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  uint16_t port_;
  std::unique_ptr<Peer> peer_;
};

// curl's status code ("000" when no answer) for url through proxy ("-x URL"
// or "--socks5-hostname H:P"), bounded to 20 s; the environment's proxy
// settings are ignored.
inline std::string CurlStatus(const std::string& proxy, const std::string& url, const std::string& out = "/dev/null") {
  const std::string cmd = "env -u http_proxy -u https_proxy -u all_proxy -u no_proxy curl -s --noproxy '' "
                          "--max-time 20 -o '" + out + "' -w '%{http_code}' " + proxy + " '" + url + "' 2>/dev/null";
  return RunCommand(cmd).out;
}

// One REALITY + Vision server on 127.0.0.1 with a fresh key pair; sessions
// counted in its own stats.
struct VisionServer {
  VisionServer() {
    auto [priv, pub] = reality::NewX25519KeyPair();
    public_key = utils::EncodeBase64(std::span<const uint8_t>(pub.data(), pub.size()), utils::kRawURLEncoding);
    server = std::make_unique<reality::Server>(
        vision::RealityVisionOptions(priv, utils::UUIDMap(kUUID)->Bytes(), stats));
  }
  uint16_t Port() const { return server->Port(); }
  // One proxy entry of the configuration's proxies list.
  std::string ProxyYAML(const std::string& name) const {
    return "{ name: " + name + ", type: vless, server: 127.0.0.1, port: " + std::to_string(Port()) +
           ", uuid: " + std::string(kUUID) +
           ", network: tcp, tls: true, udp: true, flow: xtls-rprx-vision, servername: example.com, "
           "reality-opts: { public-key: " + public_key + " }, client-fingerprint: chrome }";
  }

  vision::Stats stats;  // outlives the server (declared first)
  std::string public_key;
  std::unique_ptr<reality::Server> server;
};

// The whole file, "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The core's home folder with the GeoSite and MMDB files the generated rules
// need; false (skipped) when the writers are missing.
inline bool MakeHome(const TempDir& dir) {
  const std::string home = dir.Path() + "/config";
  std::filesystem::create_directories(home);
  core::constant::Path.SetHomeDir(home);
  if (!HaveDatWriter() || !RequirePeer("perl", "libmaxmind-db-writer-perl")) return false;
  const std::vector<core::mmdb::test::Network> cn = {{"1.0.0.0/24", "{ country => { iso_code => 'CN' } }"}};
  return WriteDat(R"({"kind": "geosite", "entries": [
      {"code": "CN", "domains": [{"type": 2, "value": "example.cn"}]}]})",
                  home + "/GeoSite.dat") &&
         core::mmdb::test::WriteMMDB(home + "/Country.mmdb", "GeoLite2-Country", cn).empty();
}

// Fresh rule-set files for every provider of text (so none is downloaded):
// "localhost" in proxy_applications (to the group), "blocked.test" in
// Hijacking (REJECT), a never-used entry elsewhere.
inline void WriteRuleSets(const std::string& text) {
  const YAML::Node providers = YAML::Load(text)["rule-providers"];
  for (const auto& p : providers) {
    const std::string name = p.first.as<std::string>();
    const std::string behavior = p.second["behavior"].as<std::string>();
    std::string entry = behavior == "ipcidr" ? "'192.0.2.0/24'" : behavior == "domain" ? "'none.invalid'"
                                                                                          : "DOMAIN,none.invalid";
    if (name == "proxy_applications") entry = "DOMAIN,localhost";
    if (name == "Hijacking") entry = "DOMAIN,blocked.test";
    const std::string path = core::constant::Path.Resolve(p.second["path"].as<std::string>());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "payload:\n  - " << entry << "\n";
  }
}

}  // namespace core::test::e2e
