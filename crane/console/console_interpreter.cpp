// The console's command interpreter (Start, Stop, handleCommand of
// ConsoleReader) and the commands that act on the machine directly.
#include "crane/console/console_interpreter.h"

#include <cstdint>
#include <exception>
#include <map>
#include <thread>

#include "crane/console/console.h"
#include "crane/console/console_commands_load.h"
#include "crane/console/console_commands_place.h"
#include "crane/console/console_commands_ref.h"
#include "crane/machine/command_words.h"
#include "crane/console/console_reader.h"
#include "crane/console/console_reports.h"
#include "crane/console/console_settings.h"
#include "crane/machine/fault_codes.h"
#include "crane/workflows/grab_manager.h"
#include "crane/hub/hub_manager.h"
#include "crane/workflows/load_workflow.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/machine/statemachine.h"
#include "crane/machine/units.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"
#include "libcommon/text.h"

namespace crane {

namespace {

using Words = std::vector<std::string>;
using Handler = void (*)(ConsoleReader&, const Words&);

// These are the three UTF-8 bytes of the full stop, followed by the terminating zero.
// consoleForward relies on this being an array, not a pointer, since it takes the length from
// sizeof.
constexpr char kIdeographicStop[] = "\xE3\x80\x82";  // 。
constexpr char kStopReason[] = "User console command: stop";
constexpr char kDestNote[] =
    "        Note: destination units can be 'm', 'mm', or unitless for 0.1mm";

// compare clips the range to the string's length, so a text shorter than the prefix simply
// compares unequal; position 0 is valid even for an empty text.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The returned pointer leads into the caller's `keep`, which must outlive its use. Calling this
// again with the same string invalidates the earlier pointer, so one printf must not use two
// messages through a single `keep`.
const char* Msg(const common::Error& e, std::string& keep) {
  keep = e.Message();
  return keep.c_str();
}

void wrapPlan(ConsoleReader& r, const Words& w) {
  handlePlanCommand(r, w);
}
void wrapLoad(ConsoleReader& r, const Words& w) {
  handleLoadCommand(r, w);
}
void wrapTruck(ConsoleReader& r, const Words& w) {
  handleTruckCommand(r, w);
}
void wrapPlace(ConsoleReader& r, const Words& w) {
  handlePlaceCommand(r, w);
}
void wrapRef(ConsoleReader& r, const Words& w) {
  handleRefCommand(r, w);
}
void wrapScan(ConsoleReader& r, const Words& w) {
  handleScanCommand(r, w);
}

// handleCommand lowers the first typed word before searching, so a key with a capital letter would
// never be found. The map is built on the first call and not changed afterwards.
const std::map<std::string, Handler>& CommandTable() {
  static const std::map<std::string, Handler> table = {
      {"ref", wrapRef},      {"set", cmdSet},
      {"scan", wrapScan},    {"step", cmdStep},
      {"stop", cmdStop},     {"plan", wrapPlan},
      {"quit", cmdQuit},     {"load", wrapLoad},
      {"move", cmdMove},     {"grab", cmdGrab},
      {"help", cmdHelp},     {"reset", cmdReset},
      {"start", cmdStart},   {"truck", wrapTruck},
      {"pause", cmdPause},   {"place", wrapPlace},
      {"locate", cmdLocate}, {"modbus", cmdModbus},
      {"status", cmdStatus}, {"transform", cmdTransform},
  };
  return table;
}

// A typed frequency: (ok, value); an empty word is "none typed".
struct Freq {
  // The defaults describe a line without a frequency: valid, with value 0. Callers pass that 0 on
  // to the move, and ShownFreq turns it into the default for the confirmation.
  bool ok = true;
  double value = 0;
};
Freq ParseFreqWord(const std::string& word) {
  if (word.empty()) return {};
  auto v = ParseDecimalFloat(word);
  if (!v) return {false, 0};
  return {true, *v};
}

// What a confirmation shows: the frequency the move writes, that is the typed
// number rounded to whole Hz, or the default when that comes to 0 or less
// (none typed, 0.4, -3). A number the move refuses never gets this far.
int ShownFreq(double typed, int fallback) {
  auto hz = RoundFrequency(typed);
  if (hz.ok() && *hz > 0) return *hz;
  return fallback;
}

void printMoveUsage(ConsoleReader& r) {
  r.println(
      "[Usage] move <x|y|z> <dest> [speed]  (e.g., move x 1.5m 50, move y 1500mm, move z 15000)");
  r.println("   or:  move <x_dest> <y_dest> <z_dest> [speed]  (e.g., move 1.5m 2m 0.5m 50)");
  r.println("   or:  move ref [freq]  (move grab head to reference point X, Y and Z=0)");
  r.println(kDestNote);
}

// Moves to the reference X and Y with Z at 0; the reference point's own Z is not used. The sync
// comes first so that a point set through the PLC registers can be picked up before the check for
// one.
void moveRef(ConsoleReader& r, ModbusClient& mb, const Words& w) {
  mb.SyncRefPointFromPLC();
  auto [ref, has] = mb.GetRefPoint();
  if (!has || !ref.Valid) {
    r.println(
        "[Error] No reference point available (set PLC registers 1042/1048 or run 'ref set' "
        "first).");
    return;
  }
  // "ref" takes index 1, so the frequency is at index 2. The error branch may index w[2] directly,
  // because an empty word is accepted and therefore only a word that was really typed can fail.
  Freq f = ParseFreqWord(WordAt(w, 2));
  if (!f.ok) {
    r.printf("[Error] Invalid frequency: %s\n", common::Quote(w[2]).c_str());
    return;
  }
  auto st = mb.MoveAxes(ref.X, ref.Y, 0, f.value);
  std::string keep;
  if (!st.ok()) {
    r.printf("[Error] Move to reference point failed: %s\n", Msg(st.error(), keep));
    return;
  }
  r.printf(
      "[OK] Moving to reference point X:%.1fmm (raw %d), Y:%.1fmm (raw %d), Z:0.0mm (raw 0) at "
      "freq %d Hz (locate triggered)\n",
      ref.X, ref.XRaw, ref.Y, ref.YRaw, ShownFreq(f.value, mb.GetDefaultFreq()));
}

void moveOneAxis(ConsoleReader& r, ModbusClient& mb, const std::string& axis, const Words& w) {
  if (w.size() < 3) {
    const char* a = axis.c_str();
    r.printf(
        "[Usage] move %s <dest> [freq]  (e.g., move %s 1.5m 25, move %s 1500mm, move %s 15000)\n",
        a, a, a, a);
    return;
  }
  // The unit may be joined to the number or typed apart. In "move x 1.5 m 50" the fourth word is a
  // unit, so the destination becomes "1.5m" and the frequency is read from index 4; in "move x
  // 1.5m 50" that word is not a unit and is itself the frequency.
  std::string dest = w[2];
  size_t freqAt = 3;
  if (w.size() > 3) {
    std::string unit = ToLowerAscii(w[3]);
    if (unit == "m" || unit == "mm") {
      dest += w[3];
      freqAt = 4;
    }
  }
  std::string keep;
  auto mm = ParseDistance(dest);
  if (!mm.ok()) {
    r.printf("[Error] Invalid destination position: %s\n", Msg(mm.error(), keep));
    return;
  }
  Freq f = ParseFreqWord(WordAt(w, freqAt));
  if (!f.ok) {
    r.printf("[Error] Invalid frequency: %s\n", common::Quote(w[freqAt]).c_str());
    return;
  }
  // Destination and frequency have both been parsed by now, so a typing error in either leaves the
  // axis where it is.
  auto st = mb.MoveAxis(axis, *mm, f.value);
  if (!st.ok()) {
    r.printf("[Error] Move failed: %s\n", Msg(st.error(), keep));
    return;
  }
  // The fallback shown is this axis's own default frequency, whereas the moves over several axes
  // show the client's general default.
  r.printf("[OK] Axis %s moving to %.1f mm (raw %d) at freq %d Hz (locate triggered)\n",
           ToUpperAscii(axis).c_str(), *mm, MmToRaw(*mm),
           ShownFreq(f.value, mb.GetAxisDefaultFreq(axis)));
}

// Any first word other than "ref", "x", "y" or "z" leads here. Each destination is exactly one
// word, so a unit must be joined to its number; the word after the third destination is the
// frequency.
void moveThreeAxes(ConsoleReader& r, ModbusClient& mb, const Words& w) {
  if (w.size() < 4) {
    r.println("[Usage] move <x|y|z> <dest> [freq]  (e.g., move x 1.5m 25)");
    r.println("   or:  move <x_dest> <y_dest> <z_dest> [freq]  (e.g., move 1.5m 2m 0.5m 25)");
    r.println(kDestNote);
    return;
  }
  // Indexed by axis in the order X, Y, Z, in step with the loop below. Each entry is used as a
  // printf format and must keep exactly one %s.
  static const char* const kFail[] = {"[Error] Invalid X destination: %s\n",
                                      "[Error] Invalid Y destination: %s\n",
                                      "[Error] Invalid Z destination: %s\n"};
  double mm[3];
  std::string keep;
  // All three destinations are parsed before the single MoveAxes call. A bad Z therefore stops the
  // command before X or Y has been sent anywhere.
  for (int i = 0; i < 3; ++i) {
    auto d = ParseDistance(w[1 + i]);
    if (!d.ok()) {
      r.printf(kFail[i], Msg(d.error(), keep));
      return;
    }
    mm[i] = *d;
  }
  Freq f = ParseFreqWord(WordAt(w, 4));
  if (!f.ok) {
    r.printf("[Error] Invalid frequency: %s\n", common::Quote(w[4]).c_str());
    return;
  }
  auto st = mb.MoveAxes(mm[0], mm[1], mm[2], f.value);
  if (!st.ok()) {
    r.printf("[Error] Move failed: %s\n", Msg(st.error(), keep));
    return;
  }
  r.printf(
      "[OK] Moving axes to X:%.1fmm (raw %d), Y:%.1fmm (raw %d), Z:%.1fmm (raw %d) at freq %d Hz "
      "(locate triggered)\n",
      mm[0], MmToRaw(mm[0]), mm[1], MmToRaw(mm[1]), mm[2], MmToRaw(mm[2]),
      ShownFreq(f.value, mb.GetDefaultFreq()));
}

// Shared by reset, start, pause and the stop command without an axis. When the reader has no state
// machine, nothing is changed and nothing is printed.
void transition(ConsoleReader& r, State target, const char* reason, const char* printed) {
  auto sm = r.sm.load();
  if (!sm) return;
  sm->TransitionTo(target, reason);
  r.println(printed);
}

// Prints the still-waiting reminder when the line did not answer the prompt.
class StepReminder {
 public:
  // Made at the top of handleCommand so that its destructor runs on every way out, after the
  // command's own output. The shared pointer keeps the workflow alive until then, even if the
  // reader drops it during the command.
  StepReminder(ConsoleReader& r, std::shared_ptr<LoadWorkflow> lw) : r_(r), lw_(std::move(lw)) {}
  ~StepReminder() {
    // The workflow is asked again here because the command just run may have ended the wait, as
    // "stop" with an axis can. The reminder appears only if the prompt is still open.
    if (!armed_ || !lw_ || !lw_->IsWaitingStep()) return;
    r_.printf("\n>>> [Step Mode] Still waiting to execute: %s\n", lw_->GetStepPrompt().c_str());
    r_.println(
        ">>> [Choice] Press [Enter] or 'y' to continue, 'n' to abort, 'auto' for auto mode:");
  }
  // A copy would have its own armed flag and destructor, and would print the reminder a second
  // time.
  StepReminder(const StepReminder&) = delete;
  StepReminder& operator=(const StepReminder&) = delete;
  void Arm() { armed_ = true; }

