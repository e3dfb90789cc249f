// The simulated node's rack service on its own: malformed IO_KRN requests,
// and when it is next due (the node sleeps until then, so an answer or a
// poll it leaves out comes late, and one it counts too early keeps the node
// awake for nothing).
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

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// IO_KRN_SEND: index +16, atype +17, length (packed + 3) +18, rack +20.
Bytes Send(uint16_t len, uint8_t index = kIndex, size_t size = 24, uint16_t rack = 5) {
  Bytes b(size, 0);
  if (size > 16) b[16] = index;
  if (size >= 20) Put16(b, 18, len);
  if (size >= 22) Put16(b, 20, rack);
  return b;
}
// IO_KRN_ADD_POLL: interval +16 (u32), key +20, rack +22, length +24,
// index +26, mode +30.
Bytes AddPoll(uint16_t len, uint32_t interval = 2000, uint8_t index = kIndex, size_t size = 31) {
  Bytes b(size, 0);
  if (size >= 20)
    for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<uint8_t>(interval >> (8 * i));
  if (size >= 22) Put16(b, 20, 0x0005);
  if (size >= 24) Put16(b, 22, 5);
  if (size >= 26) Put16(b, 24, len);
  if (size > 26) b[26] = index;
  if (size > 30) b[30] = 2;
  return b;
}
// IO_KRN_APPEND: count +16, index +17, the bytes from +18.
Bytes Append(uint8_t count, const Bytes& data, uint8_t index = kIndex) {
  Bytes b(18 + data.size(), 0);
  b[16] = count;
  b[17] = index;
  for (size_t i = 0; i < data.size(); ++i) b[18 + i] = data[i];
  return b;
}

// One request to the service.
struct Step {
  uint8_t proc;
  Bytes bytes;
};

TEST(NodesimBadRequests, MalformedKrnRequestsRegisterNothingAndSendNothing) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"send shorter than its header", {{kSend, Send(13, kIndex, 23)}}},
      {"send to an index no port holds", {{kSend, Send(13, 77)}}},
      {"send of a length below 3", {{kSend, Send(2)}}},
      {"send of a length beyond any command", {{kSend, Send(0xFFFF)}}},
      {"add_poll shorter than its header", {{kAddPoll, AddPoll(13, 2000, kIndex, 30)}}},
      {"add_poll to an index no port holds", {{kAddPoll, AddPoll(13, 2000, 77)}}},
      {"add_poll with interval 0", {{kAddPoll, AddPoll(13, 0)}}},
      {"add_poll of a length below 3", {{kAddPoll, AddPoll(2)}}},
      {"add_poll of a length beyond any command", {{kAddPoll, AddPoll(0xFFFF)}}},
      {"append to an index no port holds", {{kAppend, Append(4, {1, 2, 3, 4}, 77)}}},
      {"append with nothing being appended", {{kAppend, Append(4, {1, 2, 3, 4})}}},
      {"append shorter than its header", {{kAppend, Bytes(17, 0)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> events;
    std::vector<std::string> trace;
    nodesim::KrnService krn([&](uint8_t, uint16_t code, const Bytes&) { events.push_back(code); },
                            [&](const std::string& line) { trace.push_back(line); });
    ASSERT_TRUE(krn.AddRack(0, 5, sim::RackModel::Config{5}));
    krn.Open(0, kIndex, 1);
    for (const Step& s : c.steps)
      krn.Request(s.proc, s.bytes.data(), static_cast<uint16_t>(s.bytes.size()), 0);
    krn.Tick(100000);
    EXPECT_EQ(krn.polls(), 0u);
    EXPECT_EQ(krn.sends(), 0u);
    EXPECT_TRUE(events.empty());
  }
}

Bytes Packed(const Bytes& plain) {
  Bytes out(RleWorstCase(static_cast<uint32_t>(plain.size())) + 1);
  out.resize(RleEncode(plain.data(), static_cast<uint16_t>(plain.size()), out.data(),
                       static_cast<uint16_t>(out.size()), 1));
  return out;
}

TEST(KrnServiceDue, TheNextAnswerOrPollWithItsCommandIsDueAndNothingElse) {
  constexpr int64_t kNow = 1000;
  const Bytes status = Packed({27, 0, 1, 0, 0});  // the rack's status, item 0
  const auto len = static_cast<uint16_t>(status.size() + 3);
  const Bytes sendTo5 = Send(len, kIndex, 24, 5), sendTo9 = Send(len, kIndex, 24, 9);
  const Bytes command = Append(static_cast<uint8_t>(status.size()), status);
  const Bytes pollCommand = Append(static_cast<uint8_t>(len), status);  // a poll's count includes 3
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t due;  // after the steps at kNow and a tick then
    bool sends;   // events go out when due (a poll whose reply is the same reports nothing)
  } cases[] = {
      {"nothing registered", {}, INT64_MAX, false},
      {"an answer after the rack's latency", {{kSend, sendTo5}, {kAppend, command}}, kNow + 40, true},
      {"a rack the node lacks: the link code after the silent delay",
       {{kSend, sendTo9}, {kAppend, command}},
       kNow + 300,
       true},
      {"a poll waiting for its command", {{kAddPoll, AddPoll(len, 2000)}}, INT64_MAX, false},
      {"a poll with its command: its next turn",
       {{kAddPoll, AddPoll(len, 2000)}, {kAppend, pollCommand}},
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

// The comm thread opens a node's ports anew after its link came back, and
// cannot tell an answer to a message of the earlier connection from the
// answer to its own next message: a port opened anew sends nothing it owed
// before.  Answers due on other ports still go.
TEST(KrnServiceDue, APortOpenedAnewForgetsTheAnswersItOwed) {
  const Bytes status = Packed({27, 0, 1, 0, 0});
  const auto len = static_cast<uint16_t>(status.size() + 3);
  const auto count = static_cast<uint8_t>(status.size());
  constexpr uint8_t kOther = 11;  // slot 1
  std::vector<uint8_t> sentOn;    // the index of every event sent
  nodesim::KrnService krn([&](uint8_t, uint16_t, const Bytes& d) { sentOn.push_back(d[0]); },
                          [](const std::string&) {});
  krn.options().latencyMs = 4000;
  ASSERT_TRUE(krn.AddRack(0, 5, sim::RackModel::Config{5}));
  ASSERT_TRUE(krn.AddRack(1, 6, sim::RackModel::Config{6}));
  krn.Open(0, kIndex, 1);
  krn.Open(1, kOther, 1);
  const std::vector<Step> steps = {{kSend, Send(len, kIndex, 24, 5)},
                                   {kAppend, Append(count, status, kIndex)},
                                   {kSend, Send(len, kOther, 24, 6)},
                                   {kAppend, Append(count, status, kOther)}};
  for (const Step& s : steps)
    krn.Request(s.proc, s.bytes.data(), static_cast<uint16_t>(s.bytes.size()), 0);
  krn.Open(0, kIndex, 1);  // the link came back: slot 0 is opened again
  krn.Tick(5000);
  ASSERT_FALSE(sentOn.empty()) << "the other port's answer goes";
  for (uint8_t index : sentOn) EXPECT_EQ(index, kOther);
}

}  // namespace
