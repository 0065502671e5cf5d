// hub_commands_run.cpp: the remote scan, load and step actions. Each answers
// with one chat text once the called start or stop has returned; the runs
// themselves go on on their own tasks.
#include <string>
#include <vector>

#include "crane/machine/fault_codes.h"
#include "crane/hub/hub_commands.h"
#include "crane/hub/hub_words.h"
#include "crane/workflows/load_start_args.h"
#include "crane/workflows/load_workflow.h"
#include "crane/workflows/scan_workflow.h"
#include "libcommon/gofmt.h"
#include "libcommon/text.h"

namespace crane {

using common::Sprintf;

namespace {

const char* ModeWord(bool stepMode) {
  return stepMode ? "step" : "auto";
}

// Returns the words from index i on. The size check comes first because w.begin() + i past the end
// would be undefined; an i at or beyond the end gives an empty list instead. For {"crane", "load",
// "5"}, i = 2 gives {"5"} and i = 3 gives {}.
std::vector<std::string> From(const std::vector<std::string>& w, size_t i) {
  if (i >= w.size()) return {};
  return std::vector<std::string>(w.begin() + static_cast<std::ptrdiff_t>(i), w.end());
}

}  // namespace

// Parses first and acts afterwards: the words from w[2] on set form, mode and speed, and an
// unknown word is answered with an error before the scan workflow has been touched. Only then does
// one of stop, status or start run.
void HubCommands::cmdScan(const std::vector<std::string>& w) {
  if (wiring_.scanWf == nullptr) {
    SendChat("crane ack scan ERROR workflow manager not initialized");
    return;
  }
  enum class Form { kStart, kStop, kStatus } form = Form::kStart;
  // With no third word these defaults stand, so the bare command starts a truck scan with speed 0.
  std::string mode = kScanModeTruck;
  double speed = 0;
  if (w.size() >= 3) {
    const std::string w3 = common::ToLowerAscii(w[2]);
    if (w3 == "stop") {
      form = Form::kStop;
    } else if (w3 == "status") {
      form = Form::kStatus;
    } else if (w3 == "marker") {
      // The marker word sets only the mode and leaves form at kStart, so "marker" alone starts a
      // marker scan. A fourth word either turns it into a status query or gives the speed: "marker
      // 1.5" starts with speed 1.5. Words after the fourth are not looked at.
      mode = kScanModeMarker;
      if (w.size() >= 4) {
        if (common::ToLowerAscii(w[3]) == "status") {
          form = Form::kStatus;
        } else if (auto v = hubwords::ParseDecimal(w[3])) {
          speed = *v;
        } else {
          SendChat("crane ack scan ERROR unknown scan marker subcommand " + common::Quote(w[3]));
          return;
        }
      }
    } else if (auto v = hubwords::ParseDecimal(w[2]); v && w.size() == 3) {
      // A bare number is taken as the truck scan speed only when it is the last word. With
      // anything after it the test fails and the command ends in the error below, quoting the
      // number.
      speed = *v;
    } else {
      SendChat("crane ack scan ERROR unknown scan subcommand " + common::Quote(w[2]));
      return;
    }
  }

  if (form == Form::kStop) {
    // Called without asking whether a scan is running, so the OK reply goes out in either case.
    wiring_.scanWf->StopWithFault(kFaultScanStopped, "Remote command via Hub: scan stop");
    SendChat("crane ack scan OK stopped");
    return;
  }
  if (form == Form::kStatus) {
    ScanStatus st = wiring_.scanWf->GetStatus();
    // The mode shown is the one the workflow holds, not the local variable, so "scan status" and
    // "scan marker status" give the same answer.
    std::string reply =
        Sprintf("crane ack scan status running=%s step=%s mode=%s duration=%s",
                common::FormatBool(st.running), common::Quote(st.step).c_str(),
                wiring_.scanWf->GetScanMode().c_str(),
                hubwords::RoundedSeconds(st.elapsed).c_str());
    auto [m, held] = wiring_.scanWf->GetLastMarker();
    // The marker part is appended only when a marker is held and marked valid; otherwise the reply
    // ends after the duration.
    if (held && m.Valid) {
      reply += Sprintf(" marker=(valid=1 x=%.1f y=%.1f z=%.1f ground_y=%.1f crane=%.1f,%.1f,%.1f)",
                       m.X, m.Y, m.Z, m.GroundY, m.CraneX, m.CraneY, m.CraneZ);
    }
    SendChat(reply);
    return;
  }
  // The mode is given explicitly, so the PLC's grab count register is not asked.
  auto st = wiring_.scanWf->Start({mode}, speed);
  if (!st) {
    SendChat("crane ack scan ERROR " + st.error().Message());
    return;
  }
  SendChat("crane ack scan OK started mode=" + mode);
}

// The order of the branches matters. Stop and status come before the null check because each
// handles a missing workflow in its own way; every branch after that check may use loadWf freely.
// Whatever matches no keyword is treated as start arguments at the end.
void HubCommands::cmdLoad(const std::vector<std::string>& w) {
  static const char kNotInit[] = "crane ack load ERROR load workflow not initialized";
  // Empty when there is no third word, so none of the keyword comparisons below match and the bare
  // form reaches its own branch.
  const std::string w3 = w.size() >= 3 ? common::ToLowerAscii(w[2]) : "";
  if (w3 == "stop") {
    if (wiring_.loadWf == nullptr) return;  // the one action that stays silent without its object
    wiring_.loadWf->AbortWithFault(kFaultLoadStopped, "Hub remote command: crane load stop");
    SendChat("crane ack load OK aborted");
    return;
  }
  if (w3 == "status") {
    // Without a workflow the default-constructed status is used, so the query is still answered.
    LoadStatus st;
    if (wiring_.loadWf != nullptr) st = wiring_.loadWf->GetStatus();
    if (st.running) {
      SendChat(Sprintf("crane ack load status running=1 step=%lld total=%lld sub=%s elapsed=%s",
                       static_cast<long long>(st.step), static_cast<long long>(st.total),
                       common::Quote(st.sub).c_str(),
                       hubwords::RoundedSeconds(st.elapsed).c_str()));
    } else {
      SendChat("crane ack load status running=0 idle");
    }
    return;
  }
  if (wiring_.loadWf == nullptr) {
    SendChat(kNotInit);
    return;
  }
  // Returns nothing, which lets each failing branch send its error and leave in a single return
  // statement.
  auto fail = [&](const common::Error& e) { SendChat("crane ack load ERROR " + e.Message()); };

  if (w.size() == 2) {
    // The bare command starts at step 0 in the standing default mode, the one that "load step on"
    // and "load step off" change.
    const bool mode = wiring_.loadWf->GetDefaultStepMode();
    auto st = wiring_.loadWf->StartFromStep(0, mode);
    if (!st) return fail(st.error());
    SendChat(std::string("crane ack load OK started mode=") + ModeWord(mode));
    return;
  }
  // One word with several meanings, tried in this order: on/off sets the default, a waiting run is
  // stepped on, a run that is not waiting is refused, and only an idle workflow is started.
  if (w3 == "step") {
    const std::string w4 = w.size() >= 4 ? common::ToLowerAscii(w[3]) : "";
    if (w4 == "on" || w4 == "off") {
      // Changes only the default that later starts read; this branch neither starts nor confirms a
      // step.
      wiring_.loadWf->SetDefaultStepMode(w4 == "on");
      SendChat("crane ack load OK step=" + w4);
      return;
    }
    // Tested before IsRunning, so that a run paused at a step is confirmed rather than refused.
    // Further words are ignored here: "load step 7" during a pause confirms the current step and
    // does not jump to 7.
    if (wiring_.loadWf->IsWaitingStep()) {
      wiring_.loadWf->ConfirmStep(StepAction::CONTINUE);
      SendChat("crane ack load OK stepped");
      return;
    }
    if (wiring_.loadWf->IsRunning()) {
      SendChat("crane ack load ERROR workflow running but not waiting for step");
      return;
    }
    auto args = parseLoadStartArgs(From(w, 3), true);
    if (!args) return fail(args.error());
    // Always single-step here, whatever mode word was typed.
    auto st = wiring_.loadWf->StartFromStep(args->startStep, true);
    if (!st) return fail(st.error());
    SendChat("crane ack load OK started mode=step");
    return;
  }
  if (w3 == "reset") {
    auto st = wiring_.loadWf->ResetProgress();
    if (!st) return fail(st.error());
    SendChat("crane ack load OK reset");
    return;
  }
  if (w3 == "restart") {
    // The words after "restart" are parsed with the default mode as fallback, and a parse error
    // leaves the saved run alone because Restart is not reached.
    auto args = parseLoadStartArgs(From(w, 3), wiring_.loadWf->GetDefaultStepMode());
    if (!args) return fail(args.error());
    auto st = wiring_.loadWf->Restart(args->stepMode);
    if (!st) return fail(st.error());
    SendChat("crane ack load OK restarted");
    return;
  }
  // Parsing begins at the third word itself, since here it is an argument and not a keyword;
  // parseLoadStartArgs decides whether it is acceptable.
  auto args = parseLoadStartArgs(From(w, 2), wiring_.loadWf->GetDefaultStepMode());
  if (!args) return fail(args.error());
  auto st = wiring_.loadWf->StartFromStep(args->startStep, args->stepMode);
  if (!st) return fail(st.error());
  SendChat(std::string("crane ack load OK started mode=") + ModeWord(args->stepMode));
}

// Shorter relative of "load step": it confirms a waiting step, refuses while a run is busy, and
// otherwise starts at step 0 in step mode. Its words are not read, so it can neither set the
// default mode nor pick a start step.
void HubCommands::cmdStep(const std::vector<std::string>&) {
  if (wiring_.loadWf == nullptr) {
    SendChat("crane ack step ERROR load workflow not initialized");
    return;
  }
  if (wiring_.loadWf->IsWaitingStep()) {
    wiring_.loadWf->ConfirmStep(StepAction::CONTINUE);
    SendChat("crane ack step OK stepped");
    return;
  }
  if (wiring_.loadWf->IsRunning()) {
    SendChat("crane ack step ERROR workflow running but not waiting for step");
    return;
  }
  auto st = wiring_.loadWf->StartFromStep(0, true);
  if (!st) {
    SendChat("crane ack step ERROR " + st.error().Message());
    return;
  }
  SendChat("crane ack step OK started mode=step");
}

}  // namespace crane
