// What the operator leaves is what the next start finds: a layout, plan or
// reference point cleared at the console is cleared in the files too, and a
// save that fails (a full disk, an unwritable data folder) keeps the good
// files, is logged and is reported where it was asked for, never as saved.
// The real `plc` serves the reference point commands; a restart is a fresh
// scan workflow and Modbus client restoring from the same HOME.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "crane/planner/cargo.h"
#include "crane/machine/cargo_settings.h"
#include "crane/hub/hub_manager.h"
#include "crane/workflows/reference_store.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/machine/statemachine.h"
#include "liblink/link_client.h"
#include "crane/console/tests/console_commands_fixture.h"
#include "crane/hub/tests/hub_test_util.h"
#include "crane/testing/log_capture.h"
#include "libcommon/json_file.h"
#include "libcommon/paths.h"

namespace crane {
namespace {

using testing::ConsoleFixture;
using testing::Plc;
using testing::StartClient;
using testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

// What a fresh start restores from the files in HOME.
struct Restored {
  bool cargo = false, plan = false, ref = false;
};

Restored Restart() {
  ModbusClientOptions o;
  o.addr = "127.0.0.1:1";  // never started: it only holds the restored point
  auto mb = NewModbusClient(o);
  ScanWorkflow scan(mb, nullptr, nullptr);
  (void)scan.LoadPersisted();
  Restored r;
  r.cargo = scan.GetLastCargo().has_value();
  r.plan = scan.GetLastLoadingPlan().has_value();
  r.ref = mb->GetRefPoint().second;
  return r;
}

class PersistRestartTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    SetRopeLength(300);
    SetLayer2Settle(200);
    SetPlanAlignment(kAlignNegative);
    SetLoadAlignment(kAlignNegative);
    SetLoadMargin(50);
    SetLayer1CenterGap(100);
    ASSERT_GT(plc_.port(), 0);
    mb_ = StartClient(plc_.addr());
    reader.mb.store(mb_);
    ASSERT_TRUE(WaitUntil([&] { return mb_->IsConnected(); }));
    ASSERT_TRUE(WaitUntil([&] { return mb_->GetLimitsData().last_read.has_value(); }));
    NewWorkflow();
  }
  void TearDown() override {
    common::SetWriteFaultForTesting(nullptr);
    mb_->SetOnRefChange(nullptr);
    mb_->Stop();
    ConsoleFixture::TearDown();
  }
  // A scan workflow of its own for each case, wired as start-up wires it.
  void NewWorkflow() {
    scan_ = std::make_shared<ScanWorkflow>(mb_, nullptr, reader.Printer());
    reader.scanWf.store(scan_);
    std::weak_ptr<ScanWorkflow> weak = scan_;
    mb_->SetOnRefChange([weak](ReferencePoint p, bool has) {
      if (auto s = weak.lock()) s->OnRefPointChanged(p, has);
    });
  }
  // Layout, plan and reference point in force and on disk.
  void HoldEverything() {
    ASSERT_THAT(Run("place 1200mm 1500mm 6"), Not(HasSubstr("[Error]")));
    ASSERT_THAT(Run("plan"), Not(HasSubstr("[Error]")));
    ASSERT_THAT(Run("ref set 500mm"), HasSubstr("[OK] Current coordinates saved"));
    const Restored all = Restart();
    ASSERT_TRUE(all.cargo && all.plan && all.ref);
  }

  Plc plc_;
  std::shared_ptr<ModbusClient> mb_;
  std::shared_ptr<ScanWorkflow> scan_;
};

