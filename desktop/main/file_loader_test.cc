/*
 * Sets up a temporary home with pictures, a file outside the pictures folder and several symbolic
 * links, then requests each path and checks status, body and the logged line. The links differ in
 * where they end, which separates refusal by location from refusal because nothing is there.
 */
#include "desktop/main/file_loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/testing/peer.h"

namespace desktop::main {
namespace {

using core::test::TempDir;

TEST(FileLoader, ServesPicturesAndRefusesNamesThatLeaveTheFolder) {
  TempDir home;
  core::Result<constant::Paths> paths = constant::MakePaths(home.Path());
  ASSERT_TRUE(paths.ok());
  ASSERT_TRUE(paths->EnsureAssets().ok());
  home.Write(".Morvanex/assets/US_button.png", "picture");
  home.Write(".Morvanex/assets/sub/inner.png", "inner");
  home.Write(".Morvanex/secret.txt", "store key");
  home.Write("outside.png", "outside");
  ASSERT_EQ(::symlink((home.Path() + "/outside.png").c_str(), (paths->Assets + "/out.png").c_str()), 0);
  // A relative target resolves from the link's own folder, so this reaches the existing secret.txt
  // one level above the pictures.
  ASSERT_EQ(::symlink("../secret.txt", (paths->Assets + "/up.png").c_str()), 0);
  // The same file is refused when asked for as "sub/inner.png", since names may not contain a
  // slash, but is served through this link.
  ASSERT_EQ(::symlink("sub/inner.png", (paths->Assets + "/in.png").c_str()), 0);
  ASSERT_EQ(::symlink("missing.png", (paths->Assets + "/dangling.png").c_str()), 0);
  ::mkdir((paths->Assets + "/folder.png").c_str(), 0755);

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The row with an embedded NUL gives explicit lengths, 16 and 35, because a plain literal would
  // end at the NUL and request the real picture. "folder.png" lies inside the folder but is a
  // directory, not a regular file.
  const Case cases[] = {
      {"/US_button.png", 200, "picture"},
      {"US_button.png", 200, "picture"},  // only one leading slash is dropped
      {"//US_button.png", 400, "Could not load file /US_button.png"},
      {"/in.png", 200, "inner"},  // a link that stays inside
      {"/missing.png", 400, "Could not load file missing.png"},
      {"/", 400, "Could not load file "},
      {"/.", 400, "Could not load file ."},
      {"/..", 400, "Could not load file .."},
      {"/../secret.txt", 400, "Could not load file ../secret.txt"},
      {"/sub/inner.png", 400, "Could not load file sub/inner.png"},
      {std::string("/US_button.png\0x", 16), 400, std::string("Could not load file US_button.png\0x", 35)},
      {"/out.png", 400, "Could not load file out.png"},
      {"/up.png", 400, "Could not load file up.png"},
      {"/dangling.png", 400, "Could not load file dangling.png"},
      {"/folder.png", 400, "Could not load file folder.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Capture starts and ends within one iteration, so each request is matched against its own log
    // line.
    testing::internal::CaptureStderr();
    FileAnswer a = FileLoader(*paths, c.path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Body, c.body);
    // Drops a single leading slash, as the loader does, so "//US_button.png" is logged with one
    // slash left.
    std::string name = c.path.substr(c.path.empty() || c.path[0] != '/' ? 0 : 1);
    EXPECT_EQ(err, "Requesting file: " + name + "\n");
  }
}

}  // namespace
}  // namespace desktop::main
