// The `plc` program's simulated motion and sequences seen through Modbus, in
// fast mode (0.1 s of model time per 10 ms tick).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plc/process_model.h"
#include "plc/tests/plc_fixture.h"

namespace plc::testing {
namespace {

class PlcMotionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(plc.port(), 0) << plc.child().ErrOutput();
    ctx = modbus_new_tcp("127.0.0.1", plc.port());
    ASSERT_NE(ctx, nullptr);
    modbus_set_response_timeout(ctx, 2, 0);
    ASSERT_EQ(modbus_connect(ctx), 0);
  }
  void TearDown() override {
    if (ctx != nullptr) {
      modbus_close(ctx);
      modbus_free(ctx);
    }
  }
  int32_t Read32(int addr) {
    uint16_t v[2] = {0, 0};
    EXPECT_EQ(modbus_read_registers(ctx, addr, 2, v), 2);
    return static_cast<int32_t>(uint32_t{v[0]} | uint32_t{v[1]} << 16);
  }
  void Write32(int addr, int32_t value) {
    uint16_t w[2] = {static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFF),
                     static_cast<uint16_t>(static_cast<uint32_t>(value) >> 16)};
    ASSERT_EQ(modbus_write_registers(ctx, addr, 2, w), 2);
  }
  int Reg(int addr) {
    uint16_t v = 0xEEEE;
    EXPECT_EQ(modbus_read_registers(ctx, addr, 1, &v), 1);
    return static_cast<int16_t>(v);
  }
  int Coil(int addr) {
    uint8_t b = 9;
    EXPECT_EQ(modbus_read_bits(ctx, addr, 1, &b), 1);
    return b;
  }
  // The crane's move handshake: ReqFreq, Dest, locate.
  void MoveAxis(int block, int32_t dest, int freq = 500) {
    ASSERT_EQ(modbus_write_register(ctx, block + 2, freq), 1);
    Write32(block + 1004, dest);
    ASSERT_EQ(modbus_write_bit(ctx, block + 1000, 1), 1);
  }

  PlcProcess plc;
  modbus_t* ctx = nullptr;
};

TEST_F(PlcMotionTest, XMoveArrivesInTheTicksTheModelGives) {
  // The same move in the model, one fast tick at a time.
  PlcState model = newPlcState();
  model.X.ReqFreq = 500;
  model.X.Dest = 80000;
  model.X.setLocate(true);
  std::vector<int32_t> trajectory = {0};
  std::vector<std::string> ignored;
  while (model.X.Locate) {
    model.tick(0.1, ignored);
    trajectory.push_back(model.X.PositionReg);
  }
  const int ticks = static_cast<int>(trajectory.size()) - 1;
  ASSERT_GT(ticks, 10);

  const auto start = std::chrono::steady_clock::now();
  MoveAxis(500, 80000);
  // Every position the PLC serves lies on the model's trajectory, in order.
  size_t at = 0;
  int seen = 0;
  bool arrived = WaitUntil([&] {
    uint16_t v[8];
    if (modbus_read_registers(ctx, 500, 8, v) != 8) return false;
    int32_t pos = static_cast<int32_t>(uint32_t{v[6]} | uint32_t{v[7]} << 16);
    auto it = std::find(trajectory.begin() + static_cast<long>(at), trajectory.end(), pos);
    EXPECT_NE(it, trajectory.end()) << "position " << pos << " after tick " << at;
    if (it == trajectory.end()) return true;
    if (static_cast<size_t>(it - trajectory.begin()) != at) ++seen;
    at = static_cast<size_t>(it - trajectory.begin());
    return Coil(1500) == 0;
  });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(arrived);
  EXPECT_EQ(Read32(506), 80000);
  EXPECT_EQ(Coil(1502), 1);    // in position
  EXPECT_GT(seen, ticks / 4);  // polled along the way, not only at the end
  // Ticks come every 10 ms and are never made up, so the move cannot finish
  // sooner than the model's tick count allows (the trajectory check above
  // already pins dt; a loaded machine only makes it later).
  EXPECT_GE(elapsed, std::chrono::milliseconds(10 * (ticks - 2)));
  EXPECT_LT(elapsed, 10s);
}

