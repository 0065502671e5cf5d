#include "libcommon/testing/program_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace common::testing {

namespace {

constexpr char kPlcListening[] = "[PLC Modbus TCP] Listening on 0.0.0.0:";

ChildProcess::Options PlcArgs(const PlcProcess::Options& opts) {
  ChildProcess::Options o;
  o.args = {"--port", std::to_string(opts.port)};
  if (opts.fast) o.args.push_back("--fast");
  o.args.insert(o.args.end(), opts.extra.begin(), opts.extra.end());
  return o;
}

// True once something listens on 127.0.0.1:port (a loopback connect is
// refused or taken into the backlog at once).
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

PlcProcess::PlcProcess(Options opts) : child_(BinaryPath("plc"), PlcArgs(opts)) {
  auto line = child_.WaitForLine(kPlcListening, kWaitDefault);
  if (line) port_ = std::atoi(line->c_str() + line->find(kPlcListening) + sizeof kPlcListening - 1);
}

CorvexProcess::CorvexProcess(const TempDir& dir, std::vector<std::string> extra)
    : dir_(dir), port_(FreeTcpPort()) {
  ChildProcess::Options o;
  // The output goes to a file so any thread may read the log at any time.
  o.args = {"-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>&1", BinaryPath("corvex"), "-listen",
            std::to_string(port_)};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.env = {{"HOME", dir.path()}, {"TMPDIR", dir.path()}, {"OUT", dir.File("corvex.log")}};
  o.cwd = dir.path();
  proc_ = std::make_unique<ChildProcess>("/bin/sh", o);
  const std::string listening = "listen on port " + std::to_string(port_);
  // The relay logs its port just before it listens on it: ready is when a
  // connection is taken, or a peer started at once may be refused.
  ready_ = proc_->started() && WaitUntil([&] {
             return LogCount(listening) > 0 || proc_->Wait(std::chrono::milliseconds(0));
           }) && LogCount(listening) > 0 && WaitUntil([&] {
             return Accepts(port_) || proc_->Wait(std::chrono::milliseconds(0));
           }) && Accepts(port_);
}

std::string CorvexProcess::Log() const {
  return dir_.Read("corvex.log");
}

size_t CorvexProcess::LogCount(const std::string& needle) const {
  const std::string log = Log();
  size_t n = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

std::unique_ptr<ChildProcess> StartInFolder(const std::string& program, const TempDir& dir,
                                            std::vector<std::string> args,
                                            std::map<std::string, std::string> env) {
  ChildProcess::Options o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.env["HOME"] = dir.path();
  o.cwd = dir.path();
  o.merge_stderr = true;
  return std::make_unique<ChildProcess>(BinaryPath(program), o);
}

}  // namespace common::testing
