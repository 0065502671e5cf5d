// commands.cpp: the text command interpreter of the scene program: the
// scanner commands the crane sends to the lidar program, the viewer (vnx)
// and program (vantor) commands, bare words, the crane's load and hook
// feedback and camera commands. Each returns a reply text; only the web
// route shows it.
#include "vantor/document/commands.h"

#include <mutex>
#include <thread>

#include "libcommon/gofmt.h"
#include "libcommon/json_file.h"
#include "libcommon/logger.h"
#include "libcommon/paths.h"
#include "libcommon/text.h"
#include "libfunc/libfunc.h"
#include "vantor/analysis/analysis.h"
#include "vantor/document/cargo.h"
#include "vantor/document/commands_text.h"
#include "vantor/document/doc.h"
#include "vantor/document/load_progress.h"

namespace vantor {

using common::Logf;
using common::Sprintf;
using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Calibrated offset and scan start options

std::vector<std::string> ReferenceOffsetCandidates() {
  // Builds the paths without checking that they exist; LoadSavedReferenceOffset tries them in this
  // order and takes the first one holding a valid offset. Files under the home folder therefore
  // win over the working directory, and the executable's folder comes last. An empty home or
  // executable path leaves its entries out.
  std::vector<std::string> out;
  const std::string home = func::GetHomeDir();
  if (!home.empty()) {
    out.push_back(common::JoinPath(common::JoinPath(home, "crane.date"), "reference.json"));
    out.push_back(common::JoinPath(common::JoinPath(home, "crane.data"), "reference.json"));
  }
  out.push_back("reference.json");
  const std::string exe = common::ExecutableDir();
  if (!exe.empty()) out.push_back(common::JoinPath(exe, "reference.json"));
  return out;
}

namespace {

// Crane-axis mm in scene axes, without signed zeros.
Point3D sceneOfCrane(Point3D crane) {
  // Adding 0.0f turns -0.0f into +0.0f and changes no other value, so a zero axis is printed as
  // "0.0" and not "-0.0".
  const Point3D s = CraneToVantor.Mul(crane);
  return {s.X + 0.0f, s.Y + 0.0f, s.Z + 0.0f};
}

// The offset of one reference file in crane axes; false when the file does
// not hold a valid one.
bool readReferenceOffset(const std::string& path, Point3D* crane) {
  common::Result<std::string> text = common::ReadFile(path);
  if (!text.ok()) return false;
  common::Result<json> j = common::ParseJson(*text);
  if (!j.ok() || !j->is_object()) return false;
  // Either flag may be absent or null, but any other type that is not a boolean rejects the whole
  // file. Their values are not used.
  for (const char* k : {"has_ref_point", "has_marker"}) {
    if (j->contains(k) && !(*j)[k].is_boolean() && !(*j)[k].is_null()) return false;
  }
  if (!j->contains("offset") || !(*j)["offset"].is_object()) return false;
  const json& o = (*j)["offset"];
  // The offset counts only when "valid" is present and is the boolean true; a 1 or a "true" string
  // is refused.
  if (!o.contains("valid") || !o["valid"].is_boolean() || !o["valid"].get<bool>()) return false;
  float v[3] = {0, 0, 0};
  const char* keys[3] = {"dx_mm", "dy_mm", "dz_mm"};
  for (int i = 0; i < 3; ++i) {
    // An absent or null axis stays 0, while one of another type rejects the file. {"valid": true,
    // "dx_mm": 12.5} reads as (12.5, 0, 0).
    if (!o.contains(keys[i]) || o[keys[i]].is_null()) continue;
    if (!o[keys[i]].is_number()) return false;
    v[i] = static_cast<float>(o[keys[i]].get<double>());
  }
  *crane = Point3D{v[0], v[1], v[2]};
  return true;
}

}  // namespace

RefOffset LoadSavedReferenceOffset() {
  // Files are read anew on each call, so a changed reference.json takes effect with the next
  // command. An unusable file is passed over, and when none is left the default RefOffset is
  // returned, whose found flag callers test.
  for (const std::string& path : ReferenceOffsetCandidates()) {
    Point3D crane;
    if (!readReferenceOffset(path, &crane)) continue;
    const Point3D scene = sceneOfCrane(crane);
    Logf(
        "[vantor] Loaded calibrated offset from %s: Crane(dX:%.1f, dY:%.1f, dZ:%.1f) -> "
        "Vantor(X:%.1f, Y:%.1f, Z:%.1f)",
        path.c_str(), crane.X, crane.Y, crane.Z, scene.X, scene.Y, scene.Z);
    return {true, scene};
  }
  return {};
}

// Reads the words left to right, and a later offset replaces an earlier one. Unknown words are
// ignored. The resulting value is in scene axes, whether it came from a file or from crane numbers
// in the text.
ScanStartOptions parseScanStartOptions(const std::vector<std::string>& words) {
  ScanStartOptions o;
  auto lookup = [&o] {
    // When no file qualifies, o stays as it was, so an offset given by an earlier word survives a
    // failed lookup.
    RefOffset r = LoadSavedReferenceOffset();
    if (r.found) {
      o.offset = true;
      o.value = r.value;
    }
  };
  auto fromCrane = [&o](float dx, float dy, float dz) {
    o.offset = true;
    o.value = sceneOfCrane(Point3D{dx, dy, dz});
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string w = common::ToLowerAscii(common::TrimAscii(words[i]));
    if (w == "marker") {
      // Only noted here; the offset is dropped after the loop, so "marker" wins wherever it stands
      // among the words.
      o.marker = true;
    } else if (w == "ref" || w == "auto" || w.rfind("offset=ref", 0) == 0 ||
               w.rfind("offset=auto", 0) == 0) {
      lookup();
    } else if (w.rfind("offset=", 0) == 0) {
      // 7 is the length of "offset=". The rest is cut from the word as typed, and key is a
      // lower-cased copy used just for the comparison.
      std::string rest(common::TrimAscii(words[i]).substr(7));
      const std::string key = common::ToLowerAscii(common::TrimAscii(rest));
      if (rest.empty() || key == "ref" || key == "auto") {
        lookup();
        continue;
      }
      // Commas become blanks so that splitWords can cut the numbers apart: "offset=10,20,-5" gives
      // 10, 20 and -5 in crane axes. Parts after the third are ignored. With fewer than three, or
      // one that is not a number, the word is skipped and any earlier offset stands.
      for (char& c : rest) {
        if (c == ',') c = ' ';
      }
      const std::vector<std::string> parts = splitWords(rest);
      float v[3];
      if (parts.size() < 3 || !parseFloatStrict(parts[0], &v[0]) ||
          !parseFloatStrict(parts[1], &v[1]) || !parseFloatStrict(parts[2], &v[2])) {
        continue;
      }
      fromCrane(v[0], v[1], v[2]);
    } else if (w == "offset") {
      float v[3];
      // The bound makes sure three more words exist: in {"offset", "10", "20", "30"} i is 0 and 0
      // + 3 < 4 holds. With one word fewer the saved offset is looked up instead.
      if (i + 3 < words.size() && parseFloatStrict(common::TrimAscii(words[i + 1]), &v[0]) &&
          parseFloatStrict(common::TrimAscii(words[i + 2]), &v[1]) &&
          parseFloatStrict(common::TrimAscii(words[i + 3]), &v[2])) {
        fromCrane(v[0], v[1], v[2]);
        // Skips the three numbers just used; the loop's own ++i then steps past the last one.
        i += 3;
      } else {
        // The words that follow are not consumed, so in "offset marker" the marker is still seen
        // on the next turn.
        lookup();
      }
    }
  }
  // A marker scan carries no offset, even if one was given or found in a file.
  if (o.marker) {
    o.offset = false;
    o.value = Point3D{};
  }
  return o;
}

// ---------------------------------------------------------------------------
// The interpreter

class DocCommands {
 public:
  explicit DocCommands(Doc& d) : d_(d) {}

