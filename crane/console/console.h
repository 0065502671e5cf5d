// console.h: ConsoleUI, crane's operator screen, and LogWriter, the logger's
// way into it.
//
// On a terminal (stdin and stdout both ttys) the console runs full screen: a
// scrolling log area, a grey divider and a prompt line edited with cursor
// keys and a history; the tty is put into raw mode and restored by Close (and
// by the fatal-signal and exit hooks, so a crash never leaves a raw tty).
// Otherwise it runs in line mode: plain lines out, lines read from stdin.
//
// One per process. Any thread may call PrintLog/Println/Printf; ReadLine runs
// on one input task and calls its handler there with no lock held; Close may
// run on any task and is idempotent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libcommon/logger.h"

namespace crane {

namespace consoletty {
struct Key;
}

class ConsoleUI {
 public:
  using LineHandler = std::function<void(const std::string& line)>;

  // Uses stdin/stdout. Raw mode is switched on here when both are ttys.
  explicit ConsoleUI(std::string prompt);
  // Same on the given descriptors (not owned); tests pass a pty.
  ConsoleUI(std::string prompt, int in_fd, int out_fd);
  ~ConsoleUI();  // Close
  ConsoleUI(const ConsoleUI&) = delete;
  ConsoleUI& operator=(const ConsoleUI&) = delete;

  // Draws the initial screen (full screen) or writes the prompt (line mode).
  void Setup();
  // Writes text into the log area: trailing CR/LF dropped, one log line per LF.
  void PrintLog(std::string_view text);
  void Println(std::string_view text) { PrintLog(text); }
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Runs the input loop until Close or the end of input.
  void ReadLine(const LineHandler& handler);
  // Restores the terminal; idempotent. Later output is written as plain lines.
  void Close();

  bool IsTerminal() const { return isTerminal_; }
  int Rows() const;
  int Cols() const;

  // Display width in cells: 2 for the wide (CJK, Hangul, full-width) ranges, else 1.
  static int StringWidth(std::u32string_view chars);

 private:
  struct Tty;
  void init(int in_fd, int out_fd);
  void writeOut(std::string_view s);
  void updateSize();
  void drawDivider();
  void drawPrompt();
  void wakeUpInput();
  void readLineMode(const LineHandler& handler);
  void readFullScreen(const LineHandler& handler);
  // Applies one key under mu_; true when a line is to be handed on (in *line).
  bool applyKey(const consoletty::Key& key, std::string* line, bool* echo);
  void finishRead();

  mutable std::mutex mu_;  // every field below and every screen write
  int inFd_ = 0, outFd_ = 1;
  int rows_ = 25, cols_ = 80;
  std::string prompt_;
  std::u32string inputBuf_;
  size_t cursorPos_ = 0;
  std::vector<std::string> history_;
  size_t histIndex_ = 0;
  bool isTerminal_ = false;
  bool closed_ = false;
  std::unique_ptr<Tty> tty_;  // raw-mode state and the wake pipe

  std::atomic<bool> stop_{false};  // stopChan
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool reading_ = false, readDone_ = false;
};

std::shared_ptr<ConsoleUI> NewConsoleUI(const std::string& prompt);

// The logger's sink into the console: trailing CR/LF dropped, the rest to PrintLog.
class LogWriter {
 public:
  explicit LogWriter(std::shared_ptr<ConsoleUI> ui) : ui_(std::move(ui)) {}
  // Always reports the whole length written.
  size_t Write(std::string_view bytes);
  // A sink for common::Logger::SetSink that forwards to Write.
  common::Logger::Sink Sink() const;

 private:
  std::shared_ptr<ConsoleUI> ui_;
};

}  // namespace crane
