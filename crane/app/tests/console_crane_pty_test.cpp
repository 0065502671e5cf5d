// The crane program on a real pty: full screen and raw keys while it runs,
// the terminal back in its old mode after quit, Ctrl+C and SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include "libcommon/testing/test_support.h"

namespace {

using namespace std::chrono_literals;

// Runs the real binary in a child process whose terminal is the slave side, while a thread drains
// the master side into out_. The draining also keeps the child from blocking on a full terminal
// buffer. Only out_ needs mu_; pid_ and exited_ stay with the test's thread.
class CraneOnPty {
 public:
  explicit CraneOnPty(const common::testing::TempDir& dir) {
    struct winsize ws = {};
    // The prompt test depends on this height: crane draws its prompt on the last row, 30.
    ws.ws_row = 30;
    ws.ws_col = 100;
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    ::tcgetattr(slave_, &before_);
    const std::string bin = common::testing::BinaryPath("crane");
    const std::string home = "HOME=" + dir.path();
    // envp points into these strings, so env must not grow or change once envp is filled. All of
    // it is prepared before the fork, leaving the child little more than system calls.
    std::vector<std::string> env = {home, "PATH=/usr/bin:/bin", "TERM=xterm"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = bin;
    char* argv[] = {arg0.data(), nullptr};
    pid_ = ::fork();
    // The child needs setsid first, as only a session leader can take the slave as its controlling
    // terminal. It then runs in the directory holding crane.json. Exit status 126 means chdir
    // failed and 127 that exec failed; _exit skips the test program's own exit handlers.
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        // The 50 ms limit lets the thread notice stop_ even when crane prints nothing.
        struct pollfd p = {master_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~CraneOnPty() {
    // A test that failed early leaves crane running, so it is killed and reaped here. Once Wait
    // has reaped it, the pid may belong to another process and must not be signalled.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // The thread is told to stop and joined before the descriptors close, so it never polls a
    // closed or reused one.
    stop_ = true;
    reader_.join();
    ::close(master_);
    ::close(slave_);
  }

  // Searches everything printed since the start, so a text split over two reads is found, but one
  // printed earlier also matches at once.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lk(mu_);
        if (out_.find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void Type(const std::string& s) {
    ASSERT_EQ(::write(master_, s.data(), s.size()), (ssize_t)s.size());
  }
  // Returns the raw wait status, for WIFEXITED and its kin. It succeeds once: after the child is
  // reaped, a further call runs into its timeout and returns nothing.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // Terminal modes belong to the terminal, not the descriptor, so the parent's slave shows what
  // crane set. With ISIG off, Ctrl+C reaches crane as a byte and raises no signal.
  bool Raw() {
    struct termios t;
    ::tcgetattr(slave_, &t);
    return !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO) && !(t.c_lflag & ISIG);
  }
  bool Restored() {
    struct termios t;
    ::tcgetattr(slave_, &t);
    return t.c_lflag == before_.c_lflag && t.c_iflag == before_.c_iflag;
  }
  pid_t pid() const { return pid_; }

 private:
  // The parent keeps the slave open too, so the modes and the last output can still be read after
  // crane has exited.
  int master_ = -1, slave_ = -1;
  struct termios before_ {};
  pid_t pid_ = -1;
  bool exited_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string out_;
  std::thread reader_;
};

class CranePtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ports are picked free at run time, so crane runs here without a PLC, and auto_proc off
    // keeps it from starting child programs.
    dir.Write(
        "crane.json",
        "{\"modbus_addr\": \"127.0.0.1:" + std::to_string(common::testing::FreeTcpPort()) +
            "\", \"hub_addr_port\": \"127.0.0.1:" + std::to_string(common::testing::FreeTcpPort()) +
            "\", \"auto_proc\": false, \"modbus_timeout_ms\": 200}");
  }
  common::testing::TempDir dir;
};

TEST_F(CranePtyTest, FullScreenWhileRunningAndTtyRestoredAfterQuitOrCtrlC) {
  // Enter is a carriage return in raw mode, and "\x03" is the single byte Ctrl+C sends.
  for (const std::string ending : {"quit\r", "\x03"}) {
    CraneOnPty crane(dir);
    ASSERT_TRUE(crane.WaitFor("\033[?1049h"));
    ASSERT_TRUE(crane.WaitFor("\33[30;1H\33[2Kcrane> "));
    ASSERT_TRUE(crane.WaitFor("Type 'help' for command list."));
    EXPECT_TRUE(crane.Raw());
    crane.Type("help\r");
    EXPECT_TRUE(crane.WaitFor("--- Available Commands ---"));
    crane.Type(ending);
    auto status = crane.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // The exit may be seen before the reader thread has drained the last bytes, so the closing
    // sequence gets up to 2 s.
    EXPECT_TRUE(crane.WaitFor("\033[?1049l\033[r\033[?25h\033[0m", 2s));
    EXPECT_TRUE(crane.Restored());
  }
}

TEST_F(CranePtyTest, TtyRestoredAfterTerminateSignal) {
  CraneOnPty crane(dir);
  // Signalling only after start-up makes sure there is a changed terminal mode to restore.
  ASSERT_TRUE(crane.WaitFor("Type 'help' for command list."));
  EXPECT_TRUE(crane.Raw());
  ::kill(crane.pid(), SIGTERM);
  auto status = crane.Wait();
  ASSERT_TRUE(status.has_value());
  // A process killed by the signal's default action would fail WIFEXITED, so this shows that crane
  // handled it.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;  // a clean shutdown
  EXPECT_TRUE(crane.WaitFor("\033[?1049l", 2s));
  EXPECT_TRUE(crane.Restored());
}

}  // namespace
