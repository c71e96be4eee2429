/*
 * Compares the embedded file table with the front end's build folder on disk, then checks how
 * lookups treat the root path and unknown names.
 */
#include "desktop/main/embedded.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_paths.h"

namespace desktop::main {
namespace {

// The table holds exactly the files of the front end the build embedded,
// byte for byte, under their URL paths and with their types.
TEST(EmbeddedFrontEnd, HoldsEveryFileOfTheBuiltFrontEndByteForByte) {
  namespace fs = std::filesystem;
  const fs::path dist = FRONTEND_DIST;
  size_t files = 0;
  // Without a build folder the loop is skipped and the table is expected to be empty.
  if (fs::is_directory(dist)) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dist)) {
      if (!e.is_regular_file()) continue;
      ++files;
      // The generic form uses forward slashes, matching the URL paths in the table.
      const std::string path = "/" + fs::relative(e.path(), dist).generic_string();
      SCOPED_TRACE(path);
      const EmbeddedFile* f = FindEmbedded(path);
      ASSERT_NE(f, nullptr);
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->Data), f->Size), bytes.str());
      const std::string ext = e.path().extension().string();
      // Types are pinned for these three extensions; for others the expected value is the table's
      // own.
      const std::string want = ext == ".html" ? "text/html"
                               : ext == ".js" ? "text/javascript"
                               : ext == ".css" ? "text/css"
                                               : std::string(f->Mime);
      EXPECT_EQ(f->Mime, want);
    }
  }
  // The loop proves that each disk file is in the table; equal counts then rule out entries with
  // no file behind them.
  EXPECT_EQ(EmbeddedCount(), files);
  if (files > 0) {
    EXPECT_EQ(FindEmbedded("/"), FindEmbedded("/index.html"));
    EXPECT_NE(FindEmbedded("/"), nullptr);
  }
  EXPECT_EQ(FindEmbedded("/no-such-file.png"), nullptr);
  EXPECT_EQ(FindEmbedded("index.html"), nullptr);  // paths start with "/"
}

}  // namespace
}  // namespace desktop::main