  std::string exec(std::string_view text);

 private:
  std::string scanner(const std::vector<std::string>& w);
  std::string bareStart(const std::vector<std::string>& w);
  std::string viewer(const std::vector<std::string>& w, std::string_view whole);
  std::string program(const std::vector<std::string>& w);
  std::string bare(const std::vector<std::string>& w);
  std::string craneFeedback(const std::vector<std::string>& w);
  std::string offsetCmd(const std::vector<std::string>& w);
  std::string rotateCmd(const std::vector<std::string>& w);
  std::string cargoCmd(const std::vector<std::string>& w, size_t at);
  std::string planCmd(const std::vector<std::string>& w, size_t at);

  std::string drop() { return d_.DropTruckToGround().message; }
  std::string report() {
    std::string r = d_.FormatScanDiag();
    Logf("[vantor]\n%s", r.c_str());
    return r;
  }
  std::string cargoStatus();
  std::string cargoLoad(const std::string& payload);
  std::string cargoClear();
  std::string planStatus();
  std::string planLoad(const std::string& payload);
  std::string planClear();

  // Borrowed, so the Doc must outlive this object. ExecCommand makes a new DocCommands for each
  // text, and the only state kept between commands is the Doc's.
  Doc& d_;
};

namespace {

// Gives "" past the end, which lets callers test optional words without checking the size first.
std::string word(const std::vector<std::string>& w, size_t i) {
  return i < w.size() ? w[i] : "";
}
std::string lowerWord(const std::vector<std::string>& w, size_t i) {
  return common::ToLowerAscii(word(w, i));
}
// The words behind index i, with i itself left out: after({"vnx", "load", "x"}, 1) is {"x"}. The
// size check comes first because begin() + i + 1 must not pass end().
std::vector<std::string> after(const std::vector<std::string>& w, size_t i) {
  if (i + 1 >= w.size()) return {};
  return std::vector<std::string>(w.begin() + static_cast<std::ptrdiff_t>(i + 1), w.end());
}
bool isDropWord(const std::string& s) {
  return s == "drop" || s == "land" || s == "ground";
}
// The offset in crane axes; adding 0 turns the matrix's signed zeros into plain ones.
Point3D craneView(Point3D scene) {
  const Point3D c = VantorToCrane.Mul(scene);
  return {c.X + 0.0f, c.Y + 0.0f, c.Z + 0.0f};
}
std::string offsetText(Point3D p) {
  return Sprintf("%.1f, %.1f, %.1f", p.X, p.Y, p.Z);
}

}  // namespace

// Picks the handler by the first word, ignoring its letter case, and returns that handler's reply.
// Blank text gives an empty reply, and so do many unknown commands further down.
std::string DocCommands::exec(std::string_view text) {
  // Removes line ends and NUL bytes left at the end of a received line, in whatever mix they come.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == '\0')) {
    text.remove_suffix(1);
  }
  // Handled before the split into words so that the camera text is passed on with its inner blanks
  // and letter case intact. The prefix itself is case-sensitive. Requiring more than 3 characters
  // keeps substr(4) in range: at exactly 4 it yields an empty text instead of throwing.
  if (text.size() > 3 && text.substr(0, 3) == "qiv") {
    const std::string cam(common::TrimAscii(text.substr(4)));
    if (d_.OnCamera) {
      // An exception from the callback is logged and goes no further, so the caller still gets its
      // reply.
      try {
        d_.OnCamera(cam);
      } catch (const std::exception& e) {
        Logf("[vantor] camera callback failed: %s", e.what());
      }
    }
    return "view " + cam;
  }
  const std::vector<std::string> w = splitWords(text);
  if (w.empty()) return "";
  const std::string w0 = common::ToLowerAscii(w[0]);
  if (w0 == "pellor" || w0 == "scan" || w0 == "pellor1" || w0 == "all") return scanner(w);
  if (w0 == "start" || w0 == "clear") return bareStart(w);
  if (w0 == "vnx") return viewer(w, text);
  if (w0 == "vantor") return program(w);
  return bare(w);
}

