/*
 * Tests ReadRegularFile and AppendFile on real files in a fresh temporary directory for each test.
 * One table drives reads of each kind of name (missing, directory, FIFO, device link, oversize,
 * exact bound, link, path below a file, self-link) and checks the result, the output size and
 * whether error is set. Other tests fail appends partway under a FileSizeLimit, open with and
 * without truncation and check the mode, refuse non-regular targets by their error text, and
 * follow Size, StillAt and LastModified through truncation, rename, replacement and deletion.
 */
#include "platform/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "FileSizeLimit.h"

namespace fs = std::filesystem;
using drovana::test::FileSizeLimit;
using platform::file::AppendFile;
using platform::file::ReadRegularFile;
using platform::file::ReadResult;

namespace {

// SetUp makes a unique directory under /tmp and TearDown removes it with its contents; Read
// returns a file's bytes unchanged.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

// Whatever stands under the name, the read ends at once and holds nothing
// it should not.
TEST_F(FileTest, OnlyARegularFileWithinTheBoundIsRead) {
  // The /dev/zero link is followed by stat, which sees a device, so endless zeros are never read.
  const fs::path fifo = dir_ / "fifo", zero = dir_ / "zero", big = dir_ / "big",
                 exact = dir_ / "exact", linked = dir_ / "linked";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  std::ofstream(big) << std::string(101, 'x');
  std::ofstream(exact) << std::string(100, 'y');
  fs::create_symlink(exact, linked);
  // A link to itself makes stat fail with ELOOP, neither ENOENT nor ENOTDIR, hence kFailed.
  fs::create_symlink(dir_ / "loop", dir_ / "loop");
  struct Case {
    const char* name;
    fs::path path;
    ReadResult result;
    size_t size;
  } cases[] = {
      {"missing", dir_ / "none", ReadResult::kMissing, 0},
      {"directory", dir_, ReadResult::kNotRegular, 0},
      {"FIFO without a writer", fifo, ReadResult::kNotRegular, 0},
      {"link to /dev/zero", zero, ReadResult::kNotRegular, 0},
      {"one byte over the bound", big, ReadResult::kTooLarge, 0},
      {"exactly the bound", exact, ReadResult::kOk, 100},
      {"link to a regular file", linked, ReadResult::kOk, 100},
      {"below a file", exact / "x", ReadResult::kMissing, 0},
      {"link to itself", dir_ / "loop", ReadResult::kFailed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with a non-empty out and error of -1 shows that every path clears out and sets
    // error.
    std::string out = "left over";
    int error = -1;
    EXPECT_EQ(ReadRegularFile(c.path, 100, out, error), c.result);
    EXPECT_EQ(out.size(), c.size);
    // error is nonzero exactly for kFailed and kMissing; the other refusals leave it 0.
    EXPECT_EQ(error != 0, c.result == ReadResult::kFailed || c.result == ReadResult::kMissing);
  }
}

TEST_F(FileTest, AFullDiskLeavesOnlyWholeRecordsAndWritingGoesOnWhenSpaceReturns) {
  const fs::path path = dir_ / "records";
  AppendFile f;
  ASSERT_TRUE(f.Open(path, true));
  const std::string record(30, 'r');
  int written = 0;
  {
    // 100 bytes: three records fit, the fourth is cut at 10 bytes by the
    // kernel and must be taken back off.
    FileSizeLimit limit(100);
    // Appends at 30, 60 and 90 bytes succeed; each later append is cut short at the 100-byte
    // limit, fails with EFBIG, and is cut back so the file stays at 90.
    for (int i = 0; i < 5; ++i) {
      if (f.Append(record.data(), record.size()))
        ++written;
      else
        EXPECT_EQ(f.Error(), EFBIG);
    }
    EXPECT_EQ(written, 3);
    EXPECT_EQ(fs::file_size(path), 90u);
  }
  // The cut succeeded, so the file stays open, and appending works again once the limit is out of
  // scope.
  ASSERT_TRUE(f.IsOpen());
  EXPECT_TRUE(f.Append("tail", 4));
  f.Close();
  EXPECT_EQ(Read(path), std::string(90, 'r') + "tail");
}

TEST_F(FileTest, OpenKeepsOrEmptiesTheFileAndNeverMakesItWritableByOthers) {
  const fs::path path = dir_ / "log";
  // A umask of 0 lets the test check the 0644 mode itself: others still get no write permission.
  const mode_t old = ::umask(0);
  AppendFile f;
  ASSERT_TRUE(f.Open(path, false));
  ::umask(old);
  ASSERT_TRUE(f.Append("one\n", 4));
  // Reopening without truncation keeps "one\n", and the next append lands after it.
  ASSERT_TRUE(f.Open(path, false));
  ASSERT_TRUE(f.Append("two\n", 4));
  EXPECT_EQ(Read(path), "one\ntwo\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_write, fs::perms::none);
  ASSERT_TRUE(f.Open(path, true));
  EXPECT_EQ(Read(path), "");
  // A failed open leaves nothing open, so the following Append fails too.
  EXPECT_FALSE(f.Open(dir_ / "missing" / "log", false));
  EXPECT_EQ(f.Error(), ENOENT);
  EXPECT_FALSE(f.Append("x", 1));
}

// Only a regular file is appended to; the open never waits for a FIFO's
// reader.
TEST_F(FileTest, AppendingRefusesAnythingButARegularFileAtOnce) {
  // A FIFO with no reader fails the non-blocking open with ENXIO, /dev/null opens but fstat
  // refuses it, and a directory cannot be opened for writing (EISDIR).
  const fs::path fifo = dir_ / "fifo", null = dir_ / "null";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/null", null);
  struct Case {
    fs::path path;
    const char* text;
  } cases[] = {
      {fifo, "No such device or address"},  // no reader
      {null, "not a regular file"},
      {dir_, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    AppendFile f;
    EXPECT_FALSE(f.Open(c.path, false));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.ErrorText(), c.text);
  }
}

}  // namespace

namespace {

// The open file knows its size (also after another writer or a cut) and
// whether its name still leads to it once it is deleted, renamed away or
// replaced.
TEST_F(FileTest, TheOpenFileTellsItsSizeAndWhetherItsNameStillLeadsToIt) {
  const fs::path path = dir_ / "log";
  AppendFile f;
  // Before any Open, Size is -1 and StillAt is false.
  EXPECT_EQ(f.Size(), -1);
  EXPECT_FALSE(f.StillAt(path));
  ASSERT_TRUE(f.Open(path, false));
  ASSERT_TRUE(f.Append("one\n", 4));
  EXPECT_EQ(f.Size(), 4);
  EXPECT_TRUE(f.StillAt(path));
  // Truncating by name shows up through fstat on the open descriptor.
  ASSERT_EQ(::truncate(path.c_str(), 1), 0);
  EXPECT_EQ(f.Size(), 1);

  fs::rename(path, dir_ / "log.1");
  EXPECT_FALSE(f.StillAt(path));
  EXPECT_TRUE(f.StillAt(dir_ / "log.1"));
  // The new file under the old name has another inode, so StillAt stays false.
  std::ofstream(path) << "another";
  EXPECT_FALSE(f.StillAt(path));
  // Once the name is removed stat fails, though the descriptor is still open.
  fs::remove(dir_ / "log.1");
  EXPECT_FALSE(f.StillAt(dir_ / "log.1"));

  long long mtime = 0;
  // Sets access time to 1000 and modification time to 12345; only the latter is returned.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), std::array<timespec, 2>{{{1000, 0}, {12345, 0}}}.data(), 0), 0);
  EXPECT_TRUE(platform::file::LastModified(path, mtime));
  EXPECT_EQ(mtime, 12345);
  EXPECT_FALSE(platform::file::LastModified(dir_ / "missing", mtime));
}

}  // namespace
