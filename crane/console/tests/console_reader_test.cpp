// ConsoleReader's output operations with and without a console.
#include "crane/console/console_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "crane/console/tests/console_capture.h"

namespace crane {
namespace {

// What `fn` writes to stdout.
template <typename Fn>
std::string Stdout(Fn fn) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // Text buffered earlier must go to the real stdout, not into the pipe.
  std::fflush(stdout);
  int saved = ::dup(1);
  ::dup2(p[1], 1);
  fn();
  // Push out what fn left in the buffer while descriptor 1 still points at the pipe.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(p[1]);
  std::string out;
  char buf[512];
  // The loop ends because both write ends are closed by now. Reading starts only after fn returns,
  // so fn's output has to fit in the pipe's buffer or it would block.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  return out;
}

TEST(ConsoleReaderOutput, WithoutConsolePrintfIsUnchangedAndPrintlnAddsLineEnd) {
  ConsoleReader r;
  EXPECT_EQ(Stdout([&] { r.printf("[OK] %d %s\n", 5, "x"); }), "[OK] 5 x\n");
  EXPECT_EQ(Stdout([&] { r.printf("no end"); }), "no end");
  EXPECT_EQ(Stdout([&] { r.println("line"); }), "line\n");
  // Printer takes finished text, not a format, so the percent sign survives.
  EXPECT_EQ(Stdout([&] { r.Printer()("100% done\n"); }), "100% done\n");
}

TEST(ConsoleReaderOutput, WithConsoleEveryTextBecomesLogLines) {
  testing::ConsoleCapture cap;
  cap.reader.printf("\n[Scan] step %d\n", 3);
  cap.reader.println("a\nb");
  cap.reader.Printer()("50% %s\n");
  // A leading newline yields an empty line, while a trailing one adds nothing.
  EXPECT_EQ(cap.Take(), (std::vector<std::string>{"", "[Scan] step 3", "a", "b", "50% %s"}));
}

}  // namespace
}  // namespace crane