std::string DocCommands::scanner(const std::vector<std::string>& w) {
  const std::string w1 = lowerWord(w, 1);
  const char* name = w[0].c_str();
  if (w1 == "start") {
    // Clearing comes first in each start form, and the offset is applied to the emptied scene
    // afterwards. The scene is therefore cleared even when the offset turns out to be missing or
    // refused.
    d_.Clear();
    const ScanStartOptions o = parseScanStartOptions(after(w, 1));
    if (o.marker) {
      Logf("[vantor] Received '%s start marker', point offset set to 0", name);
      return "cleared (marker mode)";
    }
    if (!o.offset) {
      Logf("[vantor] Received '%s start', clearing point cloud", name);
      return "cleared";
    }
    // A refused offset is not an error for the sender: the reply just leaves out the "offset
    // applied" part.
    if (!d_.applyOffset(o.value)) return "cleared";
    const Point3D c = craneView(o.value);
    Logf(
        "[vantor] Received '%s start' with offset Crane(dX:%.1f, dY:%.1f, dZ:%.1f) -> "
        "Vantor(X:%.1f, Y:%.1f, Z:%.1f)",
        name, c.X, c.Y, c.Z, o.value.X, o.value.Y, o.value.Z);
    return "cleared (offset applied: " + offsetText(c) + ")";
  }
  if (w1 == "stop") {
    const std::string w2 = lowerWord(w, 2);
    // Cancelling returns before the save, the report and the analysis, so nothing of the scan is
    // written or evaluated here.
    if (w2 == "cancel" || w2 == "abort") {
      d_.Clear();
      return "cancelled";
    }
    {
      // The lock covers just this flag and is released before the calls below. The flag is set
      // ahead of the save and the report so that both run with the scan already marked as stopped.
      std::lock_guard<std::mutex> lk(d_.mu_);
      d_.s_.Diag.Stopped = true;
    }
    const std::string path = d_.AutoSave();
    // Called for its log output; the returned text is not part of the reply.
    report();
    // "stop marker" runs the marker analysis, and any other or no third word the normal one. The
    // result does not show in the reply, which names the saved path.
    if (w2 == "marker") {
      d_.AnalyzeMarker();
    } else {
      d_.Analyze();
    }
    return "saved " + path;
  }
  if (w1 == "ref") {
    d_.Clear();
    const RefOffset r = LoadSavedReferenceOffset();
    // The scene has already been cleared at this point, and the reply says so along with the
    // missing offset.
    if (!r.found) {
      Logf("[vantor] Received '%s ref', but no calibrated offset found", name);
      return "cleared (no calibrated offset found)";
    }
    if (!d_.applyOffset(r.value)) return "cleared";
    const Point3D c = craneView(r.value);
    Logf(
        "[vantor] Received '%s ref', applying calibrated offset Crane(dX:%.1f, dY:%.1f, "
        "dZ:%.1f) -> Vantor(X:%.1f, Y:%.1f, Z:%.1f)",
        name, c.X, c.Y, c.Z, r.value.X, r.value.Y, r.value.Z);
    return "cleared (offset applied: " + offsetText(c) + ")";
  }
  return "";
}

