// program_fixtures.h: the system's programs run from the build's bin folder
// for a test, on free loopback ports, each stopped and reaped on every path
// (the destructor). Test code only.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libcommon/testing/test_support.h"
#include "libcommon/testing/wait_until.h"

namespace common::testing {

// `plc --port P [--fast] [extra...]` (P 0: the system picks). port() is the
// bound port from its "Listening on" line, 0 when that never came.
class PlcProcess {
 public:
  struct Options {
    int port = 0;
    bool fast = true;
    std::vector<std::string> extra;
  };
  PlcProcess() : PlcProcess(Options{}) {}
  explicit PlcProcess(Options opts);
  explicit PlcProcess(int port) : PlcProcess(Options{.port = port}) {}
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  ChildProcess& child() { return child_; }

 private:
  ChildProcess child_;
  int port_ = 0;
};

// `corvex -listen <free port> [extra...]` with `dir` as its working
// directory, HOME and TMPDIR, and its output (stdout and stderr) in
// dir/corvex.log. ready() once it logged that it listens.
class CorvexProcess {
 public:
  explicit CorvexProcess(const TempDir& dir, std::vector<std::string> extra = {});
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const;
  size_t LogCount(const std::string& needle) const;
  ChildProcess& child() { return *proc_; }

 private:
  const TempDir& dir_;
  int port_;
  std::unique_ptr<ChildProcess> proc_;
  bool ready_ = false;
};

// The lines crane and vantor print once they are up.
inline constexpr char kCraneReady[] = "[Main] Crane system ready. Type 'help' for command list.";
inline constexpr char kVantorReady[] = "  vantor 2.0.0 (headless + web viewer)";

// `program` (crane, vantor) from the bin folder with `dir` as its working
// directory and HOME, `env` added, standard error merged into the output.
// The caller waits for its ready line, so a test states what it expects.
std::unique_ptr<ChildProcess> StartInFolder(const std::string& program, const TempDir& dir,
                                            std::vector<std::string> args,
                                            std::map<std::string, std::string> env = {});

}  // namespace common::testing
