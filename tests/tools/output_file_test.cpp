// The programs' output file: the target holds either its old contents or the
// complete new file, never anything in between.
#include "tools/output_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace rvk::cli {
namespace {

namespace fs = std::filesystem;

// Contents planted at the target, so the tests can tell whether it was replaced.
const std::vector<uint8_t> kOld = {'o', 'l', 'd'};

std::string Text(const std::string& path) {
  const auto bytes = test::ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Writes go to one temporary file beside the target. The target keeps its old bytes until Commit
// renames the temporary into place.
TEST(OutputFile, TargetUnchangedUntilCommit) {
  const std::string target = test::TempPath("commit.out");
  test::WriteFileBytes(target, kOld);
  OutputFile out;
  ASSERT_TRUE(out.Open(target));
  out.Stream() << "new contents";
  // Flushes first, so that an unchanged target is not just data still sitting in the buffer.
  out.Stream().flush();
  EXPECT_EQ(test::ReadFileBytes(target), kOld);
  ASSERT_EQ(test::TemporariesBeside(target).size(), 1u);
  ASSERT_TRUE(out.Commit()) << out.Reason();
  EXPECT_EQ(Text(target), "new contents");
  EXPECT_TRUE(test::TemporariesBeside(target).empty());
}

// Discard, and destruction without Commit, both remove the temporary. A target that did not exist
// before is never created.
TEST(OutputFile, DiscardOrDestructionLeavesNothing) {
  const std::string existing = test::TempPath("discard.out"), fresh = test::TempPath("never.out");
  test::WriteFileBytes(existing, kOld);
  {
    OutputFile a, b;
    ASSERT_TRUE(a.Open(existing));
    ASSERT_TRUE(b.Open(fresh));
    a.Stream() << "partial";
    b.Stream() << "partial";
    a.Discard();
  }  // b goes with its scope
  EXPECT_EQ(test::ReadFileBytes(existing), kOld);
  EXPECT_FALSE(test::FileExists(fresh));
  EXPECT_TRUE(test::TemporariesBeside(existing).empty());
  EXPECT_TRUE(test::TemporariesBeside(fresh).empty());
}

// Committing through a symbolic link replaces the file it points to and keeps the link itself.
TEST(OutputFile, LinkKeepsPointingAtTheReplacedFile) {
  const std::string real = test::TempPath("real.out"), link = test::TempPath("link.out");
  test::WriteFileBytes(real, kOld);
  fs::create_symlink(real, link);
  OutputFile out;
  ASSERT_TRUE(out.Open(link));
  out.Stream() << "through the link";
  ASSERT_TRUE(out.Commit()) << out.Reason();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Text(real), "through the link");
}

TEST(OutputFile, FolderAsTargetIsRefused) {
  OutputFile out;
  // The temporary folder itself: Open fails, and the reason is the system's error text.
  EXPECT_FALSE(out.Open(fs::path(test::TempPath("x")).parent_path().string()));
  EXPECT_EQ(out.Reason(), "Is a directory");
}

// A character device gets no temporary; it is written directly and stays a device after Commit.
TEST(OutputFile, DeviceIsWrittenDirectly) {
  OutputFile out;
  ASSERT_TRUE(out.Open("/dev/null"));
  out.Stream() << "gone";
  EXPECT_TRUE(out.Commit()) << out.Reason();
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

}  // namespace
}  // namespace rvk::cli
