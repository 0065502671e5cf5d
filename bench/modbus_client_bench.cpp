// Transactions per second of crane's Modbus client against a libmodbus TCP
// server on 127.0.0.1, next to a libmodbus client against the same server,
// in one run. Each transaction reads the 28-register main block. A frame
// split over two writes would show up here as ~40 ms stalls (Nagle plus
// delayed ACK), i.e. a ratio far below 1.
//
//   modbus_client_bench [transactions per round, default 5000] [rounds, default 10]
#include <modbus/modbus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crane/modbus_client.h"
#include "crane/tests/modbus_test_server.h"
#include "libcommon/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

double OurRate(const std::string& addr, int n) {
  crane::ModbusClientOptions o;
  o.addr = addr;
  crane::ModbusClient c(o);
  if (!c.ReadHoldingRegisters(500, 28).ok()) return 0;  // connect outside the timing
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = c.ReadHoldingRegisters(500, 28);
    if (!r.ok()) {
      std::fprintf(stderr, "crane client: %s\n", r.error().Message().c_str());
      return 0;
    }
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

double LibmodbusRate(int port, int n) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == nullptr || modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "libmodbus client: connect failed\n");
    if (ctx) modbus_free(ctx);
    return 0;
  }
  uint16_t regs[28];
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (modbus_read_registers(ctx, 500, 28, regs) != 28) {
      std::fprintf(stderr, "libmodbus client: %s\n", modbus_strerror(errno));
      break;
    }
  }
  const double rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
  modbus_close(ctx);
  modbus_free(ctx);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  common::Logger::Get().SetSink([](const std::string&) {});  // keep the table readable
  crane::testing::LibmodbusServer server;
  double ours = 0, theirs = 0;
  // Alternate short rounds so both clients see the same machine load; keep the best.
  for (int round = 0; round < rounds; ++round) {
    ours = std::max(ours, OurRate(server.addr(), n));
    theirs = std::max(theirs, LibmodbusRate(server.port(), n));
  }
  std::printf("read 28 holding registers, %d transactions per round, best of %d\n", n, rounds);
  std::printf("crane ModbusClient : %10.0f transactions/s\n", ours);
  std::printf("libmodbus client   : %10.0f transactions/s\n", theirs);
  std::printf("ratio crane/libmodbus: %.2fx (goal >= 1.0x)\n", theirs > 0 ? ours / theirs : 0.0);
  return ours > 0 && theirs > 0 ? 0 : 1;
}
