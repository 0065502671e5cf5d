// console_capture.h: a ConsoleReader whose console writes into a pipe, and
// the lines it printed, for the console command tests. Test code only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crane/console/console.h"
#include "crane/console/console_reader.h"

namespace crane::testing {

class ConsoleCapture {
 public:
  ConsoleCapture() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    inRead_ = in[0];
    ::close(in[1]);  // the console never reads here
    outRead_ = out[0];
    outWrite_ = out[1];
    reader.ui = std::make_shared<ConsoleUI>("crane> ", inRead_, outWrite_);
    ::fcntl(outRead_, F_SETFL, O_NONBLOCK);
  }
  ~ConsoleCapture() {
    reader.ui.store(nullptr);
    ::close(outWrite_);
    ::close(outRead_);
    ::close(inRead_);
  }

  // The lines printed since the last call. Output is written before the
  // printing call returns, and reports stay far below the pipe's capacity.
  std::vector<std::string> Take() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(outRead_, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<size_t>(n));
    }
    std::string t;
    t.swap(text_);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t lf = t.find('\n'); lf != std::string::npos; lf = t.find('\n', start)) {
      lines.push_back(t.substr(start, lf - start));
      start = lf + 1;
    }
    return lines;
  }
  // All printed lines as one text, one line feed after each.
  std::string TakeText() {
    std::string s;
    for (const auto& l : Take()) s += l + "\n";
    return s;
  }

  ConsoleReader reader;

 private:
  int inRead_ = -1, outRead_ = -1, outWrite_ = -1;
  std::string text_;
};

}  // namespace crane::testing
