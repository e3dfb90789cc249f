#include "LogRepeats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::int64_t kI = LogRepeats::kIntervalMs;

TEST(LogRepeats, AFloodIsWrittenUpToTheBurstThenCountedPerIntervalUntilAQuietOne) {
  LogRepeats r;
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < LogRepeats::kBurst; ++i)
    EXPECT_TRUE(r.Admit("bad datagram", static_cast<std::int64_t>(i), 1, out));
  for (std::int64_t t = 10; t < kI; t += 10) EXPECT_FALSE(r.Admit("bad datagram", t, 1, out));
  r.TakeDue(kI - 1, false, out);
  EXPECT_TRUE(out.empty());
  r.TakeDue(kI, false, out);
  EXPECT_EQ(out, std::vector<std::string>{"bad datagram (repeated 999 more times in 10 s)\n"});
  out.clear();
  // The flood goes on: counted, never written again as a line.
  EXPECT_FALSE(r.Admit("bad datagram", kI + 5, 3, out));
  r.TakeDue(2 * kI, false, out);
  EXPECT_EQ(out, std::vector<std::string>{"bad datagram (repeated 3 more times in 10 s)\n"});
  out.clear();
  // A quiet interval ends it; the next one is a first again.
  r.TakeDue(3 * kI, false, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(r.Empty());
  EXPECT_TRUE(r.Admit("bad datagram", 3 * kI + 1, 1, out));
}

TEST(LogRepeats, InterleavedFloodsAreFoldedEachInTheOrderTheyBegan) {
  LogRepeats r;
  std::vector<std::string> out;
  // A queue of lines that came many times in a row arrives as one line and
  // its count: written once, the rest counted at once.
  EXPECT_TRUE(r.Admit("from A", 0, 1000, out));
  EXPECT_TRUE(r.Admit("from B", 1, 1, out));
  EXPECT_FALSE(r.Admit("from A", 2, 1, out));
  EXPECT_TRUE(r.Admit("from B", 3, 1, out));
  EXPECT_TRUE(r.Admit("from B", 4, 1, out));
  EXPECT_FALSE(r.Admit("from B", 5, 2, out));
  EXPECT_TRUE(r.Admit("from C", 6, 1, out));  // no summary for what was written
  EXPECT_TRUE(r.Admit("from C", 7, 1, out));
  r.TakeDue(kI + 6, false, out);
  EXPECT_EQ(out, (std::vector<std::string>{"from A (repeated 1000 more times in 10 s)\n",
                                           "from B (repeated 2 more times in 10 s)\n"}));
}

TEST(LogRepeats, ALineThatMakesRoomGivesItsCountAndANewLineIsAlwaysWritten) {
  LogRepeats r;
  std::vector<std::string> out;
  for (size_t i = 0; i < LogRepeats::kTracked; ++i)
    EXPECT_TRUE(r.Admit("line " + std::to_string(i), static_cast<std::int64_t>(i), 1, out));
  EXPECT_TRUE(r.Admit("line 0", 100, 5, out));
  EXPECT_TRUE(r.Admit("one more", 2000, 1, out));
  EXPECT_EQ(out, std::vector<std::string>{"line 0 (repeated 4 more times in 2 s)\n"});
}

TEST(LogRepeats, FlushingAllGivesEveryCountWithTheTimeSoFar) {
  LogRepeats r;
  std::vector<std::string> out;
  EXPECT_TRUE(r.Admit("x", 0, 5, out));
  EXPECT_FALSE(r.Admit("x", 1, 1, out));
  EXPECT_TRUE(r.Admit("y", 0, 1, out));
  r.TakeDue(1500, true, out);
  EXPECT_EQ(out, std::vector<std::string>{"x (repeated 5 more times in 2 s)\n"});
  EXPECT_TRUE(r.Empty());
}

// A flood from ever new ports or addresses is one flood: the lines differ
// only in the endpoint they name.  The day log then grows by a few lines an
// interval whatever the senders, and the summary says some came from others.
TEST(LogRepeats, LinesThatDifferOnlyInTheirEndpointAreOneFlood) {
  LogRepeats r;
  std::vector<std::string> out;
  const auto line = [](int i) {
    return "IpcAssert: file: ipcnet, line: 297, ErrCode: 36, Svr: 1, hTargetSvr: 1, from 127.78." +
           std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":" +
           std::to_string(30000 + i);
  };
  int written = 0;
  for (int i = 0; i < 10000; ++i) written += r.Admit(line(i), i, 1, out) ? 1 : 0;
  EXPECT_EQ(written, static_cast<int>(LogRepeats::kBurst));
  EXPECT_TRUE(out.empty());
  r.TakeDue(kI, false, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], line(2) + " (repeated 9997 more times in 10 s, some from other senders)\n");
  out.clear();
  // One sender alone says nothing of others.
  EXPECT_FALSE(r.Admit(line(2), kI + 1, 4, out));
  r.TakeDue(2 * kI, false, out);
  EXPECT_EQ(out, std::vector<std::string>{line(2) + " (repeated 4 more times in 10 s)\n"});
  // Only an address with its port is masked: lines about different nodes
  // (named by a bare address) stay lines of their own, as do numbers.
  struct Pair {
    const char* a;
    const char* b;
    bool same;
  } pairs[] = {
      {"from 10.0.0.5:2535", "from 10.0.0.6:40000", true},
      {"10.0.0.5: Node is now up.", "10.0.0.6: Node is now up.", false},
      {"rack 12: 1.2.3.4", "rack 12: 1.2.3.5", false},
      {"version 1.2.3.4:5", "version 1.2.3.4:6", true},
      {"at 1234.0.0.1:5", "at 1234.0.0.2:5", false},
      {"port :2535", "port :2536", false},
  };
  for (const Pair& p : pairs)
    EXPECT_EQ(LogRepeats::Key(p.a) == LogRepeats::Key(p.b), p.same) << p.a << " / " << p.b;
}

// A summary comes where its interval ends, after other lines: given the time
// stamp its line was written under, it names that line, so that a folded row
// of a frame's dump is matched to the frame it belongs to.
TEST(LogRepeats, ASummaryNamesTheLineItContinuesByItsTimeStamp) {
  LogRepeats r;
  std::vector<std::string> out;
  const std::string row = " 1B 00 04 00 09 10 11 14";
  EXPECT_TRUE(r.Admit("TX: Get Status: faddr=5, fctl=0x80", 0, 1, out, "22:25:16"));
  EXPECT_TRUE(r.Admit(row, 1, 1, out, "22:25:16"));
  for (std::uint64_t i = 1; i < LogRepeats::kBurst; ++i)
    EXPECT_TRUE(r.Admit(row, 1000 * static_cast<std::int64_t>(i), 1, out, "22:25:1" + std::to_string(6 + i)));
  EXPECT_FALSE(r.Admit(row, 5000, 1, out, "22:25:21"));
  r.TakeDue(kI + 1, false, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], row + " (the line of 22:25:18, repeated 1 more time in 10 s)\n");
}

}  // namespace
