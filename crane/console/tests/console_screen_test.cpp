// The operator console in line mode (pipes) and full screen (a real pty):
// log output, line editing keys, history, resize, close and the tty restore.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

#include "crane/console/console.h"
#include "crane/console/console_text.h"
#include "crane/console/console_tty.h"

namespace crane {
namespace {

using namespace std::chrono_literals;

// Lines the console hands to its handler, for a test to wait on.
class Lines {
 public:
  void Add(const std::string& s) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(s);
    }
    cv_.notify_all();
  }
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 2s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !q_.empty(); })) return std::nullopt;
    auto s = q_.front();
    q_.pop_front();
    return s;
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
};

// Everything readable on fd within `timeout`, or until `until` shows up.
std::string ReadAvailable(int fd, std::string* acc, const std::string& until,
                          std::chrono::milliseconds timeout = 2s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    if (!until.empty() && acc->find(until) != std::string::npos) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    acc->append(buf, static_cast<size_t>(n));
  }
  return *acc;
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// ---------- line mode ----------

struct Pipes {
  int in[2];
  int out[2];
  Pipes() {
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
  }
  ~Pipes() {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Type(const std::string& s) {
    ASSERT_EQ(::write(in[1], s.data(), s.size()), (ssize_t)s.size());
  }
  void CloseInput() {
    ::close(in[1]);
    in[1] = -1;
  }
};

TEST(ConsoleLineMode, PromptAfterEveryLineTrimmedAndEndOfInputEndsReading) {
  Pipes p;
  ConsoleUI ui("crane> ", p.in[0], p.out[1]);
  ASSERT_FALSE(ui.IsTerminal());
  ui.Setup();
  Lines got;
  std::thread reader([&] { ui.ReadLine([&](const std::string& l) { got.Add(l); }); });
  p.Type("  help  \r\n\nstatus");
  p.CloseInput();
  reader.join();  // end of input ends the loop
  EXPECT_EQ(got.Next(), "help");
  EXPECT_EQ(got.Next(), "");
  EXPECT_EQ(got.Next(), "status");  // a last line without its line end still counts
  ui.PrintLog("still works");
  std::string out;
  ReadAvailable(p.out[0], &out, "still works\n");
  EXPECT_EQ(out, "crane> crane> crane> crane> still works\n");
}

TEST(ConsoleLineMode, LogTextSplitsIntoLines) {
  Pipes p;
  ConsoleUI ui("crane> ", p.in[0], p.out[1]);
  ui.PrintLog("a\r\n\r\nb\n");
  ui.Printf("\n[OK] %s %d\n", "x", 7);
  LogWriter(std::shared_ptr<ConsoleUI>(&ui, [](ConsoleUI*) {})).Write("logged\r\n");
  std::string out;
  ReadAvailable(p.out[0], &out, "logged\n");
  EXPECT_EQ(out, "a\n\nb\n\n[OK] x 7\nlogged\n");
}

TEST(ConsoleLineMode, CloseEndsABlockedReadAndOverlongLineStopsInput) {
  {
    Pipes p;
    ConsoleUI ui("> ", 999, p.out[1]);  // no standard input at all: reading ends at once
    ui.ReadLine([](const std::string&) { FAIL(); });
  }
  {
    Pipes p;
    ConsoleUI ui("> ", p.in[0], p.out[1]);
    std::thread reader([&] { ui.ReadLine([](const std::string&) {}); });
    std::this_thread::sleep_for(20ms);
    ui.Close();
    ui.Close();
    reader.join();
  }
  {
    Pipes p;
    ConsoleUI ui("> ", p.in[0], p.out[1]);
    Lines got;
    std::thread reader([&] { ui.ReadLine([&](const std::string& l) { got.Add(l); }); });
    p.Type("ok\n");
    std::string big(70 * 1024, 'x');
    std::thread writer([&] { (void)::write(p.in[1], big.data(), big.size()); });
    reader.join();  // stops on the long line without holding it all
    ::close(p.in[0]);
    p.in[0] = -1;
    writer.join();
    EXPECT_EQ(got.Next(), "ok");
    EXPECT_EQ(got.Size(), 0u);
    std::string out;
    ReadAvailable(p.out[0], &out, "64 KiB");
    EXPECT_NE(out.find("[Error] Console input line longer than 64 KiB"), std::string::npos);
  }
}

// ---------- full screen on a pty ----------

class Pty {
 public:
  Pty(int rows, int cols) {
    struct winsize ws = {};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  void Type(const std::string& s) {
    ASSERT_EQ(::write(master, s.data(), s.size()), (ssize_t)s.size());
  }
  void Resize(int rows, int cols) {
    struct winsize ws = {};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ::ioctl(master, TIOCSWINSZ, &ws);
    ::kill(::getpid(), SIGWINCH);  // the pty is not our controlling terminal
  }
  std::string Read(const std::string& until, std::chrono::milliseconds t = 2s) {
    return ReadAvailable(master, &out, until, t);
  }
  bool Canonical() {
    struct termios t;
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG);
  }
  int master = -1, slave = -1;
  std::string out;
};

// A full-screen console with its reader running.
struct Screen {
  Screen(int rows, int cols) : pty(rows, cols), ui("crane> ", pty.slave, pty.slave) {
    ui.Setup();
    reader = std::thread([this] { ui.ReadLine([this](const std::string& l) { got.Add(l); }); });
  }
  ~Screen() {
    ui.Close();
    reader.join();
  }
  // Waits until the prompt shows `text` with the cursor at `col`.
  bool PromptShows(const std::string& text, int col) {
    std::string want = "\33[" + std::to_string(ui.Rows()) + ";1H\33[2Kcrane> " + text +
                       "\33[0K\33[" + std::to_string(ui.Rows()) + ";" + std::to_string(col) + "H";
    pty.out.clear();
    pty.Read(want);
    return pty.out.find(want) != std::string::npos;
  }
  Pty pty;
  ConsoleUI ui;
  Lines got;
  std::thread reader;
};

TEST(ConsoleFullScreen, SetupDrawsLayoutAndCloseRestoresTheTty) {
  Pty pty(24, 80);
  ASSERT_TRUE(pty.Canonical());
  {
    ConsoleUI ui("crane> ", pty.slave, pty.slave);
    ASSERT_TRUE(ui.IsTerminal());
    EXPECT_FALSE(pty.Canonical());
    ui.Setup();
    std::string divider = "-- [ Crane Console ] " + std::string(78 - 21, '-');
    pty.Read("crane> ");
    EXPECT_NE(pty.out.find("\033[?1049h\033[2J\033[H\33[1;22r"), std::string::npos);
    EXPECT_NE(pty.out.find("\33[23;1H\33[2K\33[90m" + divider + "\33[0m"), std::string::npos);
    EXPECT_NE(pty.out.find("\33[24;1H\33[2Kcrane> \33[0K\33[24;8H"), std::string::npos);
    ui.Close();
    EXPECT_TRUE(pty.Canonical());
    pty.Read("\033[?1049l\033[r\033[?25h\033[0m");
    EXPECT_NE(pty.out.find("\33[23;1H\33[2K\33[24;1H\33[2K\033[r\33[24;1H\r\n\033[?1049l"),
              std::string::npos);
    pty.out.clear();
    ui.Close();  // second close does nothing
    ui.PrintLog("after");
    pty.Read("after");
    EXPECT_EQ(pty.out, "after\r\n");  // plain line once closed
  }
  EXPECT_TRUE(pty.Canonical());
}

// Outside text in a log line (a hub chat, a file's text) cannot clear the
// screen, move the cursor or retitle the window: its controls arrive as
// visible escapes; crane's own colours and printable UTF-8 stay as they are.
TEST(ConsoleFullScreen, ControlCharactersInLogLinesAreMadeVisible) {
  Pty pty(10, 120);
  ConsoleUI ui("crane> ", pty.slave, pty.slave);
  ui.PrintLog("[Hub] Received command: \x1b[2J\x1b[r\x1b[H\x1b]0;title\x07 中\tx\ry\xc2\x9b" "5m");
  ui.Printf("\33[36m[User]\33[0m %s", "ok");
  pty.Read("ok\338", 2s);
  EXPECT_NE(pty.out.find("[Hub] Received command: \\x1b[2J\\x1b[r\\x1b[H\\x1b]0;title\\x07 "
                         "中\\x09x\\x0dy\\u009b5m\338"),
            std::string::npos)
      << testing::PrintToString(pty.out);
  EXPECT_EQ(pty.out.find("\x1b]0;"), std::string::npos);
  EXPECT_EQ(pty.out.find("\x1b[2J"), std::string::npos);  // the setup's own clear is not drawn here
  EXPECT_NE(pty.out.find("\33[36m[User]\33[0m ok"), std::string::npos);
}

TEST(ConsoleLineMode, ScreenSafeKeepsOnlyColours) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain 中文", "plain 中文"},
      {"\x1b[36m[User]\x1b[0m a", "\x1b[36m[User]\x1b[0m a"},
      {"\x1b[1;31mred\x1b[m", "\x1b[1;31mred\x1b[m"},
      {"\x1b[2J\x1b[1;5r\x1b[?25l", "\\x1b[2J\\x1b[1;5r\\x1b[?25l"},
      {"\x1b]0;t\x07", "\\x1b]0;t\\x07"},
      {"\x1b[31", "\\x1b[31"},
      {"a\x1b", "a\\x1b"},
      {"\xff", "\\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(consoletext::ScreenSafe(c.in), c.want) << c.want;
  Pipes p;
  ConsoleUI ui("crane> ", p.in[0], p.out[1]);
  ui.PrintLog("chat: \x1b[2Jx");
  std::string out;
  ReadAvailable(p.out[0], &out, "x\n");
  EXPECT_EQ(out, "chat: \\x1b[2Jx\n");
}

TEST(ConsoleFullScreen, LogLinesWrapByCharactersAtColsMinusTwo) {
  struct Case {
    int cols;
    size_t length;
    std::vector<size_t> chunks;
  };
  for (const Case& c :
       {Case{80, 200, {78, 78, 44}}, Case{20, 45, {20, 20, 5}}, Case{21, 45, {20, 20, 5}}}) {
    Pty pty(10, c.cols);
    ConsoleUI ui("crane> ", pty.slave, pty.slave);
    ui.PrintLog(std::string(c.length, 'x'));
    pty.Read("\338", 2s);
    pty.Read("", 100ms);
    std::vector<size_t> got;
    const std::string head = "\0337\33[8;1H\r\n\33[2K";
    for (size_t at = pty.out.find(head); at != std::string::npos; at = pty.out.find(head, at + 1)) {
      size_t start = at + head.size();
      got.push_back(pty.out.find("\338", start) - start);
    }
    EXPECT_EQ(got, c.chunks) << "cols " << c.cols;
  }
  // Wide characters count as one character each when wrapping.
  Pty pty(10, 22);
  ConsoleUI ui("crane> ", pty.slave, pty.slave);
  std::string cjk;
  for (int i = 0; i < 25; ++i) cjk += "中";
  ui.PrintLog("a\r\n\r\nb\n" + cjk);
  pty.Read(std::string("中") + "\338");
  pty.Read("", 100ms);
  EXPECT_EQ(Count(pty.out, "\0337\33[8;1H\r\n\33[2K"), 5u);  // a, empty, b, 20 + 5 wide
  EXPECT_NE(pty.out.find("\0337\33[8;1H\r\n\33[2K\338"), std::string::npos);
}

TEST(ConsoleFullScreen, EditingKeysMoveTheCursorAndEditTheLine) {
  Screen s(24, 80);
  s.pty.Type("abc");
  ASSERT_TRUE(s.PromptShows("abc", 11));
  s.pty.Type("\x1b[D\x1b[D");  // Left twice
  ASSERT_TRUE(s.PromptShows("abc", 9));
  s.pty.Type("X");
  ASSERT_TRUE(s.PromptShows("aXbc", 10));
  s.pty.Type("\x7f");  // Backspace
  ASSERT_TRUE(s.PromptShows("abc", 9));
  s.pty.Type("\x1b[3~");  // Delete
  ASSERT_TRUE(s.PromptShows("ac", 9));
  s.pty.Type("\x1b[H");  // Home
  ASSERT_TRUE(s.PromptShows("ac", 8));
  s.pty.Type("\x1bOF");  // End
  ASSERT_TRUE(s.PromptShows("ac", 10));
  s.pty.Type("\t\x1b[5~");  // ignored keys
  s.pty.Type("\x03");       // Ctrl+C with text clears the line
  ASSERT_TRUE(s.PromptShows("", 8));
  EXPECT_EQ(s.got.Size(), 0u);
  std::string cjk;
  for (int i = 0; i < 10; ++i) cjk += "中";
  s.pty.Type(cjk);
  EXPECT_TRUE(s.PromptShows(cjk, 28));
  s.pty.Type("\x03");
  ASSERT_TRUE(s.PromptShows("", 8));
  s.pty.Type("\x03");  // Ctrl+C on an empty line hands on quit, and reading goes on
  EXPECT_EQ(s.got.Next(), "quit");
  s.pty.Type("go\r");
  EXPECT_EQ(s.got.Next(), "go");
}

TEST(ConsoleFullScreen, EnterEchoesTrimmedTextAndKeepsUntrimmedHistory) {
  Screen s(24, 80);
  s.pty.Type("\x1b[A");  // Up on an empty history does nothing
  s.pty.Type("\r");
  EXPECT_EQ(s.got.Next(), "");  // empty line goes to the handler, not to the history
  s.pty.Type("  help  \r");
  EXPECT_EQ(s.got.Next(), "help");
  s.pty.Read("[User]");
  s.pty.Read("help\338");
  EXPECT_NE(s.pty.out.find("\33[2K\33[36m[User]\33[0m crane> help\338"), std::string::npos);
  s.pty.Type("status\r");
  EXPECT_EQ(s.got.Next(), "status");
  s.pty.Type("\x1b[A");
  ASSERT_TRUE(s.PromptShows("status", 14));
  s.pty.Type("\x1b[A");
  ASSERT_TRUE(s.PromptShows("  help  ", 16));
  s.pty.Type("\x1b[A");  // oldest entry: stays
  s.pty.Type("\x1b[B");
  ASSERT_TRUE(s.PromptShows("status", 14));
  s.pty.Type("\x1b[B");
  ASSERT_TRUE(s.PromptShows("", 8));
  s.pty.Type("\x1b[B");    // not browsing: nothing
  s.pty.Type("\x1b[A\r");  // a recalled line is entered as it stands
  EXPECT_EQ(s.got.Next(), "status");
}

TEST(ConsoleFullScreen, ResizeRedrawsAndTooSmallKeepsOldLayout) {
  Screen s(24, 80);
  s.pty.Resize(3, 80);
  s.pty.Type("a");
  ASSERT_TRUE(s.PromptShows("a", 9));  // still row 24
  EXPECT_EQ(s.ui.Rows(), 24);
  s.pty.out.clear();
  s.pty.Resize(30, 40);
  s.pty.Read("\33[30;1H\33[2Kcrane> a");
  EXPECT_EQ(s.ui.Rows(), 30);
  EXPECT_EQ(s.ui.Cols(), 40);
  std::string divider = "-- [ Crane Console ] " + std::string(38 - 21, '-');
  EXPECT_NE(s.pty.out.find("\33[1;28r\33[29;1H\33[2K\33[90m" + divider + "\33[0m"),
            std::string::npos);
}

TEST(ConsoleFullScreen, HandlerMayPrintAndCloseFromAnotherTask) {
  Pty pty(24, 80);
  ConsoleUI ui("crane> ", pty.slave, pty.slave);
  ui.Setup();
  std::thread reader(
      [&] { ui.ReadLine([&](const std::string& l) { ui.Printf("[OK] got %s", l.c_str()); }); });
  pty.Type("x\r");
  pty.Read("[OK] got x");
  ui.Close();
  reader.join();
  EXPECT_TRUE(pty.Canonical());
}

// The tty comes back out of raw mode however the process ends.
TEST(ConsoleFullScreen, TtyRestoredOnSignalAbortAndExit) {
  enum class End { kTerm, kAbort, kExit };
  for (End how : {End::kTerm, End::kAbort, End::kExit}) {
    Pty pty(24, 80);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      static ConsoleUI* ui = new ConsoleUI("crane> ", pty.slave, pty.slave);  // never closed
      ui->Setup();
      if (how == End::kTerm) ::raise(SIGTERM);
      if (how == End::kAbort) std::abort();
      std::exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    int want = how == End::kTerm ? SIGTERM : how == End::kAbort ? SIGABRT : 0;
    if (want != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == want) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    }
    EXPECT_TRUE(pty.Canonical()) << static_cast<int>(how);
    pty.Read("\033[?1049l", 500ms);
    EXPECT_NE(pty.out.find("\033[?1049l\033[r\033[?25h\033[0m"), std::string::npos);
  }
}

