/*
 * Registers a gtest environment that points GSettings at its keyfile backend, stored under a
 * temporary folder.
 */
#include "core/testing/gsettings.h"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "core/testing/peer.h"

namespace core::test {
namespace {

class GSettingsSandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", dir_->Path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

}  // namespace

bool SandboxGSettings() {
  // The static's initialiser runs once, so repeated calls add one environment. gtest takes
  // ownership and deletes it.
  static const bool registered = (::testing::AddGlobalTestEnvironment(new GSettingsSandbox), true);
  return registered;
}

}  // namespace core::test
