// The console's "plan" and "load" commands.
#include "crane/console/console_commands_load.h"

#include <climits>
#include <optional>

#include "crane/planner/cargo_report.h"
#include "crane/machine/cargo_settings.h"
#include "crane/console/console_commands_active.h"
#include "crane/machine/command_words.h"
#include "crane/console/console_interpreter.h"
#include "crane/console/console_reader.h"
#include "crane/machine/fault_codes.h"
#include "crane/workflows/load_start_args.h"
#include "crane/workflows/load_workflow.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/planner/plan.h"
#include "crane/plc_link/plc_registers.h"
#include "crane/workflows/scan_workflow.h"
#include "libcommon/gofmt.h"
#include "libcommon/text.h"

namespace crane {

namespace {

using Words = std::vector<std::string>;

// Seconds that still fit a nanosecond duration.
constexpr int64_t kMaxTimeoutSec = INT64_MAX / 1000000000;

std::string Msg(const common::Error& e) {
  return e.Message();
}

std::string Dur(std::chrono::nanoseconds d) {
  return common::FormatDuration(d);
}

void printStartFailure(ConsoleReader& r, const common::Status& st) {
  if (!st.ok()) r.printf("[Error] Failed to start loading workflow: %s\n", Msg(st.error()).c_str());
}

// Prints nothing when there is no load workflow or it is idle, so both status commands call it
// first without a test of their own. The step, total and elapsed time of the line come from one
// GetStatus call.
void printProgressLine(ConsoleReader& r) {
  auto lw = r.loadWf.load();
  if (!lw || !lw->IsRunning()) return;
  LoadStatus s = lw->GetStatus();
  r.printf("[Load] Workflow in progress: Step %lld/%lld (%s), Elapsed: %s\n",
           static_cast<long long>(s.step), static_cast<long long>(s.total), s.sub.c_str(),
           Dur(RoundToSecond(s.elapsed)).c_str());
}

// Runs before handleLoadCommand tests for a load workflow, so the tables can be shown without one.
// Plan and layout are looked up separately; either may be printed alone, and the hint appears just
// when both are absent.
void loadStatus(ConsoleReader& r) {
  printProgressLine(r);
  auto plan = ActiveLoadingPlan(r);
  if (plan) r.print(FormatLoadingPlanTable(&*plan));
  auto cargo = ActiveCargoPlan(r);
  if (cargo) r.print(FormatCargoTable(&*cargo));
  if (!plan && !cargo)
    r.println(
        "[Load] No active loading plan. Use 'place <diameter> <height> <quantity>' and 'plan' "
        "first.");
}

// With no third word the command acts on the workflow's state: a waiting step is confirmed, a
// running workflow is reported, and an idle one is started in step mode. With a third word it sets
// the default mode or starts at a step number.
void loadStep(ConsoleReader& r, LoadWorkflow& lw, const Words& args) {
  if (args.size() < 3) {
    // Waiting is tested before running, so a workflow that reports both has its step confirmed
    // instead of just being reported as running.
    if (lw.IsWaitingStep()) {
      lw.ConfirmStep(StepAction::CONTINUE);
      r.println("[Load] Stepped to next command.");
    } else if (lw.IsRunning()) {
      r.printf("[Load] Workflow currently running (step mode: %s)\n",
               common::FormatBool(lw.IsStepMode()));
    } else {
      // Step 0 lies outside the range of 1 to INT_MAX accepted from the user below, so it cannot
      // collide with a typed step; it leaves the choice of the starting step to the workflow.
      printStartFailure(r, lw.StartFromStep(0, true));
    }
    return;
  }
  const std::string third = ToLowerAscii(args[2]);
  if (third == "on") {
    lw.SetDefaultStepMode(true);
    r.println("[Load] Default loading execution mode set to: SINGLE-STEP (单步模式)");
  } else if (third == "off") {
    lw.SetDefaultStepMode(false);
    r.println("[Load] Default loading execution mode set to: AUTO (自动模式)");
  } else if (auto n = ParseDecimalInt(args[2], 1, INT_MAX)) {
    // A number starts the sequence at that step, in step mode whatever the default is: "load step
    // 5" calls StartFromStep(5, true). Whether the plan has such a step is not checked here.
    printStartFailure(r, lw.StartFromStep(*n, true));
  } else {
    r.printf("[Error] Unknown step subcommand %s. Usage: load step [on|off|<step_num>]\n",
             common::Quote(args[2]).c_str());
  }
}

// Without a value this shows the axis timeout. The setting form gives the axis and transform
// timeouts the same value, so after "load timeout <seconds>" the one number stands for both.
void loadTimeout(ConsoleReader& r, LoadWorkflow& lw, const Words& args) {
  if (args.size() < 3) {
    r.printf("[Config] Wagon loading timeout: %s\n", Dur(lw.GetAxisTimeout()).c_str());
    return;
  }
  // The limit is 9223372036 seconds. Times 1000000000 that still fits an int64_t, so the
  // conversion to nanoseconds below cannot overflow; one second more would not fit. Zero and
  // negative values are refused.
  auto s = ParseDecimalInt(args[2], 1, kMaxTimeoutSec);
  if (!s) {
    r.println("[Error] Invalid timeout format. Usage: load timeout <seconds>");
    return;
  }
  std::chrono::nanoseconds d = std::chrono::seconds(*s);
  lw.SetAxisTimeout(d);
  lw.SetTransformTimeout(d);
  r.printf("[Config] Wagon loading timeout set to: %s (%llds)\n", Dur(d).c_str(),
           static_cast<long long>(*s));
}

// ---- plan ----

struct Explicit {
  // Marks the settings the operator typed in this command. planningRun takes the unmarked ones
  // from the PLC and leaves the marked ones alone, since a register read would otherwise replace
  // the value just typed.
  bool rope = false, settle = false, align = false;
};

// Sets the local alignment and, with the link up, mirrors it into the conveyor direction register
// as 1 for positive and 0 otherwise. The write result is discarded, so the command goes on with
// the local setting even when the write fails.
void setAlignment(ConsoleReader& r, const GrabOrientation& word) {
  SetPlanAlignment(word);
  if (auto mb = r.mb.load(); mb && mb->IsConnected())
    (void)mb->WriteSingleRegister(plc::kConveyorDir, word == kAlignPositive ? 1 : 0);
  r.printf("[Config] Cylinder grab alignment (conveyor direction) set to: %s\n", word.c_str());
}

void printRopeSet(ConsoleReader& r) {
  double rope = GetRopeLength();
  r.printf("[Config] Sling rope length set to %.1f mm (%.3f m)\n", rope, rope / 1000.0);
}

bool HasCylinders(const std::optional<CargoPlan>& c) {
  return c && c->Valid && !c->Cylinders.empty();
}

// The order matters: settings are first refreshed from the PLC, then GetCargoSettings hands them
// to the computation, then the result is saved, sent to the hub and printed. The caller must hold
// the layout edit throughout. An error before the save leaves the previous plan in place.
void planningRun(ConsoleReader& r, const Explicit& ex) {
  auto mb = r.mb.load();
  if (mb && mb->IsConnected()) {
    if (!ex.align) {
      auto d = mb->SyncConveyorDirFromPLC();
      if (d.from_plc)
        r.printf("[PLC] Read conveyor direction from PLC reg 1052: %d (%s)\n", d.direction,
                 d.word.c_str());
    }
    // One read returns both the rope length and the settle, so it is skipped just when both were
    // typed. With "plan 300mm" it is still made for the settle, and the rope length it returns is
    // ignored.
    if (!(ex.rope && ex.settle)) {
      auto p = mb->ReadPLCPlanParams();
      if (p.ok()) {
        // The register holds whole millimetres. A negative value keeps the current setting, while
        // 0 is accepted as a length; a reading of 400 sets 400 mm and prints 0.400 m.
        if (!ex.rope && p->rope_length >= 0) {
          SetRopeLength(p->rope_length);
          r.printf("[PLC] Read sling rope length from PLC reg 1112: %d mm (%.3f m)\n",
                   p->rope_length, p->rope_length / 1000.0);
        }
        if (!ex.settle && p->layer2_settle >= 0) {
          SetLayer2Settle(p->layer2_settle);
          r.printf("[PLC] Read layer-2 settle from PLC reg 1113: %d mm\n", p->layer2_settle);
        }
      }
    }
  }
  auto cargo = ActiveCargoPlan(r);
  if (!HasCylinders(cargo)) {
    r.println(
        "[Error] No active cargo placement plan. Run 'place <diameter> <height> <quantity>' "
        "first.");
    return;
  }
  auto computed = ComputeLoadingPlan(&*cargo, GetCargoSettings());
  if (!computed.ok()) {
    r.printf("[Error] Failed to calculate cylinder loading plan: %s\n",
             Msg(computed.error()).c_str());
    return;
  }
  LoadingPlan plan = std::move(computed).value();
  auto scan = r.scanWf.load();
  SaveOutcome saved;
  // The workflow takes the plan when there is one; otherwise the plan file is written directly.
  // SaveOutcome gathers this result and that of the layout save, so PrintSaveOutcome can report on
  // both in one place.
  if (scan) {
    saved.Add(scan->SetLastLoadingPlan(plan));
  } else {
    saved.Add(SaveLoadingPlan(&plan));
  }
  // The plan is put into the layout before saving, so the layout handed to SaveCargoPlan and
  // FormatCargoChat carries the plan computed from it.
  cargo->LoadingPlan = plan;
  saved.Add(SaveCargoPlan(&*cargo));
  PrintSaveOutcome(r, saved);
  if (HubConnected(r)) {
    SendHub(r, FormatPlanChat(&plan));
    SendHub(r, FormatCargoChat(&*cargo));
    r.printf("[Hub] Dispatched loading plan to vantor (%d grabs for %d cylinders)\n",
             plan.TotalSteps, plan.TotalCylinders);
  }
  // A running scan owns the step register: 0 there is the PLC's cancel. The
  // command's open edit keeps a scan from starting meanwhile.
  if (scan) {
    if (!scan->IsRunning()) scan->updateStepReg(0);
  } else if (mb && mb->IsConnected()) {
    (void)mb->WriteScanTrigger(0);
  }
  r.print(FormatLoadingPlanTable(&plan));
}

// A planning run after one setting, only when there is something to plan.
void replan(ConsoleReader& r, const Explicit& ex) {
  // Without cylinders the setting command ends quietly after its own message; calling planningRun
  // directly would add an error about the missing layout.
  if (HasCylinders(ActiveCargoPlan(r))) planningRun(r, ex);
}

void planStep(ConsoleReader& r, const Words& args) {
  if (args.size() < 3) {
    r.println("[Usage] plan step <n>  (e.g., plan step 1)");
    return;
  }
  auto n = ParseDecimalInt(args[2], 1, INT_MAX);
  if (!n) {
    r.printf("[Error] Invalid step number %s: must be positive integer\n",
             common::Quote(args[2]).c_str());
    return;
  }
  auto plan = ActiveLoadingPlan(r);
  if (!plan) {
    r.println("[Error] No active loading plan. Run 'plan' first.");
    return;
  }
  // Step numbers are 1-based and Steps is 0-based. For a plan of 6 steps, 6 reads Steps[5] and 7
  // is refused. A plan with no steps refuses each number, since the smallest one accepted is 1.
  if (*n > static_cast<int64_t>(plan->Steps.size())) {
    r.printf("[Error] Step #%d out of range (total steps: %d)\n", static_cast<int>(*n),
             static_cast<int>(plan->Steps.size()));
    return;
  }
  const LoadingStep& s = plan->Steps[*n - 1];
  r.printf("\n============================= LOADING STEP #%d =============================\n",
           s.StepNumber);
  // Completed wins over Grabbed, so a step with both flags set shows as DONE.
  const char* status = s.Completed ? "DONE (已放置)"
                       : s.Grabbed ? "GRABBED (已抓取，待吊运放置)"
                                   : "PENDING";
  r.printf("  Status          : %s\n", status);
  r.printf("  Layer           : Layer %d\n", s.Layer);
  // Texts of a plan that may come from a file.
  r.printf("  Spreader Shape  : %s\n", common::VisibleText(s.Shape).c_str());
  r.printf("  Slot Alignment  : %s\n", common::VisibleText(s.Orientation).c_str());
  r.printf("  Bag Count       : %d cylinders\n", s.BagCount);
  r.printf("  Spreader Center : Crane Physical : (X: %7.1f, Y: %7.1f, Z: %7.1f mm)\n",
           s.SpreaderCraneX, s.SpreaderCraneY, s.SpreaderCraneZ);
  r.printf("                    Carriage Local : (U: %7.1f, V: %7.1f mm)\n", s.SpreaderLocalU,
           s.SpreaderLocalV);
  r.printf("                    Vantor Scene   : (X: %7.1f, Y: %7.1f, Z: %7.1f mm)\n",
           s.SpreaderVantorX, s.SpreaderVantorY, s.SpreaderVantorZ);
  r.printf("  Grabbed Cyls    : %s\n", common::FormatIntList(s.CylinderIndices).c_str());
  r.printf("----------------------------------------------------------------------------\n");
  r.printf("  Cyl # | Local (U, V mm) | Crane (X, Y, Z mm)        | Rel to Spreader Center\n");
  r.printf("  ------+-----------------+---------------------------+----------------------\n");
  for (const auto& c : s.Cylinders) {
    r.printf("   #%-3d | (%6.1f, %6.1f) | (%6.1f, %6.1f, %6.1f) | dU=%+6.1f, dV=%+6.1f [%s]\n",
             c.Index, c.LocalU, c.LocalV, c.CraneX, c.CraneY, c.CraneZ, c.RelU, c.RelV,
             common::VisibleText(c.SlotDesc).c_str());
  }
  r.printf("============================================================================\n");
}

// Showing and setting are told apart by the word count, the same test handlePlanCommand uses to
// decide whether an edit is needed; a change to one must be matched in the other.
void planRope(ConsoleReader& r, const Words& args) {
  if (args.size() < 3) {
    double rope = GetRopeLength();
    auto mb = r.mb.load();
    if (mb && mb->IsConnected()) {
      // A failed register read falls through to the shorter line below, so the local setting is
      // shown either way. The register's value is printed beside it and not stored.
      if (auto p = mb->ReadPLCPlanParams(); p.ok()) {
        r.printf(
            "[Config] Current rope length: %.1f mm (%.3f m) (PLC reg 1112: %d mm, default: 300.0 "
            "mm / 0.3m)\n",
            rope, rope / 1000.0, p->rope_length);
        return;
      }
    }
    r.printf("[Config] Current rope length: %.1f mm (%.3f m) (default: 300.0 mm / 0.3m)\n", rope,
             rope / 1000.0);
    return;
  }
  auto v = ParseDimension(args[2]);
  if (!v.ok() || *v < 0) {
    // Reaching this with a parsed value means it was negative; otherwise the parser's own error is
    // the reason. Zero is accepted.
    std::string why = v.ok() ? common::Sprintf("rope length must be non-negative (got %.1f mm)", *v)
                             : Msg(v.error());
    r.printf("[Error] Invalid rope length %s: %s\n", common::Quote(args[2]).c_str(), why.c_str());
    return;
  }
  SetRopeLength(*v);
  printRopeSet(r);
  // The flag keeps the replan from reading register 1112 over this length. It holds for this run:
  // a later "plan" without a length takes the register again when the link is up and its value is
  // not negative.
  replan(r, Explicit{.rope = true});
}

void planAlign(ConsoleReader& r, const Words& args) {
  if (args.size() < 3) {
    auto mb = r.mb.load();
    if (mb && mb->IsConnected()) {
      auto d = mb->SyncConveyorDirFromPLC();
      if (d.from_plc) {
        r.printf(
            "[Config] Cylinder grab alignment (conveyor direction): %s (PLC reg 1052: %d -> "
            "0=靠负方向, 1=靠正方向, default: 0/靠负方向)\n",
            d.word.c_str(), d.direction);
        return;
      }
    }
    r.printf(
        "[Config] Cylinder grab alignment (conveyor direction): %s (PLC reg 1052: 0=靠负方向, "
        "1=靠正方向, default: 0/靠负方向)\n",
        GetPlanAlignment().c_str());
    return;
  }
  auto word = TryParseGrabOrientation(args[2]);
  if (!word) {
    r.println(
        "[Error] Invalid alignment. Usage: plan align <negative|positive|0|1> (0=靠负方向, "
        "1=靠正方向)");
    return;
  }
  setAlignment(r, *word);
  replan(r, Explicit{.align = true});
}

void planClear(ConsoleReader& r) {
  LoadingPlan empty;
  SaveOutcome saved;
  // Both the workflow's copy and the file are emptied, because ActiveLoadingPlan looks at the
  // workflow and falls back to the file: clearing one alone could bring the old plan back.
  if (auto scan = r.scanWf.load()) saved.Add(scan->SetLastLoadingPlan(empty));
  saved.Add(SaveLoadingPlan(&empty));
  if (HubConnected(r)) SendHub(r, "vantor plan clear");
  r.println("[OK] Cylinder loading plan cleared");
  PrintSaveOutcome(r, saved);
}

void planSettle(ConsoleReader& r, const Words& args) {
  if (args.size() < 3) {
    double settle = GetLayer2Settle();
    auto mb = r.mb.load();
    if (mb && mb->IsConnected()) {
      if (auto p = mb->ReadPLCPlanParams(); p.ok()) {
        r.printf(
            "[Config] Current layer-2 settle: %.1f mm (PLC reg 1113: %d mm, default: %.1f mm; "
            "layer-2 drop height lowered by this amount)\n",
            settle, p->layer2_settle, 200.0);
        return;
      }
    }
    r.printf(
        "[Config] Current layer-2 settle: %.1f mm (default: %.1f mm; layer-2 drop height lowered "
        "by this amount)\n",
        settle, 200.0);
    return;
  }
  auto v = ParseSettle(args[2]);
  if (!v.ok()) {
    r.printf("[Error] %s\n", Msg(v.error()).c_str());
    return;
  }
  SetLayer2Settle(*v);
  r.printf("[Config] Layer-2 settle set to %.1f mm\n", GetLayer2Settle());
  replan(r, Explicit{.settle = true});
}

// Sends the stored plan as it is, with no recomputation, which is why handlePlanCommand lets it
// through without an edit.
void planSend(ConsoleReader& r) {
  auto plan = ActiveLoadingPlan(r);
  if (!plan) {
    r.println("[Error] No active cylinder loading plan to send. Run 'plan' first.");
    return;
  }
  if (!HubConnected(r)) {
    r.println("[Hub] Warning: corvex is not currently connected");
    return;
  }
  SendHub(r, FormatPlanChat(&*plan));
  r.printf("[Hub] Re-sent loading plan to vantor (%d grabs)\n", plan->TotalSteps);
}

void planStatus(ConsoleReader& r) {
  printProgressLine(r);
  if (auto plan = ActiveLoadingPlan(r)) {
    r.print(FormatLoadingPlanTable(&*plan));
  } else {
    r.println(
        "[Plan] No active cylinder loading plan. Run 'plan' or 'place <diam> <height> <quantity>' "
        "first.");
  }
}

// "plan [rope_length] [settle] [align]" and then the planning run.
void planWithParameters(ConsoleReader& r, const Words& args) {
  Explicit ex;
  // Counts the words that are not alignments, as rope length and settle are told apart by position
  // alone. "plan 300mm positive 150mm" gives a rope of 300 mm, a settle of 150 mm and positive
  // alignment.
  int others = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    const std::string low = ToLowerAscii(common::TrimAscii(word));
    if (low == "negative" || low == "positive" || low == kAlignNegative || low == kAlignPositive) {
      setAlignment(r, low == "negative" || low == kAlignNegative ? kAlignNegative : kAlignPositive);
      ex.align = true;
      continue;
    }
    ++others;
    if (others == 1) {
      auto v = ParseDimension(word);
      if (!v.ok() || *v < 0) {
        r.printf(
            "[Error] Unknown plan subcommand or invalid rope length: %s (type 'plan help' for "
            "usage)\n",
            common::Quote(word).c_str());
        return;
      }
      // Settings take effect word by word, so a later word that fails to parse ends the command
      // without a planning run but with the earlier settings already changed.
      SetRopeLength(*v);
      printRopeSet(r);
      ex.rope = true;
    } else if (others == 2) {
      auto v = ParseSettle(word);
      if (!v.ok()) {
        r.printf("[Error] %s (type 'plan help' for usage)\n", Msg(v.error()).c_str());
        return;
      }
      SetLayer2Settle(*v);
      r.printf("[Config] Layer-2 settle set to %.1f mm\n", GetLayer2Settle());
      ex.settle = true;
    } else {
      r.printf("[Error] Too many parameters: %s. Usage: plan [rope_length] [settle] [align]\n",
               common::Quote(word).c_str());
      return;
    }
  }
  planningRun(r, ex);
}

}  // namespace

