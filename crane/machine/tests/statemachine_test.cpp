/*
 * Checks the crane's state machine through its public calls: the state names, which calls count as
 * a change, how long a fault reason is kept, and how the time in a state is measured. TransitionTo
 * returns whether the state changed, and a call that changes nothing must leave the log, the
 * reason and the running time alone. Results are read back through GetStateInfo, LogCapture and a
 * ManualClock.
 */
#include "crane/machine/statemachine.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "libcommon/logger.h"

namespace crane {
namespace {

// Holds the global log sink for its lifetime and keeps whole lines, prefix included, which is why
// the test below compares line ends.
class LogCapture {
 public:
  LogCapture() {
    common::Logger::Get().SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { common::Logger::Get().SetSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(StateTest, Words) {
  EXPECT_STREQ(String(State::INIT), "INIT");
  EXPECT_STREQ(String(State::CONNECTING), "CONNECTING");
  EXPECT_STREQ(String(State::READY), "READY");
  EXPECT_STREQ(String(State::RUNNING), "RUNNING");
  EXPECT_STREQ(String(State::PAUSED), "PAUSED");
  EXPECT_STREQ(String(State::FAULT), "FAULT");
  // 6 and -1 lie just past either end of the six states, and both must give a fixed word.
  EXPECT_STREQ(String(static_cast<State>(6)), "UNKNOWN");
  EXPECT_STREQ(String(static_cast<State>(-1)), "UNKNOWN");
}

TEST(StateMachineTest, TransitionsLogAndKeepFaultReason) {
  LogCapture log;
  StateMachine sm;
  EXPECT_EQ(sm.GetState(), State::INIT);
  EXPECT_TRUE(sm.TransitionTo(State::CONNECTING, "Starting Modbus poller and Hub connection"));
  EXPECT_TRUE(sm.TransitionTo(State::READY, "Modbus connection established"));
  // Same state: no change, no log line.
  EXPECT_FALSE(sm.TransitionTo(State::READY, "again"));

  // The refused move to FAULT must not replace "A" with "B", so the first cause stays visible.
  sm.SetFault("A");
  EXPECT_FALSE(sm.TransitionTo(State::FAULT, "B"));
  StateInfo info = sm.GetStateInfo();
  EXPECT_EQ(info.state, State::FAULT);
  EXPECT_EQ(info.fault_reason, "A");

  // Leaving FAULT empties the reason; a change between other states keeps it empty.
  EXPECT_TRUE(sm.TransitionTo(State::READY, "ok"));
  EXPECT_EQ(sm.GetStateInfo().fault_reason, "");
  EXPECT_TRUE(sm.TransitionTo(State::RUNNING, "Automated scan sequence started"));
  // Called from RUNNING, not from FAULT: it still moves to READY and logs its own fixed reason.
  sm.ClearFault();
  EXPECT_EQ(sm.GetState(), State::READY);
  // This machine runs on the default clock, so the test can only set a bound, not an exact time.
  EXPECT_LT(sm.GetStateInfo().since_change, std::chrono::seconds(5));

  std::vector<std::string> want = {
      "[StateMachine] Transition: INIT -> CONNECTING (Reason: Starting Modbus poller and Hub "
      "connection)",
      "[StateMachine] Transition: CONNECTING -> READY (Reason: Modbus connection established)",
      "[StateMachine] Transition: READY -> FAULT (Reason: A)",
      "[StateMachine] Transition: FAULT -> READY (Reason: ok)",
      "[StateMachine] Transition: READY -> RUNNING (Reason: Automated scan sequence started)",
      "[StateMachine] Transition: RUNNING -> READY (Reason: Fault cleared by user/system)",
  };
  auto lines = log.Lines();
  // Six real changes give six lines; the two refused TransitionTo calls add none.
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    // Compares the end of the line only. The size test comes first because the unsigned
    // subtraction would wrap on a shorter line.
    EXPECT_TRUE(lines[i].size() >= want[i].size() &&
                lines[i].compare(lines[i].size() - want[i].size(), want[i].size(), want[i]) == 0)
        << lines[i];
  }
}

// The time in the state (the status report's uptime) is read from the clock
// the machine was given; only a real change starts it again.
TEST(StateMachineTest, TimeInStateRestartsOnlyOnAChange) {
  using std::chrono::seconds;
  LogCapture log;
  common::ManualClock clock;
  // The clock is declared before the machine, so it is also destroyed after it.
  StateMachine sm(clock);
  EXPECT_EQ(sm.GetStateInfo().since_change, seconds(0));
  clock.Advance(seconds(65));
  EXPECT_EQ(sm.GetStateInfo().since_change, seconds(65));
  // A refused transition must leave the 65 seconds running.
  EXPECT_FALSE(sm.TransitionTo(State::INIT, "same"));
  EXPECT_EQ(sm.GetStateInfo().since_change, seconds(65));
  EXPECT_TRUE(sm.TransitionTo(State::READY, "up"));
  clock.Advance(seconds(2));
  EXPECT_EQ(sm.GetStateInfo().since_change, seconds(2));
  sm.SetFault("E-stop");
  EXPECT_EQ(sm.GetStateInfo().since_change, seconds(0));
}

}  // namespace
}  // namespace crane