// Takes the same options as the scanner's start, but they begin right after the first word, hence
// after(w, 0). "clear" accepts them too, so "clear offset=10,0,0" empties the scene and then
// applies an offset.
std::string DocCommands::bareStart(const std::vector<std::string>& w) {
  const char* name = w[0].c_str();
  Logf("[vantor] Received '%s', clearing point cloud and scene", name);
  d_.Clear();
  const ScanStartOptions o = parseScanStartOptions(after(w, 0));
  if (!o.offset || o.marker) return "cleared";
  if (!d_.applyOffset(o.value)) return "cleared";
  const Point3D c = craneView(o.value);
  Logf(
      "[vantor] Received '%s' with offset Crane(dX:%.1f, dY:%.1f, dZ:%.1f) -> Vantor(X:%.1f, "
      "Y:%.1f, Z:%.1f)",
      name, c.X, c.Y, c.Z, o.value.X, o.value.Y, o.value.Z);
  return "cleared (offset applied: " + offsetText(c) + ")";
}

// Handles the words after "vnx". The whole text is passed along only for the log line about an
// unknown command, where VisibleText prepares it for printing.
std::string DocCommands::viewer(const std::vector<std::string>& w, std::string_view whole) {
  const std::string w1 = lowerWord(w, 1);
  if (w1 == "analyze" || w1 == "test") return d_.Analyze() ? "analyze OK" : "analyze failed";
  if (w1 == "marker") return d_.AnalyzeMarker() ? "marker OK" : "marker failed";
  if (isDropWord(w1)) return drop();
  if (w1 == "truck") return isDropWord(lowerWord(w, 2)) ? drop() : "usage: vnx truck drop";
  if (w1 == "diag") return report();
  if (w1 == "save") return "saved " + d_.AutoSave();
  if (w1 == "clear" || w1 == "start") {
    d_.Clear();
    const ScanStartOptions o = parseScanStartOptions(after(w, 1));
    // The outcome of applyOffset is not reported; the reply is "cleared" with or without an
    // offset.
    if (o.offset && !o.marker) d_.applyOffset(o.value);
    return "cleared";
  }
  if (w1 == "load") return handleLoadCommand(d_, after(w, 1));
  if (w1 == "offset") return offsetCmd(w);
  if (w1 == "rotate") return rotateCmd(w);
  Logf("[vantor] unknown vnx command: %s", common::VisibleText(whole).c_str());
  return "unknown vnx command";
}

