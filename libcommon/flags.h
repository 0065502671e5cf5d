// flags.h: a command-line parser with Go's flag package rules.
// "-name" and "--name" are the same; values as "-name=v" or "-name v"
// (bools only as "-name" or "-name=true|false"); parsing stops at the first
// argument that is not a flag or after "--". "-h"/"-help" give kHelp errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libcommon/error.h"

namespace common {

class FlagSet {
 public:
  explicit FlagSet(std::string program);

  void Bool(const std::string& name, bool* target, const std::string& usage);
  void String(const std::string& name, std::string* target, const std::string& usage);
  void Int(const std::string& name, int64_t* target, const std::string& usage);
  void Double(const std::string& name, double* target, const std::string& usage);

  // Parses argv[1..]; the error text is Go's ("flag provided but not
  // defined: -x", "flag needs an argument: -x", "invalid value ..."). A help
  // request returns an error for which IsHelp() holds.
  Status Parse(int argc, const char* const* argv);
  Status Parse(const std::vector<std::string>& args);
  static bool IsHelp(const Error& e);

  const std::vector<std::string>& Args() const { return args_; }
  // Names of the flags seen on the command line, in order.
  const std::vector<std::string>& Seen() const { return seen_; }
  bool WasSet(const std::string& name) const;
  // Go's PrintDefaults text: "  -name type\n    \tusage\n" per flag, sorted.
  std::string Defaults() const;

 private:
  struct Flag {
    std::string name, usage, type, def;
    bool is_bool = false;
    std::function<bool(const std::string&)> set;
  };
  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_, seen_;
  Flag* find(const std::string& name);
};

}  // namespace common
