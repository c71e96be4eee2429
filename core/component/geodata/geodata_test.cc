#include "core/component/geodata/geodata.h"

#include <gtest/gtest.h>

namespace core::geodata {
namespace {

TEST(Geodata, Settings) {
  EXPECT_FALSE(GeodataMode());
  EXPECT_EQ(LoaderName(), "memconservative");
  SetLoader("memc");
  EXPECT_EQ(LoaderName(), "memconservative");
  SetLoader("standard");
  EXPECT_EQ(LoaderName(), "standard");
  SetGeodataMode(true);
  EXPECT_EQ(InitGeoIP(), ErrGeoIPUnavailable);
  SetGeodataMode(false);
}

}  // namespace
}  // namespace core::geodata