 private:
  ConsoleReader& r_;
  std::shared_ptr<LoadWorkflow> lw_;
  bool armed_ = false;
};

}  // namespace

// The word must be trimmed and lowered by the caller. No value means the line is not an answer and
// may run as an ordinary command. Only whole lines match, so during a wait "stop" aborts the step
// here, while "stop x" is not in the table and goes on to cmdStop.
std::optional<StepAction> LookupStepAnswer(const std::string& lowered) {
  static const std::map<std::string, StepAction> answers = {
      {"", StepAction::CONTINUE},     {"y", StepAction::CONTINUE},
      {"1", StepAction::CONTINUE},    {"c", StepAction::CONTINUE},
      {"go", StepAction::CONTINUE},   {"ok", StepAction::CONTINUE},
      {"yes", StepAction::CONTINUE},  {"step", StepAction::CONTINUE},
      {"next", StepAction::CONTINUE}, {"continue", StepAction::CONTINUE},
      {"继续", StepAction::CONTINUE}, {"n", StepAction::ABORT},
      {"q", StepAction::ABORT},       {"a", StepAction::ABORT},
      {"no", StepAction::ABORT},      {"quit", StepAction::ABORT},
      {"stop", StepAction::ABORT},    {"abort", StepAction::ABORT},
      {"cancel", StepAction::ABORT},  {"中止", StepAction::ABORT},
      {"停止", StepAction::ABORT},    {"all", StepAction::AUTO},
      {"run", StepAction::AUTO},      {"auto", StepAction::AUTO},
      {"自动", StepAction::AUTO},     {"全自动", StepAction::AUTO},
  };
  auto it = answers.find(lowered);
  if (it == answers.end()) return std::nullopt;
  return it->second;
}

// Rounds to the nearest second, halves away from zero. Integer division cuts toward zero and
// leaves the remainder with the sign of the input, hence one test for each sign: 2.4 s gives 2 s,
// 2.5 s has remainder 0.5 s and gives 3 s, and -2.5 s gives -3 s.
std::chrono::nanoseconds RoundToSecond(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const int64_t s = duration_cast<nanoseconds>(seconds(1)).count();
  int64_t n = d.count();
  int64_t q = n / s, rem = n % s;
  if (rem >= s / 2) ++q;
  if (rem <= -s / 2) --q;
  return nanoseconds(q * s);
}

// ---- ConsoleReader: start, stop, one line ----

void ConsoleReader::Start() {
  // Without a console there is nothing to read from, so no input task is started and the log sink
  // stays as it was.
  auto u = ui.load();
  if (!u) return;
  u->Setup();
  common::Logger::Get().SetSink(LogWriter(u).Sink());
  // The task holds its own copy of the console pointer but only a plain pointer to this reader, so
  // the reader must outlive the task. Commands run inside the ReadLine callback, one after
  // another, and a slow one holds up the next line.
  inputTask = std::jthread([this, u] {
    u->ReadLine([this](const std::string& line) {
      // An exception leaving the thread function would end the whole process through
      // std::terminate. Catching it for each line logs the failed command and lets the read loop
      // go on.
      try {
        handleCommand(line);
      } catch (const std::exception& e) {
        common::Logf("[Console] command %s failed: %s", common::Quote(line).c_str(), e.what());
      } catch (...) {
        common::Logf("[Console] command %s failed", common::Quote(line).c_str());
      }
    });
  });
}

// Must come from outside the input task to wait for it: a thread cannot join itself, so the id
// check skips the join when a command calls this.
void ConsoleReader::Stop() {
  // The exchange lets only the first caller through, even when two arrive together. A later caller
  // returns at once and does not wait for the input task to finish.
  if (stopChan.exchange(true)) return;
  auto u = ui.load();
  // Closing has to come before the join, since the input task sits in ReadLine until the console
  // ends it; in the opposite order the join could wait forever.
  if (u) u->Close();
  common::Logger::Get().SetSink(nullptr);
  // Closing the console ends its read loop; a command still running delays
  // the join by at most that command.
  if (inputTask.joinable() && inputTask.get_id() != std::this_thread::get_id()) inputTask.join();
}

// A line is tried in a fixed order: as an answer to a waiting load step, as text for the hub, then
// as a command. An answer must win because words such as "step", "stop" and "quit" are also
// command names.
void ConsoleReader::handleCommand(const std::string& received) {
  const std::string line(common::TrimAscii(received));
  auto lw = loadWf.load();
  StepReminder reminder(*this, lw);
  if (lw && lw->IsWaitingStep()) {
    if (auto answer = LookupStepAnswer(ToLowerAscii(line))) {
      lw->ConfirmStep(*answer);
      return;
    }
    // The line did not answer the prompt, so it runs as usual and the prompt is repeated
    // afterwards. The return above leaves the reminder unarmed, because there the question has
    // been answered.
    reminder.Arm();
  }
  // Tested on the whole line before it is split, so that the forwarded text keeps its inner
  // spacing.
  if (StartsWith(line, ".") || StartsWith(line, kIdeographicStop)) {
    consoleForward(*this, line);
    return;
  }
  Words words = SplitWords(line);
  if (words.empty()) return;
  const auto& table = CommandTable();
  auto it = table.find(ToLowerAscii(words[0]));
  if (it == table.end()) {
    // Inside this member function the name means ConsoleReader's own printf, not the C library's,
    // so the text goes to the console.
    printf("Unknown command: %s. Type 'help' for available commands.\n",
           common::Quote(line).c_str());
    return;
  }
  it->second(*this, words);
}

// ---- console forward ----

void consoleForward(ConsoleReader& r, const std::string& line) {
  std::string text = line;
  // One leading dot is removed and then one ideographic stop, so ".scan start" and "。scan start"
  // both send "scan start". With "..scan" only the first dot goes and ".scan" is sent.
  if (StartsWith(text, ".")) text.erase(0, 1);
  // sizeof counts the terminating zero, so 4 - 1 = 3 bytes are erased, exactly the one character.
  if (StartsWith(text, kIdeographicStop)) text.erase(0, sizeof kIdeographicStop - 1);
  text = std::string(common::TrimAscii(text));
  if (text.empty()) {
    r.println("[Usage] .<command>  (e.g., .scan start, .crane status)");
    return;
  }
  auto hub = r.hub.load();
  if (!hub) {
    r.println("[Hub] Hub manager not initialized");
    return;
  }
  // A missing connection only draws a warning; the text is handed to the hub manager all the same.
  if (!hub->IsConnected()) r.println("[Hub] Warning: corvex is not currently connected");
  hub->SendRawOrChat(text);
  r.printf("[Hub] Forwarded command to corvex: %s\n", common::VisibleText(text).c_str());
}

// ---- machine commands ----

void cmdStop(ConsoleReader& r, const Words& w) {
  // The workflows are stopped before the axis or the state is touched, so that a running one does
  // not carry on giving orders behind the stop. This happens for "stop x" too: naming one axis
  // still ends a running scan, load and grab.
  if (auto scan = r.scanWf.load(); scan && scan->IsRunning())
    scan->StopWithFault(kFaultScanStopped, kStopReason);
  if (auto lw = r.loadWf.load(); lw && lw->IsRunning())
    lw->AbortWithFault(kFaultLoadStopped, kStopReason);
  if (auto grab = r.grabMgr.load(); grab && grab->IsRunning()) grab->Cancel(kStopReason);

  // With "x", "y", "z" or "all" the command stops positioning through Modbus and leaves the state
  // machine alone. Otherwise it moves the state to READY and sends no axis stop of its own.
  const std::string axis = ToLowerAscii(WordAt(w, 1));
  if (axis == "x" || axis == "y" || axis == "z" || axis == "all") {
    auto mb = r.mb.load();
    if (!mb) {
      r.println("[Modbus] Not initialized");
      return;
    }
    auto st = mb->StopAxis(axis);
    std::string keep;
    if (!st.ok()) {
      r.printf("[Error] Stop axis failed: %s\n", Msg(st.error(), keep));
      return;
    }
    r.printf("[OK] Axis %s positioning stopped\n", ToUpperAscii(axis).c_str());
    return;
  }
  transition(r, State::READY, kStopReason, "[OK] State transitioned to READY");
}

void cmdQuit(ConsoleReader& r, const Words&) {
  r.println("Exiting crane application...");
  auto q = r.sigExit;
  if (!q) return;
  // The queue has two slots and only main reads it; wait while it is full.
  while (!q->TryPush(common::ExitSignal::kInterrupt)) {
    // A closed queue will take no more signals, so waiting on would never end. Until the push
    // succeeds, this loop holds the input task and no further line is handled.
    if (q->Closed()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// During a step wait "step" is taken as an answer in handleCommand and does not get here. This
// handler therefore starts an idle workflow from step 0, or reports that nothing is waiting. A
// successful start prints nothing here.
void cmdStep(ConsoleReader& r, const Words&) {
  auto lw = r.loadWf.load();
  if (lw && !lw->IsRunning()) {
    auto st = lw->StartFromStep(0, true);
    std::string keep;
    if (!st.ok()) r.printf("[Error] Failed to start loading workflow: %s\n", Msg(st.error(), keep));
    return;
  }
  r.println("[Load] No loading workflow currently waiting for single-step input.");
}

// Goes to READY like a plain "stop", but does not touch a running scan, load or grab. Start and
// pause likewise only ask the state machine for a change.
void cmdReset(ConsoleReader& r, const Words&) {
  transition(r, State::READY, "Fault cleared by user/system",
             "[OK] Fault cleared, state reset to READY");
}

void cmdStart(ConsoleReader& r, const Words&) {
  transition(r, State::RUNNING, "User console command: start",
             "[OK] State transitioned to RUNNING");
}

void cmdPause(ConsoleReader& r, const Words&) {
  transition(r, State::PAUSED, "User console command: pause", "[OK] State transitioned to PAUSED");
}

void cmdMove(ConsoleReader& r, const Words& w) {
  auto mb = r.mb.load();
  if (!mb) {
    r.println("[Modbus] Not initialized");
    return;
  }
  if (w.size() < 2) {
    printMoveUsage(r);
    return;
  }
  const std::string second = ToLowerAscii(w[1]);
  if (second == "ref") {
    moveRef(r, *mb, w);
  } else if (second == "x" || second == "y" || second == "z") {
    moveOneAxis(r, *mb, second, w);
  } else {
    moveThreeAxes(r, *mb, w);
  }
}

void cmdLocate(ConsoleReader& r, const Words& w) {
  auto mb = r.mb.load();
  if (!mb) {
    r.println("[Modbus] Not initialized");
    return;
  }
  if (w.size() < 2) {
    r.println("[Usage] locate <x|y|z|all>  (e.g., locate x, locate all)");
    return;
  }
  // The axis word is passed on as typed, neither lowered nor checked here; a refusal comes back as
  // the status and is printed.
  auto st = mb->TriggerAxisLocate(w[1]);
  std::string keep;
  if (!st.ok()) {
    r.printf("[Error] Trigger locate failed: %s\n", Msg(st.error(), keep));
    return;
  }
  r.printf("[OK] Axis %s locate triggered (coil set to 1)\n", ToUpperAscii(w[1]).c_str());
}

void cmdGrab(ConsoleReader& r, const Words& w) {
  auto grab = r.grabMgr.load();
  if (!grab) {
    r.println("[Grab] Grab manager not initialized");
    return;
  }
  if (w.size() < 2) {
    r.println("[Usage] grab commands:");
    r.println("  grab <0|1|2|3|4> : Execute grab command with bag count (0~4)");
    r.println("  grab status      : View current grab operation status");
    r.println("  grab stop        : Cancel waiting for grab operation");
    return;
  }
  const std::string sub = ToLowerAscii(w[1]);
  if (sub == "help") {
    r.println("[Usage] grab commands:");
    r.println(
        "  grab <0|1|2|3|4> : Start grab action (writes bag count to reg 1237, sets reg 1225 to "
        "1)");
    r.println("  grab status      : View current grab operation progress and elapsed time");
    r.println("  grab stop        : Cancel running grab operation and reset trigger reg");
    return;
  }
  if (sub == "stop") {
    if (grab->IsRunning()) {
      grab->Cancel("User console command: grab stop");
      r.println("[OK] Grab operation cancelled");
    } else {
      r.println("[Grab] No grab operation currently running");
    }
    return;
  }
  if (sub == "status") {
    GrabStatus s = grab->GetStatus();
    if (s.running) {
      r.printf("[Grab] In progress: bag count = %d (elapsed: %s, waiting for reg %d == 0)\n",
               s.bagCount, common::FormatDuration(RoundToSecond(s.elapsed)).c_str(),
               grab->GetTriggerReg());
    } else {
      r.println("[Grab] Status: Idle (no grab operation running)");
    }
    return;
  }
  // The named subcommands are handled above, so whatever is left must be a bag count. The limits 0
  // and 4 are both allowed; "5" or "two" gives no value and the grab is not started.
  auto count = ParseDecimalInt(w[1], 0, 4);
  if (!count) {
    r.printf(
        "[Error] Invalid bag quantity: %s. Allowed values are 0, 1, 2, 3, 4. (Usage: grab "
        "<0..4>)\n",
        common::Quote(w[1]).c_str());
    return;
  }
  // Returns once the grab has been started, not when it is finished. The operator follows it with
  // "grab status", which names the register whose return to 0 is awaited.
  auto st = grab->startInternal(CancelToken{}, static_cast<int>(*count), false);
  std::string keep;
  if (!st.ok()) {
    r.printf("[Error] Failed to start grab: %s\n", Msg(st.error(), keep));
    return;
  }
  r.printf(
      "[OK] Grab started with bag count: %d (Reg %d set to 1, waiting for completion in "
      "background)\n",
      static_cast<int>(*count), grab->GetTriggerReg());
}

void cmdTransform(ConsoleReader& r, const Words& w) {
  auto mb = r.mb.load();
  if (!mb) {
    r.println("[Modbus] Not initialized");
    return;
  }
  // This check precedes the subcommands, so even "transform help" needs a live connection.
  if (!mb->IsConnected()) {
    r.println("[Error] Modbus not connected");
    return;
  }
  const int reg = mb->GetTransformTriggerReg();
  std::string keep;
  if (w.size() < 2) {
    auto st = mb->WriteTransformTrigger(1);
    if (!st.ok()) {
      r.printf("[Error] Failed to trigger transform (write 1 to reg %d): %s\n", reg,
               Msg(st.error(), keep));
      return;
    }
    // The hook shape is changed only after the register write has succeeded, so a failed trigger
    // leaves it alone. The hub is optional here: without one the transform is still triggered and
    // confirmed.
    if (auto hub = r.hub.load()) hub->SetHookShape("square");
    r.printf(
        "[OK] Transform triggered: Register %d set to 1 (execution running asynchronously, check "
        "with 'transform status')\n",
        reg);
    return;
  }
  const std::string sub = ToLowerAscii(w[1]);
  if (sub == "help") {
    r.println("[Usage] transform commands:");
    r.println("  transform        : Trigger transform action (sets reg 1227 to 1, non-blocking)");
    r.println("  transform status : Check transform register 1227 value");
    return;
  }
  if (sub == "status") {
    // The value is read from the PLC on request. 1 is reported as in progress and 0 as idle or
    // completed, so a finished transform looks the same as one never triggered; other values are
    // printed without a meaning.
    auto v = mb->ReadTransformStatus();
    if (!v.ok()) {
      r.printf("[Error] Failed to read transform register %d: %s\n", reg, Msg(v.error(), keep));
      return;
    }
    if (*v == 1) {
      r.printf("[Transform] Register %d = %d (Triggered / In progress)\n", reg, *v);
    } else if (*v == 0) {
      r.printf("[Transform] Register %d = %d (Idle / Completed)\n", reg, *v);
    } else {
      r.printf("[Transform] Register %d = %d\n", reg, *v);
    }
    return;
  }
  r.printf("[Error] Unknown transform subcommand: %s (type 'transform help' for usage)\n",
           common::Quote(w[1]).c_str());
}

}  // namespace crane