TEST_F(PersistRestartTest, ClearedItemsStayClearedAfterARestart) {
  struct {
    const char* name;
    const char* line;
    Restored after;
  } cases[] = {
      {"place-clear", "place clear", {false, false, true}},
      {"plan-clear", "plan clear", {true, false, true}},
      {"failed-placement", "place 2000mm 1500mm 400", {false, false, true}},
      {"ref-clear", "ref clear", {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a HOME of its own, so that no file of the last one remains.
    const std::string home = home_.File(c.name);
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    common::testing::ScopedEnv caseHome("HOME", home);
    NewWorkflow();
    mb_->ClearRefPoint();
    HoldEverything();
    EXPECT_THAT(Run(c.line), Not(HasSubstr("Not saved")));
    const Restored r = Restart();
    EXPECT_EQ(r.cargo, c.after.cargo);
    EXPECT_EQ(r.plan, c.after.plan);
    EXPECT_EQ(r.ref, c.after.ref);
  }
}

// A file written by an older crane: the cargo held in reference.json with
// its plan inside still comes back.
TEST_F(PersistRestartTest, OlderFilesStillRestore) {
  HoldEverything();
  const std::string ref = common::ReadFile(GetReferenceFilePath()).value();
  ASSERT_EQ(::unlink(DefaultCargoPath().c_str()), 0);
  ASSERT_EQ(::unlink(DefaultLoadingPlanPath().c_str()), 0);
  const Restored r = Restart();
  EXPECT_TRUE(r.cargo);
  EXPECT_TRUE(r.plan);
  EXPECT_TRUE(r.ref);
}

common::WriteStep g_step;
int FailStep(common::WriteStep step, const std::string&) {
  return step == g_step ? ENOSPC : 0;
}

// With the disk full at each step of the write in turn, the commands that
// save say they did not, the files keep their old bytes and each failure is
// logged; a restart finds what was saved last.
TEST_F(PersistRestartTest, FailedSavesKeepTheFilesAndSaySo) {
  testing::LogCapture log;
  HoldEverything();
  const std::string cargo = common::ReadFile(DefaultCargoPath()).value();
  const std::string plan = common::ReadFile(DefaultLoadingPlanPath()).value();
  const std::string ref = common::ReadFile(GetReferenceFilePath()).value();
  const char kNotSaved[] = "[Error] Not saved to disk (the data files keep their previous state): ";
  for (auto step : {common::WriteStep::kCreate, common::WriteStep::kWrite,
                    common::WriteStep::kSync, common::WriteStep::kRename}) {
    SCOPED_TRACE(static_cast<int>(step));
    g_step = step;
    common::SetWriteFaultForTesting(&FailStep);
    std::string out = Run("place 1200mm 1500mm 4");
    EXPECT_THAT(out, HasSubstr(kNotSaved));
    EXPECT_THAT(out, HasSubstr("cylinder placement kept in memory only"));
    EXPECT_THAT(out, Not(HasSubstr("placement saved to disk")));
    EXPECT_THAT(Run("plan clear"), HasSubstr(kNotSaved));
    EXPECT_THAT(Run("place clear"), HasSubstr(kNotSaved));
    out = Run("ref set 700mm");
    EXPECT_THAT(out, HasSubstr("[Error] Failed to persist reference data: "));
    EXPECT_THAT(out, Not(HasSubstr("persisted to")));
    out = Run("ref clear");
    EXPECT_THAT(out, HasSubstr("[Error] Failed to persist reference data: "));
    EXPECT_THAT(out, Not(HasSubstr("persisted to")));
    EXPECT_THAT(Run("ref save"), HasSubstr("[Error] Failed to persist reference data: "));
    EXPECT_THAT(Run("truck drop"), Not(HasSubstr("saved to disk)")));
    common::SetWriteFaultForTesting(nullptr);
    EXPECT_EQ(common::ReadFile(DefaultCargoPath()).value(), cargo);
    EXPECT_EQ(common::ReadFile(DefaultLoadingPlanPath()).value(), plan);
    EXPECT_EQ(common::ReadFile(GetReferenceFilePath()).value(), ref);
    EXPECT_FALSE(common::FileExists(DefaultCargoPath() + ".tmp"));
    EXPECT_FALSE(common::FileExists(GetReferenceFilePath() + ".tmp"));
  }
  EXPECT_GT(log.Count("[Cargo] Failed to save " + DefaultCargoPath() + ": "), 0);
  EXPECT_GT(log.Count("[RefStore] Failed to save reference data to "), 0);
  const Restored r = Restart();
  EXPECT_TRUE(r.cargo && r.plan && r.ref);
}

// The hub's place and plan commands answer as before and then say that the
// result was not saved.
TEST_F(PersistRestartTest, HubRepliesNameAFailedSave) {
  TruckResult truck;
  truck.Valid = true;
  truck.Length = 12000;
  truck.Width = 2400;
  truck.FenceHeight = 1400;
  truck.FloorHeight = 1200;
  scan_->SetLastTruck(truck);
  HoldEverything();
  auto sm = std::make_shared<StateMachine>();
  liblink::Link link(liblink::LinkOptions{.pause = std::chrono::milliseconds(20),
                                          .dial_timeout = std::chrono::milliseconds(200)});
  HubTiming t;
  t.link = &link;
  HubManager hub("127.0.0.1:1", 1, sm, mb_, t);
  hub.scanWf = scan_.get();
  testing::SentTexts sent;
  sent.Attach(hub);
  g_step = common::WriteStep::kRename;
  common::SetWriteFaultForTesting(&FailStep);
  struct {
    const char* text;
    const char* ok;
    const char* notSaved;
  } cases[] = {
      {"crane plan", "crane ack plan OK total_steps=", "crane ack plan ERROR not saved: "},
      {"crane plan clear", "crane ack plan OK cleared", "crane ack plan ERROR not saved: "},
      {"crane truck drop", "crane ack truck drop OK delta=1200.0",
       "crane ack truck drop ERROR not saved: "},
      {"crane place clear", "crane ack place OK cleared", "crane ack place ERROR not saved: "},
      {"crane ref set 500mm", "crane ack ref OK set ", "crane ack ref ERROR not saved: "},
      {"crane ref clear", "crane ack ref OK cleared", "crane ack ref ERROR not saved: "},
  };
  for (const auto& c : cases) {
    sent.Clear();
    hub.dispatchCommand(c.text);
    EXPECT_EQ(sent.With(c.ok).size(), 1u) << c.text;
    EXPECT_EQ(sent.With(c.notSaved).size(), 1u) << c.text;
  }
  common::SetWriteFaultForTesting(nullptr);
  sent.Clear();
  hub.dispatchCommand("crane place clear");
  EXPECT_EQ(sent.With("crane ack place OK cleared").size(), 1u);
  EXPECT_TRUE(sent.With("crane ack place ERROR").empty());
}

}  // namespace
}  // namespace crane