void printLoadUsage(ConsoleReader& r) {
  r.println("[Usage] Wagon loading execution commands:");
  r.println(
      "  load [step|auto] [step_num]                          : Start or resume wagon loading "
      "sequence from breakpoint (or from step_num)");
  r.println(
      "  load restart [step|auto]                             : Reset progress and restart wagon "
      "loading sequence from Step 1");
  r.println(
      "  load reset                                           : Reset loading plan execution "
      "progress to Step 1 without starting");
  r.println(
      "  load step [on|off]                                   : Toggle default single-step "
      "execution mode");
  r.println(
      "  load timeout [seconds]                               : View or set loading execution "
      "motion timeout (default: 3600s / 1 hour)");
  r.println(
      "  load stop                                            : Abort running wagon loading "
      "sequence (progress is saved for resume)");
  r.println(
      "  load status                                          : View current loading workflow "
      "progress and plan table");
}

void printPlanUsage(ConsoleReader& r) {
  r.println("[Usage] Cylinder loading plan commands:");
  r.println(
      "  plan [rope_length] [settle]        : Calculate optimal grab sequence to load cylinders "
      "into wagon (minimal grabs)");
  r.println(
      "                                       units: 'm', 'mm', or unitless = 0.1mm (e.g. 3000 = "
      "300mm)");
  r.println(
      "                                       rope_length: sling rope length (read from PLC reg "
      "1112 if omitted; e.g. plan 300mm, plan 0.4m)");
  r.println(
      "                                       settle: lower layer-2 drop height below ideal by "
      "this amount (read from PLC reg 1113 if omitted)");
  r.println(
      "                                       e.g. plan        (read rope_length from PLC reg "
      "1112, settle from PLC reg 1113)");
  r.println(
      "                                       e.g. plan 300mm  (rope 300mm, settle from PLC reg "
      "1113), plan 300mm 150mm (settle 150mm)");
  r.println(
      "  plan status                        : View active cylinder loading plan table and "
      "execution progress");
  r.println(
      "  plan step <n>                      : View details and coordinates for a specific loading "
      "step (e.g. plan step 1)");
  r.println(
      "  plan align [negative|positive|0|1] : View or set conveyor direction / grab alignment "
      "(PLC reg 1052: 0=靠负方向, 1=靠正方向, default: 0)");
  r.println(
      "  plan rope [length]                 : View or set sling rope length (PLC reg 1112, "
      "default: 300mm / 0.3m, e.g. plan rope 400mm)");
  r.println(
      "  plan settle [distance]             : View or set layer-2 settle (PLC reg 1113, default: "
      "200mm, e.g. plan settle 150mm)");
  r.println(
      "  plan send                          : Re-send active cylinder loading plan to vantor");
  r.println("  plan clear                         : Clear active cylinder loading plan");
}

