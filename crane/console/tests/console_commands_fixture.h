// Test fixture of the console command tests: a ConsoleReader whose console
// writes into a temporary file (line mode), so each typed line's replies can
// be read back; a temporary HOME; and the real `plc` simulator on a free port
// for the commands that talk to the PLC.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "crane/console/console.h"
#include "crane/console/console_reader.h"
#include "crane/plc_link/modbus_client.h"
#include "libcommon/testing/test_support.h"
#include "libcommon/testing/wait_until.h"
#include "libcommon/testing/program_fixtures.h"

namespace crane::testing {

using namespace std::chrono_literals;

using common::testing::WaitUntil;

using Plc = common::testing::PlcProcess;

// A Modbus client of `addr` with its poll task running.
inline std::shared_ptr<ModbusClient> StartClient(const std::string& addr) {
  ModbusClientOptions o;
  o.addr = addr;
  o.poll_ms = 20;
  o.limits_poll_ms = 200;
  auto mb = NewModbusClient(o);
  mb->SetTimeoutMs(500);
  mb->Start();
  return mb;
}

class ConsoleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    outPath_ = home_.File("console.out");
    outFd_ = ::open(outPath_.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(outFd_, 0);
    ASSERT_EQ(::pipe(inPipe_), 0);
    ui_ = std::make_shared<ConsoleUI>("crane> ", inPipe_[0], outFd_);
    reader.ui.store(ui_);
    auto exitQueue = ExitQueue::Create(2);
    ASSERT_TRUE(exitQueue.ok());
    reader.sigExit = std::move(*exitQueue);
  }
  void TearDown() override {
    reader.ui.store(nullptr);
    ui_.reset();
    ::close(outFd_);
    ::close(inPipe_[0]);
    ::close(inPipe_[1]);
  }

  // What the console printed since the last call.
  std::string Output() {
    std::string all = home_.Read("console.out");
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }
  // Handles one typed line and returns what it printed.
  std::string Run(const std::string& line) {
    Output();
    reader.handleCommand(line);
    return Output();
  }

  // Types text on the console's input.
  void Type(const std::string& text) {
    ASSERT_EQ(::write(inPipe_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  common::testing::ScopedHome home_;
  std::shared_ptr<ConsoleReader> readerPtr = std::make_shared<ConsoleReader>();
  ConsoleReader& reader = *readerPtr;

 private:
  std::string outPath_;
  int outFd_ = -1;
  int inPipe_[2] = {-1, -1};
  std::shared_ptr<ConsoleUI> ui_;
  size_t seen_ = 0;
};

}  // namespace crane::testing