std::string DocCommands::offsetCmd(const std::vector<std::string>& w) {
  const std::string w2 = lowerWord(w, 2);
  if (w.size() < 3) {
    Point3D o;
    {
      std::lock_guard<std::mutex> lk(d_.mu_);
      o = d_.s_.PointOffset;
    }
    const Point3D c = craneView(o);
    return Sprintf("offset Vantor(X:%.1f, Y:%.1f, Z:%.1f) Crane(dX:%.1f, dY:%.1f, dZ:%.1f)", o.X,
                   o.Y, o.Z, c.X, c.Y, c.Z);
  }
  if (w2 == "ref" || w2 == "auto") {
    const RefOffset r = LoadSavedReferenceOffset();
    if (!r.found) return "offset failed: no calibrated offset found in reference.json";
    if (!d_.applyOffset(r.value)) return "offset refused: out of range";
    const Point3D c = craneView(r.value);
    return Sprintf("offset loaded: Crane(%.1f, %.1f, %.1f) -> Vantor(%.1f, %.1f, %.1f)", c.X, c.Y,
                   c.Z, r.value.X, r.value.Y, r.value.Z);
  }
  if (w2 == "clear" || w2 == "reset") {
    // The default Point3D stands for no offset.
    d_.applyOffset(Point3D{});
    return "offset cleared";
  }
  float v[3];
  // Needs five words: "vnx offset 100 0 -20" has its numbers at indexes 2 to 4. They are
  // crane-axis values and are turned into scene axes before being applied; the reply shows both.
  if (w.size() >= 5 && parseFloatStrict(w[2], &v[0]) && parseFloatStrict(w[3], &v[1]) &&
      parseFloatStrict(w[4], &v[2])) {
    const Point3D o = sceneOfCrane(Point3D{v[0], v[1], v[2]});
    if (!d_.applyOffset(o)) return "offset refused: out of range";
    return Sprintf("offset set: Crane(%.1f, %.1f, %.1f) -> Vantor(%.1f, %.1f, %.1f)", v[0], v[1],
                   v[2], o.X, o.Y, o.Z);
  }
  return "usage: vnx offset [<dx> <dy> <dz> | clear]";
}

std::string DocCommands::rotateCmd(const std::vector<std::string>& w) {
  const std::string axis = word(w, 2);
  double deg = 0;
  // The axis must be a single character, since axis[0] is read below. It is passed on in the case
  // it was typed, and RotateScene decides whether it knows it.
  if (axis.size() != 1 || !parseDoubleStrict(word(w, 3), &deg)) {
    return "usage: vnx rotate <x|y|z> <deg>";
  }
  bool ok = false;
  {
    // The rotation and the changed() mark happen under one lock, so no other holder of mu_ sees
    // rotated data that is not yet marked. notify() is called after release.
    std::lock_guard<std::mutex> lk(d_.mu_);
    ok = RotateScene(d_.s_, axis[0], deg);
    d_.changed(true, true);
  }
  d_.notify();
  return ok ? "rotated" : "unknown axis";
}