TEST_F(PlcMotionTest, OvertravelFaultOnTheFaultCoilAndItsClearing) {
  MoveAxis(500, 100000);
  // Pull XMax in while X drives: the window now ends at 1000 mm.
  Write32(1000, 0);
  ASSERT_TRUE(WaitUntil([&] { return Coil(1503) == 1; }));
  EXPECT_EQ(Read32(506), 10000);
  EXPECT_EQ(Coil(1500), 0);  // locate dropped
  uint8_t inputs[6];
  ASSERT_EQ(modbus_read_input_bits(ctx, 1500, 6, inputs), 6);
  EXPECT_EQ(inputs[3], 1);  // fault
  EXPECT_EQ(inputs[4], 1);  // at max

  // Writing the fault coil clears it, but the target still lies beyond the
  // window edge, so the next tick faults again.
  ASSERT_EQ(modbus_write_bit(ctx, 1503, 1), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Coil(1503), 1);

  // A new target inside the window clears it for good.
  MoveAxis(500, 5000);
  EXPECT_EQ(Coil(1503), 0);
  ASSERT_TRUE(WaitUntil([&] { return Coil(1500) == 0; }));
  EXPECT_EQ(Read32(506), 5000);
  EXPECT_EQ(Coil(1503), 0);

  // A target outside the window faults at once (code 3); the coil clears it.
  MoveAxis(510, 200000);
  EXPECT_EQ(Coil(1513), 1);
  EXPECT_EQ(Coil(1510), 0);
  ASSERT_EQ(modbus_write_bit(ctx, 1513, 1), 1);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(Coil(1513), 0);
  EXPECT_EQ(Read32(516), 0);
}

TEST_F(PlcMotionTest, GrabSequenceEndToEnd) {
  ASSERT_EQ(modbus_write_register(ctx, 1237, 2), 1);
  ASSERT_EQ(modbus_write_register(ctx, 1225, 1), 1);
  EXPECT_TRUE(plc.child().WaitForLine(
      "[PLC Simulator] Grab command started: BagCount = 2. Step 1/6: Releasing jaws (释放爪子)...",
      5s));
  ASSERT_TRUE(WaitUntil([&] { return Reg(1225) == 0; }, 30s));
  EXPECT_TRUE(plc.child().WaitForLine(
      "[PLC Simulator] Grab action completed! BagCount = 2, Reg 1225 reset to 0.", 2s));
  const std::string& out = plc.child().Output();
  size_t last = 0;
  for (const char* step : {"Step 2/6", "Step 3/6: Moving to pickup position (X: 8000.0, Y: 0.0 mm)",
                           "Step 4/6", "Step 5/6: Gripping 2 bags", "Step 6/6"}) {
    size_t at = out.find(step, last);
    EXPECT_NE(at, std::string::npos) << step;
    last = at == std::string::npos ? last : at;
  }
  EXPECT_EQ(Read32(506), 80000);
  EXPECT_EQ(Read32(516), 0);
  EXPECT_EQ(Read32(526), 50000);

  // A final grab (count 0) releases and lifts only.
  ASSERT_EQ(modbus_write_register(ctx, 1237, 0), 1);
  ASSERT_EQ(modbus_write_register(ctx, 1225, 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return Reg(1225) == 0; }, 10s));
  EXPECT_TRUE(plc.child().WaitForLine("[PLC Simulator] [Final Grab(0)] Completed!", 2s));
}

TEST_F(PlcMotionTest, TransformClearsItsRegister) {
  ASSERT_EQ(modbus_write_register(ctx, 1227, 1), 1);
  EXPECT_TRUE(plc.child().WaitForLine(
      "[PLC Simulator] Transform action started: spreading to square (口字形)...", 5s));
  ASSERT_TRUE(WaitUntil([&] { return Reg(1227) == 0; }, 10s));
  EXPECT_TRUE(plc.child().WaitForLine(
      "[PLC Simulator] Spreader transform finished! Reg 1227 cleared to 0.", 2s));
}

TEST_F(PlcMotionTest, StalledConsoleDoesNotStallTheSimulation) {
  // Shrink the stdout pipe to one page and stop reading it: the dashboard
  // fills it within a few redraws.
  const std::string out = "/proc/" + std::to_string(plc.child().pid()) + "/fd/1";
  int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  plc.child().Drain(50ms);
  ASSERT_GE(::fcntl(fd, F_SETPIPE_SZ, 4096), 0);
  ::close(fd);
  // The dashboard's writer is blocked on the full pipe.
  const std::string tasks = "/proc/" + std::to_string(plc.child().pid()) + "/task";
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream w(t.path() / "wchan");
      std::string chan;
      // "pipe_write", or "anon_pipe_write" on newer kernels.
      if (std::getline(w, chan) && chan.size() >= 10 &&
          chan.compare(chan.size() - 10, 10, "pipe_write") == 0) {
        return true;
      }
    }
    return false;
  }));

  ASSERT_EQ(modbus_write_register(ctx, 1237, 1), 1);
  ASSERT_EQ(modbus_write_register(ctx, 1225, 1), 1);
  EXPECT_TRUE(WaitUntil([&] { return Reg(1225) == 0; }, 15s));
  // New connections are still accepted and served.
  modbus_t* other = modbus_new_tcp("127.0.0.1", plc.port());
  modbus_set_response_timeout(other, 2, 0);
  ASSERT_EQ(modbus_connect(other), 0);
  uint16_t v = 0;
  EXPECT_EQ(modbus_read_registers(other, 1237, 1, &v), 1);
  EXPECT_EQ(v, 1);
  modbus_close(other);
  modbus_free(other);
}

}  // namespace
}  // namespace plc::testing
