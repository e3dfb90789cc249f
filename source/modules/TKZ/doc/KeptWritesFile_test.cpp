// The kept-writes file: what goes in comes out, and a damaged, cut or
// oversized file is refused whole.
#include "KeptWritesFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "KeptFileBytes.h"
#include "TestSupport.h"
#include "platform/file/file.h"

namespace {

// Sample holds entries of every saved kind, with edge values: the largest int32 request id, a
// 254-character text, a fault with both a text and a number argument, a delete marker between two
// faults, and relay counts of bytes 0x01 to 0x08 and of 0xFF. Faults and relay cycles are vectors,
// so their order is part of what must come back.
KeptWrites Sample() {
  KeptWrites k;
  k.requests[7] = {4, "Get relay cycle count request complete."};
  k.requests[2147483647] = {5, std::string(254, 'x')};
  k.schedules[3] = {6, "Cancelled by TKZ shutdown", 2, 46000.5, 14};
  k.rackVersions[256] = "V1.23";
  k.nodeStatus[5] = 1;  // not saved: every start marks all offline
  FaultRecord raise;
  raise.FaultType = FAULT_TYPE_NODE_DOWN;
  raise.RackNumber = 1005;
  raise.AriseTimestamp = {46000.25, 0};
  raise.Diag1 = -2;
  raise.args[0] = FaultArg::Text("North");
  raise.args[1] = FaultArg::Number(-7);
  k.faults.push_back(KeptWrites::Fault::Of(raise));
  k.faults.push_back(KeptWrites::Fault::DeleteOf(4));
  FaultRecord subside;
  subside.FaultType = 2;
  subside.RackNumber = 4;
  subside.DimmerNumber = 9;
  subside.CircuitNumber = 123456;
  subside.SubsideTimestamp = {46000.75, 0};
  k.faults.push_back(KeptWrites::Fault::Of(subside));
  k.relayCycles.push_back({7, 3, 0, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)});
  k.relayCycles.push_back({9, 256, 255, std::string(4, '\xFF')});
  return k;
}

// Flattens a KeptWrites into one string, so EXPECT_EQ can compare two of them and print the
// difference. Maps come out in key order and vectors in stored order, so reordered faults show up
// as a difference. nodeStatus is not included, so the round-trip test checks it separately.
std::string Describe(const KeptWrites& k) {
  std::string s;
  for (const auto& [rid, r] : k.requests) s += "R" + std::to_string(rid) + ":" + std::to_string(r.state) + ":" + r.text + ";";
  for (const auto& [id, r] : k.schedules)
    s += "S" + std::to_string(id) + ":" + std::to_string(r.state) + ":" + r.text + ":" + std::to_string(r.step) + ":" +
         std::to_string(r.actioned) + ":" + std::to_string(r.actionedDay) + ";";
  for (const auto& [rack, v] : k.rackVersions) s += "V" + std::to_string(rack) + ":" + v + ";";
  for (const auto& r : k.relayCycles)
    s += "C" + std::to_string(r.rid) + ":" + std::to_string(r.rack) + ":" + std::to_string(r.first) + ":" +
         std::to_string(r.counts.size()) + ":" + r.counts + ";";
  for (const auto& f : k.faults) {
    // A delete marker carries only its rack, and Record() is not called for it.
    if (f.deleteRack) {
      s += "D" + std::to_string(f.rack) + ";";
      continue;
    }
    const FaultRecord r = f.Record();
    s += "F" + std::to_string(r.FaultType) + ":" + std::to_string(r.RackNumber) + ":" + std::to_string(r.DimmerNumber) +
         ":" + std::to_string(r.CircuitNumber) + ":" + std::to_string(r.AriseTimestamp.days) + ":" +
         std::to_string(r.SubsideTimestamp.days) + ":" + std::to_string(r.Diag1) + ":" + std::to_string(r.Diag2);
    // Each argument's kind and number are written, and its text only for text kinds, so a changed
    // kind or number shows up even when the text is unused.
    for (const FaultArg& a : r.args)
      s += ":" + std::to_string(static_cast<int>(a.kind)) + "/" + std::to_string(a.number) + "/" +
           (a.kind == FaultArg::Kind::kText ? a.text : "");
    s += ";";
  }
  return s;
}

