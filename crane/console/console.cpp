/*
 * Runs an interactive console that shares one output between log lines from other threads and a
 * line the operator is typing. Output becomes cleaned pieces, which are scrolled in above the
 * prompt on a terminal or written as plain lines otherwise. ReadLine picks one of two input loops,
 * and each blocks in Poll on both the input and a wake pipe, so that Close can end it. Screen
 * state and writes are guarded by mu_, while doneMu_ covers only the handshake between ReadLine
 * and Close. Handlers run with neither lock held, so they may print or close the console
 * themselves.
 */
#include "crane/console/console.h"

#include <chrono>
#include <cstdarg>
#include <thread>

#include "crane/console/console_text.h"
#include "crane/console/console_tty.h"
#include "libcommon/gofmt.h"
#include "libcommon/platform/io.h"
#include "libcommon/platform/terminal.h"
#include "libcommon/text.h"

namespace crane {

namespace {

namespace platform = common::platform;

constexpr const char* kEnterFullScreen = "\033[?1049h\033[2J\033[H";
// Besides leaving the alternate screen, this resets the scroll region, shows the cursor and clears
// colours. It is also handed to RawMode::Enter.
constexpr const char* kLeaveFullScreen = "\033[?1049l\033[r\033[?25h\033[0m";
constexpr const char* kDividerLabel = "-- [ Crane Console ] ";
// Limits the unfinished rest of a line in line mode; it is tested after complete lines have been
// taken out of the buffer.
constexpr size_t kMaxInputLine = 64 * 1024;

void writeFd(int fd, std::string_view s) {
  (void)platform::WriteAll(fd, s);  // console write errors are ignored
}

// The log text as lines: trailing CR/LF of the whole text dropped, split at
// LF, trailing CRs of each piece dropped, and every other control character
// made visible (ScreenSafe), so that no text can move the cursor, clear the
// screen or retitle the window.
std::vector<std::string> logPieces(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  // There is at least one piece: empty text gives one empty piece, which prints as a blank line.
  // For example "a\r\n\r\nb\n" gives "a", "" and "b".
  std::vector<std::string> out;
  for (;;) {
    size_t lf = text.find('\n');
    std::string_view piece = text.substr(0, lf);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    out.push_back(consoletext::ScreenSafe(piece));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// Chunks of at most `width` characters (UTF-8 continuation bytes stay with
// their character).
std::vector<std::string_view> wrapChunks(std::string_view piece, int width) {
  std::vector<std::string_view> out;
  size_t start = 0;
  int count = 0;
  for (size_t i = 0; i < piece.size(); ++i) {
    bool lead = (static_cast<unsigned char>(piece[i]) & 0xC0) != 0x80;
    if (!lead) continue;
    // Tested before the character is counted, so text of exactly `width` characters stays in one
    // chunk. With width 2, "abcde" gives "ab", "cd" and "e".
    if (count == width) {
      out.push_back(piece.substr(start, i - start));
      start = i;
      count = 0;
    }
    ++count;
  }
  out.push_back(piece.substr(start));
  return out;
}

}  // namespace

// Created in line mode too, because both input loops and Close use the wake pipe.
struct ConsoleUI::Tty {
  platform::RawMode raw;
  platform::WakePipe wake;
};

ConsoleUI::ConsoleUI(std::string prompt) : prompt_(std::move(prompt)) {
  init(platform::kStdin, platform::kStdout);
}

ConsoleUI::ConsoleUI(std::string prompt, int in_fd, int out_fd) : prompt_(std::move(prompt)) {
  init(in_fd, out_fd);
}

std::shared_ptr<ConsoleUI> NewConsoleUI(const std::string& prompt) {
  return std::make_shared<ConsoleUI>(prompt);
}

void ConsoleUI::init(int in_fd, int out_fd) {
  inFd_ = in_fd;
  outFd_ = out_fd;
  inputBuf_.reserve(128);
  history_.reserve(64);
  tty_ = std::make_unique<Tty>();
  // Full screen needs a working wake pipe as well as a terminal. The tests short-circuit, so raw
  // mode is not entered unless the first two hold.
  if (platform::IsTerminal(in_fd, out_fd) && tty_->wake.ok() &&
      tty_->raw.Enter(in_fd, out_fd, kLeaveFullScreen)) {
    isTerminal_ = true;
    tty_->wake.WatchResize(true);
    int r = 0, c = 0;
    if (platform::WindowSize(out_fd, &r, &c)) {
      rows_ = r;
      cols_ = c;
    }
  }
  // A size that is unknown or too small is replaced by 25 or 80, not raised to the minimum. The
  // layout needs room for the log area, divider and prompt.
  if (rows_ < 6) rows_ = 25;
  if (cols_ < 20) cols_ = 80;
}

ConsoleUI::~ConsoleUI() {
  Close();
}

// Takes no lock itself: callers hold mu_, so that escape sequences from different threads do not
// mix.
void ConsoleUI::writeOut(std::string_view s) {
  writeFd(outFd_, s);
}

int ConsoleUI::Rows() const {
  std::lock_guard lk(mu_);
  return rows_;
}

int ConsoleUI::Cols() const {
  std::lock_guard lk(mu_);
  return cols_;
}

int ConsoleUI::StringWidth(std::u32string_view chars) {
  int w = 0;
  for (char32_t c : chars) {
    bool wide = (c >= 0x1100 && c <= 0x115F) || c == 0x2329 || c == 0x232A ||
                (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) || (c >= 0xAC00 && c <= 0xD7A3) ||
                (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE10 && c <= 0xFE19) ||
                (c >= 0xFE30 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF60) ||
                (c >= 0xFFE0 && c <= 0xFFE6);
    w += wide ? 2 : 1;
  }
  return w;
}

// Call with mu_ held. A failed query or a window below 6 by 20 leaves the previous size in force.
void ConsoleUI::updateSize() {
  int r = 0, c = 0;
  if (!platform::WindowSize(outFd_, &r, &c) || r < 6 || c < 20) return;
  rows_ = r;
  cols_ = c;
}

void ConsoleUI::drawDivider() {
  std::string text = kDividerLabel;
  int total = cols_ - 2;
  // At 80 columns the line is filled to 78: the 21-character label plus 57 dashes.
  if (total > static_cast<int>(text.size())) text.append(total - text.size(), '-');
  writeOut(common::Sprintf("\33[%d;1H\33[2K\33[90m%s\33[0m", rows_ - 1, text.c_str()));
}

void ConsoleUI::drawPrompt() {
  std::string input = consoletext::Encode(inputBuf_);
  // Terminal columns start at 1 and are counted in cells, while cursorPos_ counts characters. With
  // prompt "> ", input "ab" and cursorPos_ 1, the column is 2 + 1 + 1 = 4.
  int col = StringWidth(consoletext::Decode(prompt_)) +
            StringWidth(std::u32string_view(inputBuf_).substr(0, cursorPos_)) + 1;
  writeOut(common::Sprintf("\33[%d;1H\33[2K%s%s\33[0K", rows_, prompt_.c_str(), input.c_str()) +
           common::Sprintf("\33[%d;%dH", rows_, col));
}

void ConsoleUI::Setup() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  if (!isTerminal_) {
    writeOut(prompt_);
    return;
  }
  writeOut(kEnterFullScreen);
  updateSize();
  // Limits scrolling to the log area, so new log lines leave the bottom two rows alone. With 25
  // rows, the log has 1 to 23, the divider 24 and the prompt 25.
  writeOut(common::Sprintf("\33[1;%dr", rows_ - 2));
  drawDivider();
  drawPrompt();
}

void ConsoleUI::PrintLog(std::string_view text) {
  // Splitting touches no shared state, so it is done before the lock is taken.
  auto pieces = logPieces(text);
  std::lock_guard lk(mu_);
  if (!isTerminal_ || closed_) {
    std::string out;
    for (const auto& p : pieces) {
      out.append(p);
      out.push_back('\n');
    }
    writeOut(out);
    return;
  }
  int wrap = std::max(cols_ - 2, 20);
  int row = rows_ - 2;
  for (const auto& p : pieces) {
    if (p.empty()) {
      // Saves the cursor, moves to the last log row, scrolls the region up with LF, clears the new
      // row and restores the cursor to the prompt. Octal escapes end at three digits or at a
      // non-octal digit, so "\0337" is ESC 7 and "\338" is ESC 8.
      writeOut(common::Sprintf("\0337\33[%d;1H\n\33[2K\338", row));
      continue;
    }
    for (auto chunk : wrapChunks(p, wrap)) {
      std::string s = common::Sprintf("\0337\33[%d;1H\n\33[2K", row);
      s.append(chunk);
      s.append("\338");
      writeOut(s);
    }
  }
}

void ConsoleUI::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = common::VSprintf(fmt, ap);
  va_end(ap);
  PrintLog(s);
}

void ConsoleUI::wakeUpInput() {
  tty_->wake.Wake();
}

void ConsoleUI::finishRead() {
  {
    // The flag changes under doneMu_, so Close cannot miss the notification between testing it and
    // going to sleep.
    std::lock_guard lk(doneMu_);
    readDone_ = true;
  }
  doneCv_.notify_all();
}

void ConsoleUI::ReadLine(const LineHandler& handler) {
  {
    std::lock_guard lk(doneMu_);
    reading_ = true;
  }
  if (isTerminal_) {
    readFullScreen(handler);
  } else {
    readLineMode(handler);
  }
  finishRead();
}

void ConsoleUI::readLineMode(const LineHandler& handler) {
  std::string buf;
  char chunk[4096];
  bool eof = false;
  while (!stop_.load()) {
    size_t lf;
    // stop_ is tested before each line, so a handler that calls Close also stops the lines already
    // buffered behind it.
    while (!stop_.load() && (lf = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, lf);
      buf.erase(0, lf + 1);
      handler(consoletext::TrimSpace(line));
      std::lock_guard lk(mu_);
      if (!closed_) writeOut(prompt_);
    }
    if (stop_.load()) break;
    if (eof) {
      if (!buf.empty()) {  // a last line without its line end
        handler(consoletext::TrimSpace(buf));
        std::lock_guard lk(mu_);
        if (!closed_) writeOut(prompt_);
      }
      break;
    }
    if (buf.size() > kMaxInputLine) {
      PrintLog("[Error] Console input line longer than 64 KiB: console input stopped");
      break;
    }
    platform::PollFd fds[2] = {{.fd = inFd_}, {.fd = tty_->wake.fd()}};
    // Waits without a time limit; Close ends the wait through the wake pipe, which is polled only
    // if it was set up.
    const platform::IoResult n =
        platform::Poll({fds, tty_->wake.ok() ? 2u : 1u}, std::chrono::milliseconds(-1));
    if (!n.done()) {
      if (n.state == platform::IoState::kInterrupted) continue;
      break;
    }
    if (fds[1].readable) tty_->wake.Drain();
    if (stop_.load()) break;
    if (fds[0].invalid) break;  // no input at all (stdin closed)
    if (fds[0].readable || fds[0].hangup || fds[0].error) {
      const platform::IoResult r = platform::Read(inFd_, chunk, sizeof chunk);
      if (r.state == platform::IoState::kInterrupted || r.state == platform::IoState::kWouldBlock) {
        continue;
      }
      if (!r.done() || r.count == 0) {
        // Does not leave the loop yet: the next pass hands over a last line that has no LF. A
        // failed read is treated like end of input.
        eof = true;
        continue;
      }
      buf.append(chunk, r.count);
    }
  }
}

// The caller holds mu_. Enter returns true even for a blank line, and so does Ctrl-C on an empty
// input; other keys only edit and redraw.
bool ConsoleUI::applyKey(const consoletty::Key& key, std::string* line, bool* echo) {
  using consoletty::KeyKind;
  switch (key.kind) {
    case KeyKind::kBackspace:
      if (cursorPos_ > 0) {
        inputBuf_.erase(cursorPos_ - 1, 1);
        --cursorPos_;
        drawPrompt();
      }
      return false;
    case KeyKind::kEnter: {
      std::string raw = consoletext::Encode(inputBuf_);
      *line = consoletext::TrimSpace(raw);
      // History keeps the untrimmed text, repeats included. An index equal to the history size
      // means a fresh line, not an entry.
      if (!raw.empty()) history_.push_back(raw);
      histIndex_ = history_.size();
      inputBuf_.clear();
      cursorPos_ = 0;
      drawPrompt();
      *echo = !line->empty();
      return true;
    }
    case KeyKind::kEnd:
      cursorPos_ = inputBuf_.size();
      drawPrompt();
      return false;
    case KeyKind::kHome:
      cursorPos_ = 0;
      drawPrompt();
      return false;
    case KeyKind::kLeft:
      if (cursorPos_ > 0) {
        --cursorPos_;
        drawPrompt();
      }
      return false;
    case KeyKind::kRight:
      if (cursorPos_ < inputBuf_.size()) {
        ++cursorPos_;
        drawPrompt();
      }
      return false;
    case KeyKind::kUp:
      // Replaces whatever is being typed with the older entry; at the oldest one nothing happens.
      if (!history_.empty() && histIndex_ > 0) {
        --histIndex_;
        inputBuf_ = consoletext::Decode(history_[histIndex_]);
        cursorPos_ = inputBuf_.size();
        drawPrompt();
      }
      return false;
    case KeyKind::kDown:
      // Adding 1 instead of subtracting avoids wrapping when the history is empty. With three
      // entries, index 1 moves to 2, then to 3 with an empty input, and stays there.
      if (histIndex_ + 1 < history_.size()) {
        ++histIndex_;
        inputBuf_ = consoletext::Decode(history_[histIndex_]);
        cursorPos_ = inputBuf_.size();
        drawPrompt();
      } else if (!history_.empty() && histIndex_ + 1 == history_.size()) {
        histIndex_ = history_.size();
        inputBuf_.clear();
        cursorPos_ = 0;
        drawPrompt();
      }
      return false;
    case KeyKind::kDelete:
      if (cursorPos_ < inputBuf_.size()) {
        inputBuf_.erase(cursorPos_, 1);
        drawPrompt();
      }
      return false;
    case KeyKind::kCtrlC:
      // With text present, Ctrl-C only discards it; on an empty input it hands the handler "quit"
      // without an echo.
      if (inputBuf_.empty()) {
        *line = "quit";
        *echo = false;
        return true;
      }
      inputBuf_.clear();
      cursorPos_ = 0;
      drawPrompt();
      return false;
    case KeyKind::kChar:
      inputBuf_.insert(inputBuf_.begin() + static_cast<std::ptrdiff_t>(cursorPos_), key.ch);
      ++cursorPos_;
      drawPrompt();
      return false;
    case KeyKind::kIgnored:
      return false;
  }
  return false;
}

void ConsoleUI::readFullScreen(const LineHandler& handler) {
  // Lives outside the loop so that a key whose bytes arrive in separate reads can still be
  // completed.
  consoletty::KeyDecoder decoder;
  unsigned char chunk[256];
  while (!stop_.load()) {
    platform::PollFd fds[2] = {{.fd = inFd_}, {.fd = tty_->wake.fd()}};
    const platform::IoResult n = platform::Poll(fds, std::chrono::milliseconds(-1));
    if (stop_.load()) break;
    if (!n.done()) {
      if (n.state == platform::IoState::kInterrupted) continue;
      // Keeps a Poll that fails at once from spinning the loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[1].readable) {
      // A true result leads to a fresh size, scroll region, divider and prompt.
      if (tty_->wake.Drain()) {
        std::lock_guard lk(mu_);
        if (closed_) return;
        updateSize();
        writeOut(common::Sprintf("\33[1;%dr", rows_ - 2));
        drawDivider();
        drawPrompt();
      }
      if (stop_.load()) break;
    }
    if (fds[0].invalid) break;
    if (!(fds[0].readable || fds[0].hangup || fds[0].error)) continue;
    const platform::IoResult r = platform::Read(inFd_, chunk, sizeof chunk);
    if (r.state == platform::IoState::kInterrupted || r.state == platform::IoState::kWouldBlock) {
      continue;
    }
    if (!r.done() || r.count == 0) break;  // the terminal went away
    for (size_t i = 0; i < r.count; ++i) {
      auto key = decoder.Feed(chunk[i]);
      if (!key) continue;
      std::string line;
      bool echo = false;
      {
        // The lock ends with this block: Printf below takes mu_ again, which is not recursive, and
        // the handler may call Close.
        std::lock_guard lk(mu_);
        if (closed_) return;
        if (!applyKey(*key, &line, &echo)) continue;
      }
      if (echo) {
        Printf("\33[36m[User]\33[0m %s%s", prompt_.c_str(), common::VisibleText(line).c_str());
      }
      handler(line);
      if (stop_.load()) return;
    }
  }
}

void ConsoleUI::Close() {
  // Only the first call goes on; later ones return at once, even if that first call is still at
  // work.
  if (stop_.exchange(true)) return;
  {
    std::lock_guard lk(mu_);
    // Set before the wake-up, so that an input loop that wakes finds the console closed and draws
    // nothing more.
    closed_ = true;
  }
  wakeUpInput();
  if (!isTerminal_) return;
  {
    std::unique_lock lk(doneMu_);
    if (reading_) {
      // The wait is bounded because Close may be called from inside a handler, where ReadLine
      // cannot finish until Close returns.
      doneCv_.wait_for(lk, std::chrono::milliseconds(150), [&] { return readDone_; });
    }
  }
  {
    std::lock_guard lk(mu_);
    writeOut(common::Sprintf("\33[%d;1H\33[2K", rows_ - 1));
    writeOut(common::Sprintf("\33[%d;1H\33[2K", rows_));
    writeOut("\033[r");
    writeOut(common::Sprintf("\33[%d;1H\n", rows_));
    writeOut(kLeaveFullScreen);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  tty_->wake.WatchResize(false);
  tty_->raw.Restore();
}

size_t LogWriter::Write(std::string_view bytes) {
  // Taken before trimming, so the caller sees the full length even when line ends are dropped or
  // there is no console.
  size_t n = bytes.size();
  while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.remove_suffix(1);
  if (ui_) ui_->PrintLog(bytes);
  return n;
}

common::Logger::Sink LogWriter::Sink() const {
  // The sink holds its own shared pointer, so it keeps the console alive and may outlive this
  // LogWriter.
  auto ui = ui_;
  return [ui](const std::string& line) { LogWriter(ui).Write(line); };
}

}  // namespace crane
