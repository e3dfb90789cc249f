// When the simulated node's rack service is next due: the node sleeps until
// then, so an answer or a poll it leaves out comes late, and one it counts
// too early keeps the node awake for nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KrnService.h"
#include "Rle.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSend = 3, kAppend = 4, kAddPoll = 5;
constexpr uint8_t kIndex = 10;  // the open port's index (slot 0)
constexpr int64_t kNow = 1000;

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

Bytes Packed(const Bytes& plain) {
  Bytes out(RleWorstCase(static_cast<uint32_t>(plain.size())) + 1);
  out.resize(RleEncode(plain.data(), static_cast<uint16_t>(plain.size()), out.data(),
                       static_cast<uint16_t>(out.size()), 1));
  return out;
}

const Bytes kStatus = Packed({27, 0, 1, 0, 0});  // the rack's status, item 0

// IO_KRN_SEND to a rack: index +16, length (packed + 3) +18, rack +20.
Bytes Send(uint16_t rack) {
  Bytes b(24, 0);
  b[16] = kIndex;
  Put16(b, 18, static_cast<uint16_t>(kStatus.size() + 3));
  Put16(b, 20, rack);
  return b;
}
// IO_KRN_ADD_POLL of rack 5: interval +16, key +20, rack +22, length +24,
// index +26, mode +30.
Bytes AddPoll(uint32_t interval) {
  Bytes b(31, 0);
  for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<uint8_t>(interval >> (8 * i));
  Put16(b, 20, 0x0005);
  Put16(b, 22, 5);
  Put16(b, 24, static_cast<uint16_t>(kStatus.size() + 3));
  b[26] = kIndex;
  b[30] = 2;
  return b;
}
// IO_KRN_APPEND of the packed command (a poll's count includes 3).
Bytes Append(bool poll) {
  Bytes b(18 + kStatus.size(), 0);
  b[16] = static_cast<uint8_t>(kStatus.size() + (poll ? 3 : 0));
  b[17] = kIndex;
  for (size_t i = 0; i < kStatus.size(); ++i) b[18 + i] = kStatus[i];
  return b;
}

TEST(KrnServiceDue, TheNextAnswerOrPollWithItsCommandIsDueAndNothingElse) {
  struct Step {
    uint8_t proc;
    Bytes bytes;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t due;  // after the steps at kNow and a tick then
    bool sends;   // events go out when due (a poll whose reply is the same reports nothing)
  } cases[] = {
      {"nothing registered", {}, INT64_MAX, false},
      {"an answer after the rack's latency", {{kSend, Send(5)}, {kAppend, Append(false)}}, kNow + 40, true},
      {"a rack the node lacks: the link code after the silent delay",
       {{kSend, Send(9)}, {kAppend, Append(false)}},
       kNow + 300,
       true},
      {"a poll waiting for its command", {{kAddPoll, AddPoll(2000)}}, INT64_MAX, false},
      {"a poll with its command: its next turn",
       {{kAddPoll, AddPoll(2000)}, {kAppend, Append(true)}},
       kNow + 2000,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int events = 0;
    nodesim::KrnService krn([&](uint8_t, uint16_t, const Bytes&) { ++events; }, [](const std::string&) {});
    krn.options().latencyMs = 40;
    krn.options().silentDelayMs = 300;
    ASSERT_TRUE(krn.AddRack(0, 5, sim::RackModel::Config{5}));
    krn.Open(0, kIndex, 1);
    for (const Step& s : c.steps) krn.Request(s.proc, s.bytes.data(), static_cast<uint16_t>(s.bytes.size()), kNow);
    krn.Tick(kNow);  // a poll with its command runs at once and reports
    EXPECT_EQ(krn.NextDueMs(), c.due);
    // Nothing goes out before it is due, and what was due has gone then.
    const int before = events;
    if (c.due != INT64_MAX) {
      krn.Tick(c.due - 1);
      EXPECT_EQ(events, before);
      krn.Tick(c.due);
      if (c.sends) {
        EXPECT_GT(events, before);
      }
      EXPECT_GT(krn.NextDueMs(), c.due);
    }
  }
}

}  // namespace
