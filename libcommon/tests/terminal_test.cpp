/*
 * Exercises the terminal layer on a pseudo-terminal pair that the fixture opens for each test and
 * closes after it. One test compares the terminal's mode before, during and after raw mode; the
 * other polls a wake pipe for plain wake-ups and for window resizes.
 */
#include "libcommon/platform/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include "libcommon/platform/io.h"

namespace common::platform {
namespace {

using namespace std::chrono_literals;

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct winsize ws {};
    ws.ws_row = 30;
    ws.ws_col = 100;
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, so a descriptor may still be -1.
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  struct termios Mode() {
    struct termios t {};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t;
  }
  int master_ = -1, slave_ = -1;
};

TEST_F(TerminalTest, RawModeIsRestoredExactly) {
  EXPECT_TRUE(IsTerminal(slave_, slave_));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(IsTerminal(p[0], slave_));
  ::close(p[0]);
  ::close(p[1]);
  int rows = 0, cols = 0;
  ASSERT_TRUE(WindowSize(slave_, &rows, &cols));
  EXPECT_EQ(rows, 30);
  EXPECT_EQ(cols, 100);

  // The reference for both restore checks below: the explicit one and the destructor's.
  const struct termios before = Mode();
  {
    RawMode raw;
    ASSERT_TRUE(raw.Enter(slave_, slave_, "\033[?1049l"));
    const struct termios during = Mode();
    // Echo, line editing, signal keys and extended input must all be off, so that keys arrive one
    // by one as typed.
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(during.c_iflag & (ICRNL | IXON), 0u);
    RawMode second;
    EXPECT_FALSE(second.Enter(slave_, slave_, "")) << "one raw terminal per process";
    // second was refused while raw held the terminal; restoring here must still bring back the
    // mode from before raw entered.
    raw.Restore();
    raw.Restore();  // idempotent
  }
  const struct termios after = Mode();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);

  // The destructor restores a raw mode nobody restored.
  {
    RawMode raw;
    ASSERT_TRUE(raw.Enter(slave_, slave_, ""));
  }
  EXPECT_EQ(Mode().c_lflag, before.c_lflag);
}

TEST_F(TerminalTest, WakePipeWakesAndTellsAResize) {
  WakePipe wake;
  ASSERT_TRUE(wake.ok());
  PollFd p{.fd = wake.fd()};
  EXPECT_EQ(Poll({&p, 1}, 0ms).count, 0u);
  wake.Wake();
  ASSERT_EQ(Poll({&p, 1}, 10s).count, 1u);
  // Drain both empties the pipe and tells whether a resize was among the causes.
  EXPECT_FALSE(wake.Drain()) << "a wake-up is no resize";
  EXPECT_EQ(Poll({&p, 1}, 0ms).count, 0u) << "drained";

  wake.WatchResize(true);
  // SIGWINCH is ignored by default, so the wake-up below can only come from the watch set just
  // before.
  ASSERT_EQ(::raise(SIGWINCH), 0);
  ASSERT_EQ(Poll({&p, 1}, 10s).count, 1u);
  EXPECT_TRUE(wake.Drain());
  wake.WatchResize(false);
}

}  // namespace
}  // namespace common::platform
