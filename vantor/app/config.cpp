/*
 * Builds the settings in two layers: JSON files over the built-in defaults, then command-line
 * switches over the result. LoadConfig lists the candidate paths, and LoadConfigFrom passes each
 * readable one to DecodeConfig, which writes into one shared Config until a file decodes without
 * error. ParseCommandLine has to run on that finished Config, because its values seed the switches
 * and so survive when a switch is not given. UsageText seeds and declares the same switches, which
 * keeps the listing in step with the parser.
 */
#include "vantor/app/config.h"

#include <cctype>
#include <limits>
#include <optional>

#include "libcommon/flags.h"
#include "libcommon/json_file.h"
#include "libcommon/logger.h"
#include "libcommon/paths.h"
#include "libcommon/text.h"

namespace vantor {

using common::Error;
using common::Status;

std::string DefaultSaveDir() {
  // Without a home directory the result is relative: crane.data/scan under the working directory.
  const std::string home = common::HomeDir();
  const std::string data = home.empty() ? "crane.data" : common::JoinPath(home, "crane.data");
  return common::JoinPath(data, "scan");
}

namespace {

}  // namespace

// Walks the keys in document order and writes each good value straight into cfg. Nothing is rolled
// back, so a caller that gets a type error holds a partly updated Config. Keys that differ only in
// letter case name the same setting and the later one wins; unknown keys match no branch and are
// ignored.
Status DecodeConfig(const std::string& text, Config* cfg) {
  common::Result<nlohmann::ordered_json> parsed = common::ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  const auto& j = *parsed;
  if (j.is_null()) return Status();  // a null document sets nothing
  if (!j.is_object())
    return Error("cannot unmarshal " + std::string(j.type_name()) + " into Config");
  std::optional<Error> first;
  auto bad = [&](const std::string& key, const nlohmann::ordered_json& v, const char* want) {
    if (!first) {
      first = Error("cannot unmarshal " + std::string(v.type_name()) + " into Config." + key +
                    " of type " + want);
    }
  };
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string k = common::ToLowerAscii(it.key());
    const auto& v = it.value();
    if (v.is_null()) continue;
    if (k == "hub_addr_port" || k == "http_listen" || k == "save_dir") {
      if (!v.is_string()) {
        bad(k, v, "string");
        continue;
      }
      std::string s = v.get<std::string>();
      if (k == "hub_addr_port") cfg->HubAddrPort = s;
      if (k == "http_listen") cfg->HTTPListen = s;
      if (k == "save_dir") cfg->SaveDir = s;
    } else if (k == "hub_line_no") {
      // The parser stores non-negative integers as unsigned; the next branch covers integers held
      // as signed. 4294967295 is the largest id accepted, while 4294967296, -1 and 1.5 all end in
      // the error branch.
      if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
        cfg->HubLineNo = static_cast<uint32_t>(v.get<uint64_t>());
      } else if (v.is_number_integer() && v.get<int64_t>() >= 0 &&
                 v.get<int64_t>() <= std::numeric_limits<uint32_t>::max()) {
        cfg->HubLineNo = static_cast<uint32_t>(v.get<int64_t>());
      } else {
        bad(k, v, "uint32");
      }
    } else if (k == "broadcast_result" || k == "hide") {
      if (!v.is_boolean()) {
        bad(k, v, "bool");
        continue;
      }
      (k == "hide" ? cfg->Hide : cfg->BroadcastResult) = v.get<bool>();
    }
  }
  if (first) return *first;
  return Status();
}

Config LoadConfigFrom(const std::vector<std::string>& candidates) {
  Config cfg;
  for (const std::string& path : candidates) {
    common::Result<std::string> text = common::ReadFile(path);
    if (!text.ok()) continue;
    Status st = DecodeConfig(*text, &cfg);
    // Only a decode without error ends the search. After a failed one, the values already set stay
    // in cfg and the next file is laid over them.
    if (st.ok()) {
      common::Logf("[Config] Loaded %s", path.c_str());
      break;
    }
    common::Logf("[Config] invalid %s: %s", path.c_str(), st.error().Message().c_str());
  }
  // Done after the loop, so a missing key, an empty string and no file at all end the same way.
  if (cfg.SaveDir.empty()) cfg.SaveDir = DefaultSaveDir();
  return cfg;
}