std::string DocCommands::program(const std::vector<std::string>& w) {
  const std::string w1 = lowerWord(w, 1);
  if (w1 == "analyze") {
    d_.Analyze();
    return "analyze";
  }
  if (w1 == "marker") {
    d_.AnalyzeMarker();
    return "marker";
  }
  if (isDropWord(w1)) return drop();
  if (w1 == "truck") return isDropWord(lowerWord(w, 2)) ? drop() : "usage: vantor truck drop";
  if (w1 == "diag") return report();
  if (w1 == "load") return handleLoadCommand(d_, after(w, 1));
  if (w1 == "hooks") return handleHooksCommand(d_, after(w, 1));
  if (w1 == "cargo") return cargoCmd(w, 2);
  if (w1 == "plan") return planCmd(w, 2);
  if (w1 == "exit" || w1 == "quit" || w1 == "off") {
    if (d_.OnExit) {
      // On a task of its own, so that the reply still goes out.
      std::thread([fn = d_.OnExit] {
        // An exception that left the thread function would call std::terminate, so it is caught
        // and logged here.
        try {
          fn();
        } catch (const std::exception& e) {
          Logf("[vantor] exit callback failed: %s", e.what());
        }
      }).detach();
    }
    return "exiting";
  }
  return "";
}

// Commands without a prefix. cargo and plan share their handlers with the "vantor" forms and
// differ only in where the subcommand stands: index 1 here, index 2 there.
std::string DocCommands::bare(const std::vector<std::string>& w) {
  const std::string w0 = common::ToLowerAscii(w[0]);
  if (w0 == "cargo") return cargoCmd(w, 1);
  if (w0 == "plan") return planCmd(w, 1);
  if (w0 == "load") return handleLoadCommand(d_, after(w, 0));
  if (w0 == "hooks") return handleHooksCommand(d_, after(w, 0));
  if (w0 == "diag") return report();
  if (isDropWord(w0)) return drop();
  if (w0 == "crane") return craneFeedback(w);
  return "";
}

std::string DocCommands::craneFeedback(const std::vector<std::string>& w) {
  const std::string w1 = lowerWord(w, 1);
  const std::string w2 = lowerWord(w, 2);
  // Strips the words in front so that the load handler gets the same arguments from each form:
  // "crane load X" and "crane ack load X" both pass {"X"}.
  if (w.size() >= 3 && w1 == "load") return handleLoadCommand(d_, after(w, 1));
  if (w.size() >= 4 && w1 == "ack" && w2 == "load") return handleLoadCommand(d_, after(w, 2));
  // A confirmed grab or transform is turned into the words of a hooks command, so it takes the
  // same path as a typed "hooks shape line" or "hooks shape square". An acknowledgement without
  // "ok" changes nothing and gets an empty reply.
  if (w.size() >= 4 && w1 == "ack" && w2 == "grab" && lowerWord(w, 3) == "ok") {
    return handleHooksCommand(d_, {"shape", "line"});
  }
  if (w.size() >= 4 && w1 == "ack" && w2 == "transform" && lowerWord(w, 3) == "ok") {
    return handleHooksCommand(d_, {"shape", "square"});
  }
  return "";
}

// at is the index of the subcommand, and the payload stands right behind it. A missing subcommand
// means status.
std::string DocCommands::cargoCmd(const std::vector<std::string>& w, size_t at) {
  const std::string sub = lowerWord(w, at);
  if (sub.empty() || sub == "status") return cargoStatus();
  if (sub == "json") {
    if (w.size() <= at + 1) return "usage: cargo json <base64>";
    // The payload is taken as typed, not through lowerWord, because Base64 is case-sensitive. It
    // has to be a single word; words after it are ignored.
    return cargoLoad(w[at + 1]);
  }
  if (sub == "clear" || sub == "reset") return cargoClear();
  return "";
}

std::string DocCommands::planCmd(const std::vector<std::string>& w, size_t at) {
  const std::string sub = lowerWord(w, at);
  if (sub.empty() || sub == "status") return planStatus();
  if (sub == "json") {
    if (w.size() <= at + 1) return "usage: plan json <base64>";
    return planLoad(w[at + 1]);
  }
  if (sub == "clear" || sub == "reset") return planClear();
  return "";
}

std::string DocCommands::cargoStatus() {
  // Held until the text is built, since c refers to the shared pointer inside the scene and
  // another command could replace it.
  std::lock_guard<std::mutex> lk(d_.mu_);
  const auto& c = d_.s_.Cargo;
  if (!c || !c->Valid) return "no cargo plan loaded";
  return Sprintf("cargo: %d cylinders (D:%.0f, H:%.0f, L1:%d, L2:%d)", c->Count, c->Diameter,
                 c->Height, c->Layer1Count, c->Layer2Count);
}