TEST(KeptWritesFile, WhatIsSavedComesBackInOrderWithoutTheConnectionStates) {
  const KeptWrites sample = Sample();
  size_t records = 0;
  const std::string bytes = EncodeKeptWrites(sample, &records);
  // 2 requests, 1 schedule, 1 rack version, 3 faults (the delete marker included) and 2 relay
  // cycles give 9. nodeStatus adds none, and the end mark is not counted.
  EXPECT_EQ(records, 9u);
  KeptWrites back;
  std::string why;
  ASSERT_TRUE(DecodeKeptWrites(bytes, back, why)) << why;
  EXPECT_EQ(Describe(back), Describe(sample));
  EXPECT_TRUE(back.nodeStatus.empty());

  // Nothing kept: a file of no records, read as nothing.
  ASSERT_TRUE(DecodeKeptWrites(EncodeKeptWrites(KeptWrites{}), back, why)) << why;
  // back still held the sample here, so this also shows that a successful read replaces its output
  // rather than adding to it.
  EXPECT_TRUE(back.empty());
}

TEST(KeptWritesFile, ACutDamagedOrExtendedFileIsRefusedWhole) {
  const std::string good = EncodeKeptWrites(Sample());
  KeptWrites back;
  std::string why;
  // Cut anywhere: refused, nothing of it returned.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE("cut to " + std::to_string(n) + " bytes");
    EXPECT_FALSE(DecodeKeptWrites(good.substr(0, n), back, why));
    EXPECT_TRUE(back.empty());
    EXPECT_FALSE(why.empty());
  }
  // Any byte changed: refused (a header, a length, a checksum or a body).
  for (size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE("byte " + std::to_string(i) + " changed");
    std::string bad = good;
    // XOR with 0x20 changes one bit, and each byte of the file is changed once in turn.
    bad[i] = static_cast<char>(bad[i] ^ 0x20);
    EXPECT_FALSE(DecodeKeptWrites(bad, back, why));
    EXPECT_TRUE(back.empty());
  }
  // One zero byte after the end mark.
  EXPECT_FALSE(DecodeKeptWrites(good + '\0', back, why));
  EXPECT_EQ(why, "something follows its end mark");
  // substr(8) skips the 8 bytes of "DRVKEPT" plus the version character (see file() below), so a
  // second run of records and end mark follows the first end mark.
  EXPECT_FALSE(DecodeKeptWrites(good + good.substr(8), back, why));
}

