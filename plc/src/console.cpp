/*
 * Sends all three print functions through one helper that writes and flushes under a single
 * process-wide mutex, so stdout and stderr text cannot interleave.
 */
#include "plc/src/console.h"

#include <cstdio>
#include <mutex>

namespace plc {
namespace {

std::mutex& consoleMutex() {
  // Built on first use, so a call during static initialisation still finds a constructed mutex.
  static std::mutex mu;
  return mu;
}

void emit(FILE* f, const std::string& text, bool newline) {
  std::lock_guard<std::mutex> lock(consoleMutex());
  std::fwrite(text.data(), 1, text.size(), f);
  if (newline) std::fputc('\n', f);
  std::fflush(f);
}

}  // namespace

void printOut(const std::string& text) {
  emit(stdout, text, true);
}
void printErr(const std::string& text) {
  emit(stderr, text, true);
}
void writeOut(const std::string& text) {
  emit(stdout, text, false);
}

}  // namespace plc