Config LoadConfig() {
  std::vector<std::string> candidates = {"vantor.json"};
  const std::string exeDir = common::ExecutableDir();
  if (!exeDir.empty()) candidates.push_back(common::JoinPath(exeDir, "vantor.json"));
  return LoadConfigFrom(candidates);
}

namespace {

struct Switches {
  bool hide = false, daemon = false, b = false, debug = false, console = false, analyze = false;
  std::string http, hub, save;
  int64_t line = 0;
};

void declare(common::FlagSet& fs, Switches& s) {
  fs.Bool("hide", &s.hide, "run in background without console window");
  fs.Bool("daemon", &s.daemon, "same as -hide");
  fs.Bool("b", &s.b, "same as -hide");
  fs.Bool("debug", &s.debug, "debug mode: show console window");
  fs.Bool("console", &s.console, "same as -debug (legacy vantor flag)");
  fs.String("http", &s.http, "web viewer listen address");
  fs.String("hub", &s.hub, "corvex address");
  fs.Int("line", &s.line, "corvex line (relay) id");
  fs.String("save", &s.save, "auto-save directory for scans");
  fs.Bool("analyze", &s.analyze, "offline: analyze the given files, print the reports and exit");
}

// The booleans stay false, so a true one after parsing means a switch asked for it; cfg.Hide is
// merged in ParseCommandLine.
Switches defaultsFrom(const Config& cfg) {
  Switches s;
  s.http = cfg.HTTPListen;
  s.hub = cfg.HubAddrPort;
  s.save = cfg.SaveDir;
  s.line = cfg.HubLineNo;
  return s;
}

}  // namespace

std::string UsageText(const Config& cfg) {
  Switches s = defaultsFrom(cfg);
  common::FlagSet fs("vantor");
  declare(fs, s);
  // -line holds an unsigned id; the flag set only knows signed numbers.
  std::string listing = fs.Defaults();
  const std::string signedKind = "  -line int\n";
  if (const size_t at = listing.find(signedKind); at != std::string::npos) {
    listing.replace(at, signedKind.size(), "  -line uint\n");
  }
  return std::string(kUsageLine) + "\n" + listing;
}

common::Result<CommandLine> ParseCommandLine(const Config& cfg,
                                             const std::vector<std::string>& args) {
  Switches s = defaultsFrom(cfg);
  common::FlagSet fs("vantor");
  declare(fs, s);
  CommandLine out;
  Status st = fs.Parse(args);
  if (!st.ok()) {
    // The flag set reports a help request as an error. It becomes a successful result here, with
    // out.cfg left at the built-in defaults.
    if (common::FlagSet::IsHelp(st.error())) {
      out.help = true;
      return out;
    }
    return st.error();
  }
  if (s.line < 0) {
    // An unsigned switch: a negative value is a bad value, not a large id.
    return Error("invalid value \"" + std::to_string(s.line) + "\" for flag -line: parse error");
  }
  out.cfg = cfg;
  out.cfg.HTTPListen = s.http;
  out.cfg.HubAddrPort = s.hub;
  out.cfg.SaveDir = s.save;
  // Keeps the low 32 bits: 4294967297 becomes 1.
  out.cfg.HubLineNo = static_cast<uint32_t>(static_cast<uint64_t>(s.line) & 0xFFFFFFFFull);
  // Later lines win: the setting, then the hide switches, then -debug and -console. With both
  // -hide and -debug the console stays visible.
  out.hide = cfg.Hide;
  if (s.hide || s.daemon || s.b) out.hide = true;
  if (s.debug || s.console) out.hide = false;
  out.analyze = s.analyze;
  out.files = fs.Args();
  return out;
}

}  // namespace vantor