TEST(KeptWritesFile, RecordsWhoseChecksumsHoldButWhoseFieldsDoNotAreRefused) {
  // A record body hand-made with a right checksum: each must be refused by
  // its bounds, not only by its checksum.
  using kept_file_bytes::FileOfOneRecord;
  // Each body goes through FileOfOneRecord, so the checksum holds and only the fields' bounds can
  // refuse it.
  struct Case {
    const char* what;
    std::string body;
    bool good;
  };
  const std::string rid1 = std::string("\x01\x00\x00\x00", 4);
  const Case cases[] = {
      {"a request result", "\x01" + rid1 + std::string("\x04\x00\x02\x00ok", 6), true},
      {"a RID of 0", std::string("\x01\x00\x00\x00\x00\x04\x00\x00\x00", 9), false},
      {"a negative RID", std::string("\x01\xFF\xFF\xFF\xFF\x04\x00\x00\x00", 9), false},
      {"a pending state", "\x01" + rid1 + std::string("\x00\x00\x00\x00", 4), false},
      {"a text longer than a column", "\x01" + rid1 + std::string("\x04\x00\x00\x01", 4) + std::string(256, 'a'), false},
      {"a text running past its record", "\x01" + rid1 + std::string("\x04\x00\x09\x00ok", 6), false},
      {"bytes after the fields", "\x01" + rid1 + std::string("\x04\x00\x00\x00!", 5), false},
      {"an unknown kind", std::string("\x09\x00", 2), false},
      {"rack 257's version", std::string("\x03\x01\x01\x00\x00\x00\x00", 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeptWrites back;
    std::string why;
    // On a mismatch, why is printed.
    EXPECT_EQ(DecodeKeptWrites(FileOfOneRecord(c.body), back, why), c.good) << why;
    if (!c.good) {
      EXPECT_TRUE(back.empty());
    }
  }
}

// A file saved by an earlier version of TKZ still reads; a record of a
// kind its version did not have, or a file of a later version, does not.
TEST(KeptWritesFile, FilesOfEachVersionReadWithTheRecordsTheirVersionHas) {
  using kept_file_bytes::Le32;
  using kept_file_bytes::Record;
  const std::string request = "\x01" + Le32(1) + std::string("\x04\x00\x02\x00ok", 6);
  const std::string counts = "\x06" + Le32(2) + Le32(3) + Le32(254) + std::string("\x08\x00", 2) + std::string(8, '\x01');
  // A file built from the header "DRVKEPT", one version character, the body as a single record,
  // and an end mark that counts that one record.
  auto file = [](char version, const std::string& body) {
    return std::string("DRVKEPT") + version + Record(body) + Record("\xFF" + Le32(1));
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool read;
  } cases[] = {
      {"version 1, a request's result", file('1', request), true},
      {"version 2, a request's result", file('2', request), true},
      {"version 2, relay cycle counts", file('2', counts), true},
      {"version 1, relay cycle counts", file('1', counts), false},
      {"version 3", file('3', request), false},
      {"version 0", file('0', request), false},
      {"counts past relay 256", file('2', "\x06" + Le32(2) + Le32(3) + Le32(255) + std::string("\x08\x00", 2) +
                                             std::string(8, '\x01')), false},
      {"a count cut short", file('2', "\x06" + Le32(2) + Le32(3) + Le32(0) + std::string("\x03\x00", 2) +
                                         std::string(3, '\x01')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeptWrites back;
    std::string why;
    EXPECT_EQ(DecodeKeptWrites(c.bytes, back, why), c.read) << why;
    // Each file holds one record, so a read gives size 1 and a refusal gives 0.
    EXPECT_EQ(back.size(), c.read ? 1u : 0u);
  }
}

TEST(KeptWritesFile, AnEndMarkThatMiscountsTheRecordsIsRefused) {
  using kept_file_bytes::Le32;
  using kept_file_bytes::Record;
  const std::string request = "\x01" + Le32(1) + std::string("\x04\x00\x02\x00ok", 6);
  // records - 1 wraps to UINT32_MAX when records is 0, and that case is skipped below. So 0
  // records is tried with the end mark saying 0 and 1, while 1 and 2 records are also tried with
  // one fewer.
  for (uint32_t records : {0u, 1u, 2u}) {
    std::string file = "DRVKEPT1";
    for (uint32_t i = 0; i < records; ++i) file += Record(request);
    for (uint32_t said : {records, records + 1, records - 1}) {
      if (said == UINT32_MAX) continue;
      SCOPED_TRACE(std::to_string(records) + " records, the end mark says " + std::to_string(said));
      KeptWrites back;
      std::string why;
      const bool read = DecodeKeptWrites(file + Record("\xFF" + Le32(said)), back, why);
      EXPECT_EQ(read, said == records) << why;
      if (!read) {
        EXPECT_EQ(why, "its end mark does not match its records");
      }
    }
  }
}

// Every sync the save makes, with what the file's name held on the disk at
// that moment; one of them can be made to fail.
class SyncWatch {
 public:
  // What one sync saw: whether the synced descriptor was a directory, and the bytes then stored
  // under the final name.
  struct Seen {
    bool directory;
    std::string atName;
  };
  // Installs a hook in place of the sync that platform::file uses. The hook records each call and
  // fails the call whose zero-based index equals failing; -1 matches none. Copying is deleted
  // because the hook captures this.
  SyncWatch(std::string path, int failing) : path_(std::move(path)), failing_(failing) {
    platform::file::SetSyncForTest([this](int fd) {
      struct stat st {};
      EXPECT_EQ(::fstat(fd, &st), 0);
      // Reads the final name, not the descriptor being synced, to see what a crash at that moment
      // would leave behind.
      std::ifstream in(path_, std::ios::binary);
      seen.push_back({S_ISDIR(st.st_mode), std::string(std::istreambuf_iterator<char>(in), {})});
      if (static_cast<int>(seen.size()) - 1 == failing_) {
        errno = EIO;
        return -1;
      }
      return ::fsync(fd);
    });
  }
  // An empty function removes the hook, so later tests sync normally.
  ~SyncWatch() { platform::file::SetSyncForTest({}); }
  SyncWatch(const SyncWatch&) = delete;
  SyncWatch& operator=(const SyncWatch&) = delete;

  std::vector<Seen> seen;

 private:
  std::string path_;
  int failing_;
};

TEST(KeptWritesFile, ASaveIsOnTheDiskBeforeItTakesTheNameAndItsDirectoryAfter) {
  TempDir dir;
  const std::string path = KeptWritesFileFor((dir.path() / "drovana.mdb").string());
  const std::string before = EncodeKeptWrites(Sample());
  KeptWrites one;
  one.requests[1] = {4, "Complete."};
  const std::string after = EncodeKeptWrites(one);
  struct Case {
    const char* what;
    int failing;  // the sync that fails, -1 for none
    const char* why;
  } cases[] = {
      {"every sync done", -1, ""},
      {"the file's sync fails", 0, "it could not be synced"},
      {"the directory's sync fails", 1, "the directory could not be synced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    // Each case first saves before, with no watch, so the name holds a complete earlier file.
    ASSERT_TRUE(SaveKeptWritesFile(path, before, why)) << why;
    SyncWatch watch(path, c.failing);
    EXPECT_EQ(SaveKeptWritesFile(path, after, why), c.failing < 0);
    if (c.failing >= 0) {
      // rfind(c.why, 0) == 0 checks that why begins with the expected text.
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
    // The new bytes are synced under another name while the name still
    // holds the whole earlier file; the directory, once the name is theirs.
    ASSERT_GE(watch.seen.size(), 1u);
    EXPECT_FALSE(watch.seen[0].directory);
    EXPECT_TRUE(watch.seen[0].atName == before) << "the name was written before its bytes were synced";
    if (c.failing == 0) {
      // A failed file sync ends the save before the directory is synced or the name replaced.
      EXPECT_EQ(watch.seen.size(), 1u);
    } else {
      ASSERT_EQ(watch.seen.size(), 2u);
      EXPECT_TRUE(watch.seen[1].directory);
      EXPECT_TRUE(watch.seen[1].atName == after);
    }
    std::ifstream in(path, std::ios::binary);
    // A failed file sync leaves the earlier bytes under the name; a failed directory sync leaves
    // the new ones, even though the save reports false.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == (c.failing == 0 ? before : after));
    EXPECT_NE(::access((path + ".new").c_str(), F_OK), 0) << "no temporary file is left";
  }
}

TEST(KeptWritesFile, SavedWholeReadBackAndRemoved) {
  TempDir dir;
  const std::string db = (dir.path() / "drovana.mdb").string();
  const std::string path = KeptWritesFileFor(db);
  // The kept file sits beside the database, with the same stem and the .kept extension.
  EXPECT_EQ(path, (dir.path() / "drovana.kept").string());
  KeptWrites back;
  std::string why;
  // A file that does not exist gives kNone, not kRefused.
  EXPECT_EQ(LoadKeptWritesFile(path, back, why), KeptFileRead::kNone);

  ASSERT_TRUE(SaveKeptWritesFile(path, EncodeKeptWrites(Sample()), why)) << why;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // No group or other permission bits are set.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "nobody else reads it";
  EXPECT_NE(::access((path + ".new").c_str(), F_OK), 0) << "no temporary file is left";
  ASSERT_EQ(LoadKeptWritesFile(path, back, why), KeptFileRead::kRead) << why;
  EXPECT_EQ(Describe(back), Describe(Sample()));
  // A second save replaces the first whole.
  KeptWrites one;
  one.requests[1] = {4, "Complete."};
  ASSERT_TRUE(SaveKeptWritesFile(path, EncodeKeptWrites(one), why)) << why;
  ASSERT_EQ(LoadKeptWritesFile(path, back, why), KeptFileRead::kRead);
  EXPECT_EQ(Describe(back), Describe(one));

  ASSERT_TRUE(RemoveKeptWritesFile(path, why)) << why;
  EXPECT_EQ(LoadKeptWritesFile(path, back, why), KeptFileRead::kNone);

  // A save that cannot be made leaves no file and says why.
  EXPECT_FALSE(SaveKeptWritesFile((dir.path() / "missing" / "x.kept").string(), EncodeKeptWrites(one), why));
  EXPECT_NE(why.find("could not be made"), std::string::npos) << why;
}

TEST(KeptWritesFile, OnlyARegularFileOfBoundedSizeIsRead) {
  TempDir dir;
  const std::string path = (dir.path() / "drovana.kept").string();
  KeptWrites back;
  std::string why;
  // Through a symbolic link (to a good file): not read.
  const std::string target = (dir.path() / "elsewhere").string();
  std::ofstream(target, std::ios::binary) << EncodeKeptWrites(Sample());
  // The link points to a good file, yet it is refused, so the load does not follow the link.
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(LoadKeptWritesFile(path, back, why), KeptFileRead::kRefused);
  EXPECT_TRUE(back.empty());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A directory in its place.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(LoadKeptWritesFile(path, back, why), KeptFileRead::kRefused);
  EXPECT_EQ(why, "it is not a regular file");
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  // Larger than the bound (sparse): refused before it is read.
  std::ofstream(path, std::ios::binary) << EncodeKeptWrites(Sample());
  // truncate makes the file one byte over kKeptFileMaxBytes without writing data. Reading it whole
  // would instead fail on trailing bytes, so the "larger than" reason shows that the size is
  // checked first.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kKeptFileMaxBytes) + 1), 0);
  EXPECT_EQ(LoadKeptWritesFile(path, back, why), KeptFileRead::kRefused);
  EXPECT_NE(why.find("larger than"), std::string::npos) << why;
}

}  // namespace