std::string DocCommands::cargoLoad(const std::string& payload) {
  // Parsing runs before the lock is taken, so a bad payload leaves the scene as it was and a large
  // one doesn't hold up other users of mu_.
  common::Result<CargoPlan> plan = ParseCargoChatPayload(payload);
  if (!plan.ok()) {
    const std::string msg = plan.error().Message();
    Logf("[vantor] Failed to parse cargo JSON payload: %s", msg.c_str());
    return "cargo json error: " + msg;
  }
  auto cargo = std::make_shared<CargoPlan>(std::move(*plan));
  {
    std::lock_guard<std::mutex> lk(d_.mu_);
    d_.s_.Cargo = cargo;
    // The loading plan inside the cargo plan becomes the current one, as a copy of its own. If
    // there is none or it is not valid, the previous plan is dropped, so steps of an old cargo
    // never stay beside a new one.
    d_.s_.Plan = cargo->LoadingPlan && cargo->LoadingPlan->Valid
                     ? std::make_shared<LoadingPlan>(*cargo->LoadingPlan)
                     : nullptr;
    // Comes after Cargo and Plan are both in place, within the same lock, so the load progress is
    // matched to the new plan and not the old one.
    SyncLoadFromPlan(d_.s_);
    d_.changed(false, true);
  }
  d_.notify();
  // Reads the local shared pointer, which keeps the record alive even if another command has
  // replaced the scene's Cargo since the lock was released.
  Logf("[vantor] Loaded cargo plan: %d cylinders (D:%.0f, H:%.0f, L1:%d, L2:%d)", cargo->Count,
       cargo->Diameter, cargo->Height, cargo->Layer1Count, cargo->Layer2Count);
  return Sprintf("cargo plan loaded (%d cylinders, %d layers)", cargo->Count, cargo->Layers);
}

std::string DocCommands::cargoClear() {
  {
    // Cargo, plan and progress are reset together, so no reader holding mu_ finds progress for a
    // plan that is gone.
    std::lock_guard<std::mutex> lk(d_.mu_);
    d_.s_.Cargo.reset();
    d_.s_.Plan.reset();
    d_.s_.Load = LoadProgress::Idle();
    d_.changed(false, true);
  }
  d_.notify();
  Logf("[vantor] Cargo plan cleared");
  return "cargo cleared";
}

std::string DocCommands::planStatus() {
  std::lock_guard<std::mutex> lk(d_.mu_);
  const auto& p = d_.s_.Plan;
  if (!p || !p->Valid) return "no loading plan loaded";
  return Sprintf("plan: %d steps, %d cylinders", p->TotalSteps, p->TotalCylinders);
}

// Replaces the plan alone; Cargo stays as it is, unlike cargoLoad, which sets both. A parse error
// returns before anything is changed.
std::string DocCommands::planLoad(const std::string& payload) {
  common::Result<LoadingPlan> plan = ParsePlanChatPayload(payload);
  if (!plan.ok()) {
    const std::string msg = plan.error().Message();
    Logf("[vantor] Failed to parse plan JSON payload: %s", msg.c_str());
    return "plan json error: " + msg;
  }
  auto p = std::make_shared<LoadingPlan>(std::move(*plan));
  {
    std::lock_guard<std::mutex> lk(d_.mu_);
    d_.s_.Plan = p;
    // Must follow the assignment of Plan, because the progress is synced from the scene's current
    // plan.
    SyncLoadFromPlan(d_.s_);
    d_.changed(false, true);
  }
  d_.notify();
  Logf("[vantor] Loaded loading plan: %d steps, %d cylinders", p->TotalSteps, p->TotalCylinders);
  return Sprintf("loading plan loaded (%d steps)", p->TotalSteps);
}

std::string DocCommands::planClear() {
  {
    std::lock_guard<std::mutex> lk(d_.mu_);
    // Progress goes back to idle along with the plan, while the cargo plan stays loaded. To remove
    // that too, use cargoClear.
    d_.s_.Plan.reset();
    d_.s_.Load = LoadProgress::Idle();
    d_.changed(false, true);
  }
  d_.notify();
  Logf("[vantor] Loading plan cleared");
  return "plan cleared";
}

std::string Doc::ExecCommand(std::string_view text) {
  return DocCommands(*this).exec(text);
}

}  // namespace vantor