// ---------- pieces ----------

TEST(ConsoleKeys, DecoderTable) {
  using consoletty::KeyKind;
  struct Case {
    std::string bytes;
    std::vector<KeyKind> kinds;
  };
  const Case cases[] = {
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {KeyKind::kUp, KeyKind::kDown, KeyKind::kRight, KeyKind::kLeft}},
      {"\x1bOA\x1bOH\x1bOF", {KeyKind::kUp, KeyKind::kHome, KeyKind::kEnd}},
      {"\x1b[1~\x1b[7~\x1b[4~\x1b[8~\x1b[3~",
       {KeyKind::kHome, KeyKind::kHome, KeyKind::kEnd, KeyKind::kEnd, KeyKind::kDelete}},
      {"\x1b[1;5C\x1b[15~", {KeyKind::kRight, KeyKind::kIgnored}},  // modifiers are read as the key
      {"\r\n\n", {KeyKind::kEnter, KeyKind::kEnter}},               // CR LF is one Enter
      {"\x7f\x08\x03\t\x01",
       {KeyKind::kBackspace, KeyKind::kBackspace, KeyKind::kCtrlC, KeyKind::kIgnored,
        KeyKind::kIgnored}},
      // Other sequences are consumed whole: two-byte, with intermediates, OSC
      // and DCS up to BEL or ST, their C1 forms, unknown CSI / SS3 finals.
      {"\x1bxa", {KeyKind::kIgnored, KeyKind::kChar}},  // Alt+x, then a
      {"\x1b(Ba", {KeyKind::kIgnored, KeyKind::kChar}},
      {"\x1b]0;title\x07" "a", {KeyKind::kIgnored, KeyKind::kChar}},
      {"\x1b]0;title\x1b\\" "a", {KeyKind::kIgnored, KeyKind::kChar}},
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", {KeyKind::kIgnored}},
      {"\x1bP1$r0m\x1b\\\x1b[A", {KeyKind::kIgnored, KeyKind::kUp}},
      {"\x1b]0;" + std::string(5000, 't') + "\x07", {KeyKind::kIgnored}},  // any length
      {"\xc2\x9d" "0;t\x07\xc2\x9b" "2Ja", {KeyKind::kIgnored, KeyKind::kIgnored, KeyKind::kChar}},
      {"\x1b]0;ti\x1b[Aa", {KeyKind::kUp, KeyKind::kChar}},   // ESC not ST: a new sequence
      {"\x1b]0;ti\ra", {KeyKind::kEnter, KeyKind::kChar}},    // a control ends a stray OSC
      {"\x1b]0;ti\x03", {KeyKind::kCtrlC}},
      {"\x1b]0;ti\x18" "a", {KeyKind::kIgnored, KeyKind::kChar}},  // CAN cancels
      {"\x1bO2Pa\x1b[2Jb", {KeyKind::kIgnored, KeyKind::kChar, KeyKind::kIgnored, KeyKind::kChar}},
      {"\x1b\r", {KeyKind::kEnter}},                        // a lone Escape before Enter
      {"\xe4\xb8", {}},                                    // incomplete: pending
      {"\xff\xc3(", {KeyKind::kIgnored, KeyKind::kChar}},  // invalid bytes dropped
      {"\xc2\x85", {KeyKind::kIgnored}},                   // C1 control never reaches the screen
      {"\x1b[" + std::string(40, '1') + "~a", {KeyKind::kIgnored, KeyKind::kChar}},  // bounded
      {"\x1b[1\x03", {KeyKind::kCtrlC}},  // a broken sequence does not eat the next key
  };
  for (const auto& c : cases) {
    consoletty::KeyDecoder d;
    std::vector<KeyKind> got;
    for (unsigned char b : c.bytes) {
      if (auto k = d.Feed(b)) got.push_back(k->kind);
    }
    EXPECT_EQ(got, c.kinds) << testing::PrintToString(c.bytes);
  }
  consoletty::KeyDecoder d;
  std::vector<char32_t> cps;
  for (unsigned char b : std::string("a中😀")) {
    if (auto k = d.Feed(b)) cps.push_back(k->ch);
  }
  EXPECT_EQ(cps, (std::vector<char32_t>{U'a', U'中', U'😀'}));
}

TEST(ConsoleKeys, StringWidthCountsWideRanges) {
  EXPECT_EQ(ConsoleUI::StringWidth(U"crane> "), 7);
  EXPECT_EQ(ConsoleUI::StringWidth(U"中文ｱ한"), 7);  // half-width katakana is narrow
  EXPECT_EQ(ConsoleUI::StringWidth(U"\u303f\u3000\uff01\uffe6\u1100\U0001F600"),
            1 + 2 + 2 + 2 + 2 + 1);
}

}  // namespace
}  // namespace crane
