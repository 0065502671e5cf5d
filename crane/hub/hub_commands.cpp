// hub_commands.cpp: the remote command interpreter's routing and its machine
// and motion actions. Runs on the hub manager's processing task, one text at
// a time; every action of the table answers with exactly one chat text.
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "crane/machine/fault_codes.h"
#include "crane/workflows/grab_manager.h"
#include "crane/hub/hub_commands.h"
#include "crane/hub/hub_words.h"
#include "crane/workflows/load_workflow.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/machine/units.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"
#include "libcommon/text.h"

namespace crane {

using common::Sprintf;

// The target, kind and action words are matched in lower case, but handlers receive the words as
// typed and lower what they need themselves, so replies can quote the sender's spelling. The
// vantor branch passes on the whole text instead of the words and sends no reply from here. Texts
// for other targets are dropped silently, because the line may be meant for another listener; an
// unknown crane action is only logged.
void HubCommands::dispatchCommand(const std::string& text) {
  const std::vector<std::string> w = hubwords::Split(text);
  if (w.empty()) return;
  const std::string target = common::ToLowerAscii(w[0]);
  if (target == "vantor") {
    if (w.size() < 2) return;
    const std::string kind = common::ToLowerAscii(w[1]);
    if (kind == "marker") {
      intake_.HandleMarker(text);
    } else if (kind == "result") {
      intake_.HandleTruck(text);
    }
    return;
  }
  // "all" takes the same path as "crane", so "ALL Stop x" becomes target all and action stop, and
  // runs cmdStop with x as the third word.
  if (target != "crane" && target != "all") return;
  if (w.size() < 2) return;
  const std::string action = common::ToLowerAscii(w[1]);
  if (action == "status") {
    cmdStatus();
  } else if (action == "start") {
    cmdState("start", State::RUNNING, "Remote command via Hub");
  } else if (action == "pause") {
    cmdState("pause", State::PAUSED, "Remote command via Hub");
  } else if (action == "reset") {
    cmdState("reset", State::READY, "Fault cleared by user/system");
  } else if (action == "stop") {
    cmdStop(w);
  } else if (action == "halt") {
    cmdHalt(w);
  } else if (action == "ref") {
    cmdRef(w);
  } else if (action == "move") {
    cmdMove(w);
  } else if (action == "transform") {
    cmdTransform(w);
  } else if (action == "grab") {
    cmdGrab(w);
  } else if (action == "scan") {
    cmdScan(w);
  } else if (action == "load") {
    cmdLoad(w);
  } else if (action == "step") {
    cmdStep(w);
  } else if (action == "place") {
    cmdPlace(w);
  } else if (action == "truck") {
    cmdTruck(w);
  } else if (action == "plan") {
    handlePlanCommand(w);
  } else {
    common::Logf("[Hub] Unknown action: %s", common::VisibleText(w[1]).c_str());
  }
}

bool HubCommands::mbConnected() const {
  return wiring_.mb && wiring_.mb->IsConnected();
}

void HubCommands::cmdStatus() {
  // With sm unset the reply is built from a default StateInfo, so the sender still gets a status
  // line.
  StateInfo info;
  if (wiring_.sm) info = wiring_.sm->GetStateInfo();
  SendChat(Sprintf("crane status state=%s uptime=%s fault=%s", String(info.state),
                   hubwords::RoundedSeconds(info.since_change).c_str(),
                   common::Quote(info.fault_reason).c_str()));
}

// The reason goes to the state machine with the transition, while action only names the command in
// the reply.
void HubCommands::cmdState(const std::string& action, State next, const char* reason) {
  if (wiring_.sm) wiring_.sm->TransitionTo(next, reason);
  SendChat("crane ack " + action + " OK");
}

// Shared first step of stop and halt. Each workflow is touched only while it runs, so stopping an
// idle crane raises no scan or load fault. Scan and load end with their own fault codes; a grab is
// cancelled with the reason alone.
void HubCommands::stopWorkflows(const std::string& reason) {
  if (wiring_.scanWf != nullptr && wiring_.scanWf->IsRunning()) {
    wiring_.scanWf->StopWithFault(kFaultScanStopped, reason);
  }
  if (wiring_.loadWf != nullptr && wiring_.loadWf->IsRunning()) {
    wiring_.loadWf->AbortWithFault(kFaultLoadStopped, reason);
  }
  if (wiring_.grabMgr != nullptr && wiring_.grabMgr->IsRunning()) wiring_.grabMgr->Cancel(reason);
}

// Workflows end before any axis is stopped, so none of them is left to command the next motion.
// With mb set and a third word of x, y, z or all, only StopAxis follows and this method leaves the
// state alone: "crane stop X" answers "crane ack stop OK axis=x". In the other cases, including an
// unrecognised axis word, it falls through to the READY transition.
void HubCommands::cmdStop(const std::vector<std::string>& w) {
  stopWorkflows("Remote command via Hub: stop");
  if (w.size() >= 3 && wiring_.mb) {
    const std::string axis = common::ToLowerAscii(w[2]);
    if (axis == "x" || axis == "y" || axis == "z" || axis == "all") {
      auto st = wiring_.mb->StopAxis(axis);
      if (!st) {
        SendChat("crane ack stop ERROR " + st.error().Message());
      } else {
        SendChat("crane ack stop OK axis=" + axis);
      }
      return;
    }
  }
  if (wiring_.sm) wiring_.sm->TransitionTo(State::READY, "Remote command via Hub");
  SendChat("crane ack stop OK");
}

// Workflows are stopped even if mb is unset and the reply is an error. Unlike stop, halt makes no
// state transition of its own.
void HubCommands::cmdHalt(const std::vector<std::string>& w) {
  stopWorkflows("Remote command via Hub: halt");
  if (!wiring_.mb) {
    SendChat("crane ack halt ERROR modbus not initialized");
    return;
  }
  // The target is passed on as typed, neither lowered nor checked here, so StopAxis decides what
  // it accepts; a missing word means "all".
  const std::string target = w.size() >= 3 ? w[2] : "all";
  auto st = wiring_.mb->StopAxis(target);
  if (!st) {
    SendChat("crane ack halt ERROR " + st.error().Message());
    return;
  }
  SendChat("crane ack halt OK target=" + target);
}

// Returns text with a leading space, or nothing when no offset is known, so callers can append it
// to a reply unconditionally.
std::string HubCommands::markerOffsetSuffix() {
  if (wiring_.scanWf == nullptr) return "";
  MarkerOffset off = wiring_.scanWf->GetMarkerOffset();
  if (!off.known) return "";
  return Sprintf(" offset=(dX=%.1f,dY=%.1f,dZ=%.1f)", off.dx, off.dy, off.dz);
}

namespace {

std::string RefFields(const ReferencePoint& p) {
  return Sprintf("x=%.1f y=%.1f z=%.1f x_raw=%d y_raw=%d z_raw=%d", p.X, p.Y, p.Z, p.XRaw, p.YRaw,
                 p.ZRaw);
}

}  // namespace

void HubCommands::cmdRef(const std::vector<std::string>& w) {
  if (!wiring_.mb) {
    SendChat("crane ack ref ERROR modbus not initialized");
    return;
  }
  // A missing word means status, and so does a word that is neither set nor clear, because the
  // status code is the fall-through at the end.
  const std::string sub = w.size() >= 3 ? common::ToLowerAscii(w[2]) : "status";
  if (sub == "set") {
    // The placeholder error is overwritten on both branches below; it is there only so that one
    // variable can take either result.
    common::Result<ReferencePoint> saved = common::Error("unset");
    if (w.size() >= 4) {
      auto z = ParseDistance(w[3]);
      if (!z) {
        SendChat("crane ack ref ERROR invalid z: " + z.error().Message());
        return;
      }
      // A typed z replaces the one that would come from the current position; it is parsed first,
      // so a bad word saves nothing.
      saved = wiring_.mb->SaveCurrentAsRefPointWithZ(*z);
    } else {
      saved = wiring_.mb->SaveCurrentAsRefPoint();
    }
    if (!saved) {
      SendChat("crane ack ref ERROR " + saved.error().Message());
      return;
    }
    SendChat("crane ack ref OK set " + RefFields(*saved) + markerOffsetSuffix());
    // Must follow the OK reply: the point is already in force, and a failure to store it is
    // reported as a second text.
    ackRefNotSaved();
    return;
  }
  if (sub == "clear") {
    wiring_.mb->ClearRefPoint();
    SendChat("crane ack ref OK cleared");
    ackRefNotSaved();
    return;
  }
  (void)wiring_.mb->SyncRefPointFromPLC();
  // The outcome of the sync is not examined, so status reports whatever point the client now
  // returns. Both the has flag and Valid must hold before its coordinates are shown.
  auto [ref, has] = wiring_.mb->GetRefPoint();
  if (has && ref.Valid) {
    SendChat("crane ack ref status valid=1 " + RefFields(ref) + markerOffsetSuffix());
  } else {
    SendChat("crane ack ref status valid=0");
  }
}

// The client's callback has saved reference.json already; saving once more
// tells whether it took, and a failure follows the reply.
void HubCommands::ackRefNotSaved() {
  if (wiring_.scanWf == nullptr) return;
  if (auto st = wiring_.scanWf->SavePersisted(); !st.ok()) {
    SendChat("crane ack ref ERROR not saved: " + st.error().Message());
  }
}

// Takes three forms, told apart by the third word: "ref" goes to the stored reference point, an
// axis name moves that axis, and anything else is read as the first of three coordinates. Typed
// distances are relative to the origin and are turned into absolute destinations here; the
// reference point is used as it is.
void HubCommands::cmdMove(const std::vector<std::string>& w) {
  if (!wiring_.mb) {
    SendChat("crane ack move ERROR modbus not initialized");
    return;
  }
  if (w.size() < 3) {
    SendChat(
        "crane ack move ERROR usage: crane move <x|y|z> <dest> [freq] or crane move <x> <y> <z> "
        "[freq]");
    return;
  }
  const std::string third = common::ToLowerAscii(w[2]);
  // Frequency word at index i: absent is 0, unreadable is an error.
  auto freqAt = [&](size_t i) -> std::optional<double> {
    if (w.size() <= i) return 0.0;
    auto f = hubwords::ParseDecimal(w[i]);
    // The error is answered here, so callers just return on an empty optional; a second reply from
    // them would break the one-answer rule.
    if (!f) SendChat("crane ack move ERROR invalid freq: " + common::Quote(w[i]));
    return f;
  };
  if (third == "ref") {
    (void)wiring_.mb->SyncRefPointFromPLC();
    auto [ref, has] = wiring_.mb->GetRefPoint();
    if (!has || !ref.Valid) {
      SendChat("crane ack move ERROR no reference point configured");
      return;
    }
    auto freq = freqAt(3);
    if (!freq) return;
    // The reference coordinates are passed without adding the origin, and z is sent to 0 rather
    // than to the point's own z.
    auto st = wiring_.mb->MoveAxes(ref.X, ref.Y, 0, *freq);
    if (!st) {
      SendChat("crane ack move ERROR " + st.error().Message());
      return;
    }
    // The move gets the parsed value, 0 when absent; only the reply swaps in the default, so that
    // the sender sees a real frequency instead of 0.
    const double shown = *freq > 0 ? *freq : wiring_.mb->GetDefaultFreq();
    SendChat(Sprintf("crane ack move OK ref x=%.1fmm y=%.1fmm z=0.0mm freq=%.0fHz", ref.X, ref.Y,
                     shown));
    return;
  }
  if (third == "x" || third == "y" || third == "z") {
    if (w.size() < 4) {
      SendChat(Sprintf("crane ack move ERROR usage: crane move %s <dest> [freq]", third.c_str()));
      return;
    }
    auto dist = ParseDistance(w[3]);
    if (!dist) {
      SendChat("crane ack move ERROR invalid destination: " + dist.error().Message());
      return;
    }
    auto freq = freqAt(4);
    if (!freq) return;
    // Origins are raw counts of 0.1 mm. With an origin of 12000 and a distance of 500, dest is
    // 1200.0 + 500 = 1700.0 mm; the reply shows 1700.0 as dest and 500.0 as rel.
    const double dest = GetOriginRaw(third) * 0.1 + *dist;
    auto st = wiring_.mb->MoveAxis(third, dest, *freq);
    if (!st) {
      SendChat("crane ack move ERROR " + st.error().Message());
      return;
    }
    const double shown = *freq > 0 ? *freq : wiring_.mb->GetAxisDefaultFreq(third);
    SendChat(Sprintf("crane ack move OK axis=%s dest=%.1fmm (rel=%.1fmm) freq=%.0fHz",
                     third.c_str(), dest, *dist, shown));
    return;
  }
  // Five words are the minimum here: crane, move and three coordinates. A lone unknown word such
  // as "crane move w" therefore ends in this usage text.
  if (w.size() < 5) {
    SendChat("crane ack move ERROR usage: crane move <x> <y> <z> [freq]");
    return;
  }
  auto dx = ParseDistance(w[2]);
  auto dy = ParseDistance(w[3]);
  auto dz = ParseDistance(w[4]);
  if (!dx || !dy || !dz) {
    SendChat("crane ack move ERROR invalid coordinates");
    return;
  }
  double freq = 0;
  if (w.size() >= 6) freq = hubwords::ParseDecimal(w[5]).value_or(0);
  // Same conversion as for a single axis, with each axis using its own origin; all three words
  // have parsed by now, so no axis moves on a partly readable command.
  const double x = GetOriginRaw("x") * 0.1 + *dx;
  const double y = GetOriginRaw("y") * 0.1 + *dy;
  const double z = GetOriginRaw("z") * 0.1 + *dz;
  auto st = wiring_.mb->MoveAxes(x, y, z, freq);
  if (!st) {
    SendChat("crane ack move ERROR " + st.error().Message());
    return;
  }
  const double shown = freq > 0 ? freq : wiring_.mb->GetDefaultFreq();
  SendChat(
      Sprintf("crane ack move OK x=%.1fmm y=%.1fmm z=%.1fmm (rel=%.1f,%.1f,%.1fmm) freq=%.0fHz", x,
              y, z, *dx, *dy, *dz, shown));
}

void HubCommands::cmdTransform(const std::vector<std::string>& w) {
  if (!wiring_.mb) {
    SendChat("crane ack transform ERROR modbus not initialized");
    return;
  }
  // The transform actions check the connection themselves, so the sender can tell a missing client
  // from a lost link.
  if (!wiring_.mb->IsConnected()) {
    SendChat("crane ack transform ERROR modbus not connected");
    return;
  }
  if (w.size() >= 3 && common::ToLowerAscii(w[2]) == "status") {
    auto v = wiring_.mb->ReadTransformStatus();
    if (!v) {
      SendChat("crane ack transform ERROR " + v.error().Message());
      return;
    }
    SendChat(Sprintf("crane ack transform status val=%d reg=%d", *v,
                     static_cast<int>(wiring_.mb->GetTransformTriggerReg())));
    return;
  }
  // Any third word other than status, or none, fires the trigger.
  auto st = wiring_.mb->WriteTransformTrigger(1);
  if (!st) {
    SendChat("crane ack transform ERROR " + st.error().Message());
    return;
  }
  // Set only after the trigger was written, so a failed write leaves the reported hook shape as it
  // was.
  SetHookShape("square");
  SendChat(Sprintf("crane ack transform OK triggered reg=%d",
                   static_cast<int>(wiring_.mb->GetTransformTriggerReg())));
}

void HubCommands::cmdGrab(const std::vector<std::string>& w) {
  if (wiring_.grabMgr == nullptr) {
    SendChat("crane ack grab ERROR grab manager not initialized");
    return;
  }
  if (w.size() < 3) {
    SendChat("crane ack grab ERROR usage: crane grab <0..4> [status|stop]");
    return;
  }
  // stop and status are tried before the word is read as a bag count; stopping an idle grab is
  // answered OK, not as an error.
  const std::string sub = common::ToLowerAscii(w[2]);
  if (sub == "stop") {
    if (wiring_.grabMgr->IsRunning()) {
      wiring_.grabMgr->Cancel("Remote command via Hub: grab stop");
      SendChat("crane ack grab OK stopped");
    } else {
      SendChat("crane ack grab OK idle");
    }
    return;
  }
  if (sub == "status") {
    GrabStatus g = wiring_.grabMgr->GetStatus();
    SendChat(Sprintf("crane ack grab status running=%s count=%d duration=%s",
                     common::FormatBool(g.running), g.bagCount,
                     hubwords::RoundedSeconds(g.elapsed).c_str()));
    return;
  }
  auto count = hubwords::ParseInteger(w[2]);
  // The range check precedes the narrowing casts to int below, so a huge count is refused here
  // instead of being cut down to a plausible one. 0 and 4 are both accepted.
  if (!count || *count < 0 || *count > 4) {
    SendChat("crane ack grab ERROR invalid bag count: " + common::Quote(w[2]) +
             " (allowed: 0, 1, 2, 3, 4)");
    return;
  }
  // Success means the grab was started, not finished; the sender follows it with "crane grab
  // status".
  auto st = wiring_.grabMgr->startInternal(CancelToken{}, static_cast<int>(*count), false);
  if (!st) {
    SendChat("crane ack grab ERROR " + st.error().Message());
    return;
  }
  SendChat(Sprintf("crane ack grab OK started count=%d", static_cast<int>(*count)));
}

}  // namespace crane