// The second word chooses the action; one that is not a subcommand is tried as start arguments.
// "help" and "status" come before the workflow test because they work without one.
void handleLoadCommand(ConsoleReader& r, const std::vector<std::string>& args) {
  const std::string sub = ToLowerAscii(WordAt(args, 1));
  if (sub == "help") {
    printLoadUsage(r);
    return;
  }
  if (sub == "status") {
    loadStatus(r);
    return;
  }
  auto lw = r.loadWf.load();
  if (!lw) {
    r.println("[Error] Loading workflow manager not initialized");
    return;
  }
  if (args.size() < 2) {
    printStartFailure(r, lw->StartFromStep(0, lw->GetDefaultStepMode()));
  } else if (sub == "step") {
    loadStep(r, *lw, args);
  } else if (sub == "stop") {
    lw->AbortWithFault(kFaultLoadStopped, "User console command: load stop");
  } else if (sub == "reset") {
    auto st = lw->ResetProgress();
    if (st.ok()) {
      r.println("[OK] Loading plan execution progress reset to Step 1");
    } else {
      r.printf("[Error] Failed to reset loading progress: %s\n", Msg(st.error()).c_str());
    }
  } else if (sub == "restart") {
    // "restart" is the second word here, so begin() + 2 is at most end(); a bare "load restart"
    // passes an empty list and the default mode.
    auto parsed = parseLoadStartArgs(Words(args.begin() + 2, args.end()), lw->GetDefaultStepMode());
    if (!parsed.ok()) {
      r.printf("[Error] %s\n", Msg(parsed.error()).c_str());
      return;
    }
    auto st = lw->Restart(parsed->stepMode);
    if (!st.ok())
      r.printf("[Error] Failed to restart loading workflow: %s\n", Msg(st.error()).c_str());
  } else if (sub == "timeout") {
    loadTimeout(r, *lw, args);
  } else {
    // The first word after the command is kept, unlike for restart, because it may itself be the
    // mode or the step number: "load auto 3" passes "auto" and "3".
    auto parsed = parseLoadStartArgs(Words(args.begin() + 1, args.end()), lw->GetDefaultStepMode());
    if (!parsed.ok()) {
      r.printf("[Error] Unknown load subcommand or invalid argument: %s\n",
               Msg(parsed.error()).c_str());
      printLoadUsage(r);
      return;
    }
    printStartFailure(r, lw->StartFromStep(parsed->startStep, parsed->stepMode));
  }
}

