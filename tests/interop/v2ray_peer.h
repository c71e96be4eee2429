// Debian's v2ray as a test peer: started on a generated configuration in the
// caller's temporary folder, waited for until it listens on a TCP port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/testing/peer.h"

namespace core::test {

// Writes config (v2ray's JSON) into dir and starts v2ray on it; fails the
// test when nothing listens on port within 10 s.
inline std::unique_ptr<Peer> StartV2Ray(TempDir& dir, const std::string& config, uint16_t port) {
  const std::string path = dir.Write("config.json", config);
  auto peer = std::make_unique<Peer>(std::vector<std::string>{"v2ray", "-config", path}, dir.Path());
  EXPECT_TRUE(peer->WaitForTcpPort(port, std::chrono::seconds(10))) << peer->Output();
  return peer;
}

}  // namespace core::test
