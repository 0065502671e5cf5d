/*
 * Sends console text to the attached console while one is set and otherwise to stdout, where one
 * lock shared by all callers keeps whole texts apart; printf formats first and passes the result
 * to print, so percent signs in it stay literal.
 */
#include "crane/console/console_reader.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "libcommon/gofmt.h"

namespace crane {

namespace {

// Whole texts to stdout without interleaving between tasks.
void writeStdout(const std::string& text) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void ConsoleReader::println(const std::string& text) {
  // The loaded copy keeps the console alive through the call.
  if (auto c = ui.load()) {
    c->Println(text);
    return;
  }
  writeStdout(text + "\n");
}

void ConsoleReader::print(const std::string& text) {
  if (auto c = ui.load()) {
    c->PrintLog(text);
    return;
  }
  writeStdout(text);
}

void ConsoleReader::printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = common::VSprintf(fmt, ap);
  va_end(ap);
  print(s);
}

PrintFn ConsoleReader::Printer() {
  return [this](const std::string& text) { print(text); };
}

}  // namespace crane
