/*
 * Registers flags as closures that write straight into the caller's variables, then parses
 * arguments by finding each flag and handing its text to the closure. The variables must outlive
 * the set's parsing, and the defaults shown in the help text are those they held at registration.
 * Values are applied as they are met, so an error midway leaves the earlier flags set.
 */
#include "libcommon/flags.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "libcommon/gofmt.h"

namespace common {
namespace {

// IsHelp() recognises a help request by comparing this text with the error's own level, so a
// wrapped help error no longer matches.
const char kHelpText[] = "flag: help requested";

bool parseGoBool(const std::string& s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

// strconv.ParseInt(s, 0, 64): optional sign, 0x/0o/0b prefixes, a leading 0
// meaning octal, underscores only with a prefix.
bool parseGoInt(std::string s, int64_t* out, bool* range) {
  *range = false;
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s = s.substr(1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" is too short for this branch and is read as decimal zero. OR with 0x20 lowers the
  // letter, so "0X1F" works like "0x1f".
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    if (p == 'o') base = 8, prefixed = true;
    if (p == 'b') base = 2, prefixed = true;
    if (prefixed) {
      s = s.substr(2);
    } else {
      base = 8;
      s = s.substr(1);
    }
  }
  if (prefixed) s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  // A sign alone or a bare prefix such as "0x" has no digits and fails.
  if (s.empty()) return !prefixed && base == 8 ? (*out = 0, true) : false;
  unsigned long long v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
    // Tests before multiplying, since unsigned overflow would wrap silently: v * base + d fits
    // exactly when v is at most (max - d) / base.
    if (v > (~0ULL - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) {
      *range = true;
      return false;
    }
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  if (!neg && v > 9223372036854775807ULL) return (*range = true, false);
  // The negative side reaches one further. Negating 9223372036854775808 in unsigned arithmetic
  // yields the bits of the smallest int64_t without signed overflow.
  if (neg && v > 9223372036854775808ULL) return (*range = true, false);
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  flags_.push_back({name, usage, "", *target ? "true" : "false", true,
                    [target](const std::string& v) { return parseGoBool(v, target); }});
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& usage) {
  flags_.push_back({name, usage, "string", *target, false, [target](const std::string& v) {
                      *target = v;
                      return true;
                    }});
}

void FlagSet::Int(const std::string& name, int64_t* target, const std::string& usage) {
  flags_.push_back(
      {name, usage, "int", std::to_string(*target), false, [target](const std::string& v) {
         bool range;
         // Malformed and out-of-range numbers both return false, so Parse() reports either as a
         // parse error and the target keeps its value.
         return parseGoInt(v, target, &range);
       }});
}

void FlagSet::Double(const std::string& name, double* target, const std::string& usage) {
  char def[64];
  snprintf(def, sizeof def, "%g", *target);
  flags_.push_back({name, usage, "float", def, false, [target](const std::string& v) {
                      // strtod would stop at once on an empty text with *end already '\0', which
                      // would pass for a valid 0.
                      if (v.empty()) return false;
                      char* end = nullptr;
                      // strtod sets errno on a range error but does not clear it on success, so an
                      // old ERANGE would reject a good number.
                      errno = 0;
                      double d = std::strtod(v.c_str(), &end);
                      if (end == nullptr || *end != '\0' || errno == ERANGE) return false;
                      *target = d;
                      return true;
                    }});
}

// The first registration of a name wins. The pointer goes into flags_, so it holds only until
// another flag is registered.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::IsHelp(const Error& e) {
  return e.Text() == kHelpText;
}

bool FlagSet::WasSet(const std::string& name) const {
  return std::find(seen_.begin(), seen_.end(), name) != seen_.end();
}

Status FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  return Parse(args);
}

// Clears the results of an earlier call but not the targets. For an int flag n, {"-n", "3", "x",
// "-v"} sets n to 3 and leaves "x" and "-v" in Args().
Status FlagSet::Parse(const std::vector<std::string>& in) {
  args_.clear();
  seen_.clear();
  size_t i = 0;
  for (; i < in.size(); i++) {
    const std::string& s = in[i];
    // A single "-" is an ordinary argument and ends the flags.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        // Steps past the "--" so that it does not land in Args().
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error("bad flag syntax: " + s, ErrorKind::kInvalid);
    }
    std::string value;
    bool has_value = false;
    auto eq = name.find('=');
    // Splits at the first '=', so "-name=a=b" gives the value "a=b".
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // Checked after the lookup, so a program can define its own "h" or "help" flag.
      if (name == "help" || name == "h") return Error(kHelpText, ErrorKind::kInvalid);
      return Error("flag provided but not defined: -" + name, ErrorKind::kInvalid);
    }
    if (f->is_bool) {
      // A bool never takes the next argument: "-v false" sets v to true and leaves "false" to end
      // the flags.
      if (!has_value) value = "true";
      if (!f->set(value)) {
        return Error("invalid boolean value " + Quote(value) + " for -" + name + ": parse error",
                     ErrorKind::kInvalid);
      }
    } else {
      if (!has_value) {
        if (i + 1 >= in.size())
          return Error("flag needs an argument: -" + name, ErrorKind::kInvalid);
        // The next argument is taken even when it starts with '-', which lets "-n -5" pass a
        // negative number.
        value = in[++i];
      }
      if (!f->set(value)) {
        return Error("invalid value " + Quote(value) + " for flag -" + name + ": parse error",
                     ErrorKind::kInvalid);
      }
    }
    // Recorded only after the value was accepted. A repeated flag is listed each time, and its
    // last value stands.
    seen_.push_back(name);
  }
  for (; i < in.size(); i++) args_.push_back(in[i]);
  return OkStatus();
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    std::string usage = f->usage;
    std::string type = f->type;
    // A `word` in back quotes names the value in the usage line.
    auto q1 = usage.find('`');
    if (q1 != std::string::npos) {
      auto q2 = usage.find('`', q1 + 1);
      if (q2 != std::string::npos) {
        type = usage.substr(q1 + 1, q2 - q1 - 1);
        // The quotes go and the word stays: "read `file` first" gives type "file" and usage "read
        // file first".
        usage = usage.substr(0, q1) + type + usage.substr(q2 + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    // Four characters is a one-letter flag without a type, such as "  -v", whose usage fits on the
    // same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string u;
    for (char c : usage) u += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    line += u;
    bool zero = f->def.empty() || f->def == "false" || f->def == "0";
    if (!zero) {
      // Tests the registered type, since the local one may have been replaced by the quoted word.
      line +=
          f->type == "string" ? " (default " + Quote(f->def) + ")" : " (default " + f->def + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace common