// Decides first whether the command needs a layout edit, then dispatches. A word that is not a
// subcommand, or none at all, goes to planWithParameters, so a misspelt subcommand is reported
// there as a bad rope length.
void handlePlanCommand(ConsoleReader& r, const std::vector<std::string>& args) {
  const std::string sub = ToLowerAscii(WordAt(args, 1));
  // Every form that computes or clears the plan (the setting forms with a
  // value replan) is refused while a load carries the plan out.
  const bool readOnly = sub == "help" || sub == "send" || sub == "step" || sub == "status" ||
                        ((sub == "rope" || sub == "align" || sub == "settle") && args.size() < 3);
  // Declared outside the block below so that the edit stays open until the handler returns,
  // through computing, saving and sending.
  std::optional<MotionOwner::Edit> edit;
  if (!readOnly) {
    edit = BeginEdit(r, "Cylinder loading plan not changed");
    if (!edit) return;
  }
  if (sub == "help") {
    printPlanUsage(r);
  } else if (sub == "send") {
    planSend(r);
  } else if (sub == "step") {
    planStep(r, args);
  } else if (sub == "rope") {
    planRope(r, args);
  } else if (sub == "align") {
    planAlign(r, args);
  } else if (sub == "clear") {
    planClear(r);
  } else if (sub == "settle") {
    planSettle(r, args);
  } else if (sub == "status") {
    planStatus(r);
  } else {
    planWithParameters(r, args);
  }
}

}  // namespace crane
