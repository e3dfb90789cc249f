// The demo site's seed is a whole plant: the document opens on it, its
// racks report the presets, rooms and inputs they hold, and a Brevant
// preset is selected in every room of each zone that holds racks, and not
// one error line is logged on the way (a newcomer's first run meets no
// errors; a real site that lacks a status row still gets its error).
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "Comm.h"
#include "DocRackPort.h"
#include "DocRequestTestSupport.h"
#include "RackCommands.h"
#include "RackModel.h"
#include "RackMsg.h"
#include "site.h"

namespace {

// The seed's racks: number, kind, digital dimmers, analog inputs, analog
// outputs and the zone that holds them.
struct SeedRack {
  uint16_t number, kind, digital, inputs, outputs;
  int zone;
};
constexpr SeedRack kSeedRacks[] = {
    {1, 1, 12, 4, 2, 2}, {2, 1, 12, 4, 2, 2}, {3, 2, 6, 2, 2, 3},
    {4, 2, 6, 2, 2, 3},  {5, 1, 12, 4, 2, 4}, {6, 1, 12, 4, 2, 4},
};
constexpr int kSeedZones[] = {2, 3, 4};

class DemoSeed : public DocRequestTest {
 protected:
  DemoSeed() : DocRequestTest(drovana::site::ReadSeedFile(DROVANA_DEMO_SEED)) {}

  void SetUp() override {
    DocRequestTest::SetUp();
    theComm.SetDocPort(&port_);
    theComm.SetEventPort(&port_);
    for (const SeedRack& r : kSeedRacks) {
      models_.push_back(std::make_unique<sim::RackModel>(
          sim::RackModel::Config{r.number, r.kind, r.digital, r.inputs, r.outputs}));
      racks[r.number] = models_.back().get();
    }
  }
  void TearDown() override {
    theComm.SetDocPort(nullptr);
    theComm.SetEventPort(nullptr);
    DocRequestTest::TearDown();
  }

  // The rack's answer to its polling command, as the comm thread hands it
  // to the UI thread.
  void Poll(sim::RackModel& model) {
    uint8_t atype = 0;
    uint8_t command[16];
    const int n = GetPollCommand(atype, command);
    const sim::RackAnswer a = model.Exchange({command, static_cast<size_t>(n)});
    RackMsg* m = AllocRackMsg();
    m->Rack = model.state().rackNumber;
    m->responseLength = static_cast<uint16_t>(std::min(a.reply.size(), kRackMsgResponseSize));
    std::copy_n(a.reply.begin(), m->responseLength, m->response);
    theComm.OnRackEvent(m);
  }

  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> out;
    for (const std::string& l : observer_.lines())
      if (l.find("Error") != std::string::npos) out.push_back(l);
    return out;
  }
  // The preset of every Brevant room of a zone, "" for a room without a row.
  std::string Rooms(int zone) {
    std::string out;
    for (int room = 1; room <= kZoneRooms; ++room)
      out += One("SELECT PresetNumber FROM tblBvtZone WHERE ZoneID = " + std::to_string(zone) +
                 " AND RoomNumber = " + std::to_string(room)) +
             " ";
    return out;
  }
  static std::string AllRooms(int preset) {
    std::string out;
    for (int room = 1; room <= kZoneRooms; ++room) out += std::to_string(preset) + " ";
    return out;
  }

  DocRackPort port_;
  std::vector<std::unique_ptr<sim::RackModel>> models_;
};

TEST_F(DemoSeed, StartsReportsAndSelectsBrevantPresetsWithoutAnErrorLine) {
  // The open sequence: tables, schedule, cleaner status, lookup tables.
  EXPECT_EQ(CountLines("Loaded 3 node(s) and 4 supervisory port(s)."), 1) << observer_.text();
  EXPECT_EQ(CountLines("Loaded cleaner input status."), 1) << observer_.text();
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{}) << "at start";

  // The racks' first reports after a start: a preset in every room (as a
  // macro's Brevant step in all rooms leaves them), a QXV preset and the
  // cleaner inputs each rack has closed.
  for (auto& model : models_) {
    sim::RackState& s = model->state();
    std::fill(std::begin(s.roomPresets), std::end(s.roomPresets), uint8_t{1});
    s.qxvPreset = 2;
    s.inputBits = (1u << s.analogInputs) - 1;
    Poll(*model);
  }
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{}) << "at the racks' reports";
  for (int zone : kSeedZones) {
    EXPECT_EQ(Rooms(zone), AllRooms(1)) << "zone " << zone;
    EXPECT_EQ(One("SELECT PresetNumber FROM tblQXVZone WHERE ZoneID = " + std::to_string(zone)), "2");
  }
  EXPECT_EQ(Rows("SELECT ZoneID, AnalogIn, AnalogInStatus FROM tblCleanerZone ORDER BY ZoneID, AnalogIn"),
            (std::vector<std::string>{"2|0|1", "2|1|1", "2|2|1", "2|3|1", "3|0|1", "3|1|1", "4|0|1", "4|1|1",
                                      "4|2|1", "4|3|1"}));

  // A Brevant preset selected in all rooms of each zone.
  int rid = 0;
  for (int zone : kSeedZones) {
    Request(++rid, 2, 2, zone);
    Param(rid, 1, "-1");
    Param(rid, 2, "3");
  }
  Doc().PollRequests();
  Serve();
  for (int r = 1; r <= rid; ++r) EXPECT_EQ(Row(r), "4|Brevant preset 3 selected in all rooms") << "RID " << r;
  for (int zone : kSeedZones) EXPECT_EQ(Rooms(zone), AllRooms(3)) << "zone " << zone;
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{}) << "at the Brevant selects";
}

}  // namespace
