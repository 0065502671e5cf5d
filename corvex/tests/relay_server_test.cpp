// The relay built in-process, driven over real sockets on 127.0.0.1.
#include "corvex/relay_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvex/framing.h"
#include "corvex/relay_process.h"
#include "corvex/stop_file_watcher.h"
#include "libcommon/logger.h"
#include "libcommon/testing/test_support.h"
#include "libcommon/testing/wait_until.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using common::testing::WaitUntil;

// A plain blocking TCP client of the relay.
class Peer {
 public:
  explicit Peer(uint16_t port, int rcvbuf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Peer() { close(fd_); }
  bool ok() const { return ok_; }
  // Sends the end of the stream but keeps the socket open.
  void HalfClose() { shutdown(fd_, SHUT_WR); }
  bool Send(const std::string& s) {
    return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until `n` bytes arrived or `timeout` passed.
  std::string Recv(size_t n, std::chrono::milliseconds timeout) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class Tables {
 public:
  ClientManager::TableSink Sink() {
    return [this](const std::string& t) {
      std::lock_guard<std::mutex> lk(mu_);
      tables_.push_back(t);
      cv_.notify_all();
    };
  }
  // Waits until at least `n` tables were printed; the last one.
  std::string Wait(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return tables_.size() >= n; });
    return tables_.size() >= n ? tables_.back() : "";
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu_);
    return tables_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> tables_;
};

const std::string kRegister = "00000000 0001e240 00000600\n";
const std::string kChat = "f00002c8 aGVsbG8=\n";

// Asks for fresh tables until one satisfies `pred`; that table ("" when none
// did in time).
template <typename Pred>
std::string WaitTable(RelayServer& server, Tables& tables, Pred pred) {
  std::string table;
  WaitUntil([&] {
    const size_t before = tables.Count();
    if (!server.RequestTable()) return false;
    table = tables.Wait(before + 1, 2s);
    return pred(table);
  });
  return pred(table) ? table : "";
}

// Waits until the manager has taken `n` registrations for mask 00000600.
bool WaitRegistered(RelayServer& server, Tables& tables, size_t n) {
  return !WaitTable(server, tables, [n](const std::string& t) {
            size_t k = 0;
            for (size_t at = t.find("   00000600 "); at != std::string::npos;
                 at = t.find("   00000600 ", at + 1)) {
              ++k;
            }
            return k >= n;
          }).empty();
}

TEST(RelayServer, ClientTableListsEveryClientSortedWithItsCounters) {
  Tables tables;
  RelayServer server(tables.Sink());
  ASSERT_TRUE(server.Start(0).ok());
  Peer a(server.port()), b(server.port());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.Send(kRegister));
  ASSERT_TRUE(b.Send(kRegister));
  ASSERT_TRUE(WaitRegistered(server, tables, 2));
  ASSERT_TRUE(a.Send(kChat));
  ASSERT_EQ(b.Recv(kChat.size(), 3s), kChat);

  // The writer counts after its write returned; ask until the table has it.
  std::string table = WaitTable(server, tables, [](const std::string& t) {
    return t.find("R       18T") != std::string::npos;
  });
  const std::regex line(
      R"(127\.0\.0\.1:(\d+) +(\d+)R +(\d+)T   00000600 ([0-9a-f]{8})       123456\n)");
  std::vector<std::string> lines;
  for (std::sregex_iterator it(table.begin(), table.end(), line), end; it != end; ++it) {
    lines.push_back(it->str());
  }
  ASSERT_EQ(lines.size(), 2u) << table;
  EXPECT_EQ(lines[0] + lines[1], table);
  EXPECT_LT(lines[0], lines[1]);
  // a: 27 + 18 bytes in, nothing out; b: 27 in, 18 out. Columns are 8 wide.
  EXPECT_NE(table.find("       45R        0T   00000600"), std::string::npos) << table;
  EXPECT_NE(table.find("       27R       18T   00000600"), std::string::npos) << table;
}

TEST(RelayServer, EmptyTableWritesNoLines) {
  Tables tables;
  RelayServer server(tables.Sink());
  ASSERT_TRUE(server.Start(0).ok());
  server.RequestTable();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tables.Count(), 0u);
}

TEST(RelayServer, ShutdownEndsEveryTaskEvenWithAClientThatNeverReads) {
  Tables tables;
  RelayServer server(tables.Sink());
  ASSERT_TRUE(server.Start(0).ok());
  Peer sender(server.port()), stuck(server.port(), 4096), healthy(server.port());
  ASSERT_TRUE(sender.Send(kRegister) && stuck.Send(kRegister) && healthy.Send(kRegister));
  ASSERT_TRUE(WaitRegistered(server, tables, 3));
  // Fill the stuck client's socket buffers but stay below its 128-chunk queue,
  // so it is not dropped and its writer sits in a blocked write.
  std::string line = "f00002c8 " + std::string(32000, 'A') + "\n";
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(sender.Send(line));
    ASSERT_EQ(healthy.Recv(line.size(), 3s).size(), line.size());
  }
  server.BeginShutdown();
  EXPECT_EQ(server.WaitTasks(5s), 0);
}

TEST(RelayServer, ClosedListenerLogsItsErrorAndCountsOutBeforeItsClosingLine) {
  std::mutex mu;
  std::vector<std::string> lines;
  common::Logger::Get().SetSink([&](const std::string& line) {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));  // without the stamp
  });
  {
    TaskGroup tasks;
    ClientManager manager(tasks);
    auto listener = TcpListener::Listen(0);
    ASSERT_TRUE(listener.ok());
    ASSERT_TRUE(tasks.Spawn("listener", [&] { manager.Listen(*listener); }));
    // Close it while it accepts.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lk(mu);
      return !lines.empty();
    }));
    listener->Close();
    EXPECT_EQ(tasks.WaitIdle(5s), 0);
    tasks.JoinAll();
  }
  common::Logger::Get().SetSink({});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "thread count=1");
  EXPECT_NE(lines[1].find("accept tcp "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "thread count=0");
  EXPECT_EQ(lines[3], "listener closed.");
}

TEST(RelayServer, ListeningOnAPortInUseFailsAndStartsNothing) {
  RelayServer first;
  ASSERT_TRUE(first.Start(0).ok());
  RelayServer second;
  auto st = second.Start(first.port());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("listen tcp :"), std::string::npos);
  EXPECT_EQ(second.TaskCount(), 0);
}

TEST(RelayServer, AStreamFasterThanItIsReadArrivesWholeAndInOrderUpToTheSendersEnd) {
  common::Logger::Get().SetSink([](const std::string&) {});  // a line per chunk
  {
    Tables tables;
    RelayServer server(tables.Sink());
    ASSERT_TRUE(server.Start(0).ok());
    Peer a(server.port()), b(server.port()), other_class(server.port());
    ASSERT_TRUE(a.Send(kRegister) && b.Send(kRegister));
    ASSERT_TRUE(other_class.Send("00000000 0001e240 00000100\n"));
    ASSERT_TRUE(WaitRegistered(server, tables, 2));
    ASSERT_FALSE(WaitTable(server, tables, [](const std::string& t) {
                   return t.find("   00000100 ") != std::string::npos;
                 }).empty());
    // Numbered lines of uneven length, many reads' worth, sent in one go so
    // that the relay finds more waiting after every read; the sender ends
    // right after them. Fewer lines than a queue has slots, so no chunking
    // can get a receiver dropped. Lines up to near the line limit: a long
    // line's start held back plus the next read's lines come to more than
    // the limit, and none of those lines may be lost for it.
    std::string stream;
    for (int i = 0; i < 100; ++i) {
      stream += "f00002c8 " + std::to_string(i) + " " +
                std::string(static_cast<size_t>(5000 + i * 7919 % 60000), 'S') + "\n";
    }
    std::string got_a, got_b;
    std::thread read_a([&] { got_a = a.Recv(stream.size(), 20s); });
    std::thread read_b([&] { got_b = b.Recv(stream.size(), 20s); });
    {
      Peer sender(server.port());
      EXPECT_TRUE(sender.Send("00000000 0001e240 00000000\n" + stream));
    }
    read_a.join();
    read_b.join();
    EXPECT_TRUE(got_a == stream) << got_a.size() << " of " << stream.size() << " bytes";
    EXPECT_TRUE(got_b == stream) << got_b.size() << " of " << stream.size() << " bytes";

    // Exactly three full reads and then the end of the stream, all there
    // before the relay looks: the end is found in the middle of a turn, and
    // what came before it still goes out.
    const std::string reg = "00000000 0001e240 00000000\n";
    std::string three;
    for (int i = 0; reg.size() + three.size() < 3 * kReadSize; ++i) {
      const size_t left = 3 * kReadSize - reg.size() - three.size();
      const size_t len = left < 9000 + 20 ? left : 9000;
      std::string l = "f00002c8 " + std::to_string(i) + " ";
      l.append(len - l.size() - 1, 'T');
      three += l + "\n";
    }
    {
      Peer short_sender(server.port());
      EXPECT_TRUE(short_sender.Send(reg + three));
      short_sender.HalfClose();
      EXPECT_TRUE(a.Recv(three.size(), 10s) == three);
      EXPECT_TRUE(b.Recv(three.size(), 10s) == three);
    }
    // Class 0x200 does not reach mask 0x100: the next line for it is the
    // first thing its receiver gets.
    Peer later(server.port());
    ASSERT_TRUE(later.Send("00000000 0001e240 00000000\nf0000100 bGF0ZXI=\n"));
    EXPECT_EQ(other_class.Recv(18, 5s), "f0000100 bGF0ZXI=\n");
  }
  common::Logger::Get().SetSink({});
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(RelayServer, ConnectionBurstsNeitherAddThreadsNorKeepDescriptorsAndLinesKeepFlowing) {
  common::Logger::Get().SetSink([](const std::string&) {});  // tens of thousands of lines
  {
    Tables tables;
    RelayServer server(tables.Sink());
    ASSERT_TRUE(server.Start(0).ok());
    std::vector<std::unique_ptr<Peer>> receivers;
    for (int i = 0; i < 8; ++i) {
      receivers.push_back(std::make_unique<Peer>(server.port()));
      ASSERT_TRUE(receivers.back()->Send(kRegister));
    }
    Peer sender(server.port());
    ASSERT_TRUE(sender.Send("00000000 0001e240 00000000\n"));
    const int64_t steady = 2 + 2 * 9;  // manager, listener, a reader and a writer per client
    ASSERT_TRUE(WaitUntil([&] { return server.TaskCount() == steady; }));
    ASSERT_TRUE(WaitRegistered(server, tables, 8));
    const size_t threads = CountEntries("/proc/self/task");
    const size_t fds = CountEntries("/proc/self/fd");

    constexpr int kBurst = 400;
    const std::string line = "f00002c8 " + std::string(4000, 'L') + "\n";
    for (int burst = 0; burst < 4; ++burst) {
      // Of each three: a silent client, one on another line that sends a
      // chat, and one that half-closes at once but keeps its socket open.
      std::vector<std::unique_ptr<Peer>> burst_peers;
      for (int i = 0; i < kBurst; ++i) {
        burst_peers.push_back(std::make_unique<Peer>(server.port()));
        ASSERT_TRUE(burst_peers.back()->ok());
        if (i % 3 == 1) {
          ASSERT_TRUE(burst_peers.back()->Send("00000000 0000abcd 00000600\n" + kChat));
        }
        if (i % 3 == 2) burst_peers.back()->HalfClose();
      }
      // Every half-closed client is reaped while its peer still holds it;
      // the others are all there, on the same threads as before.
      ASSERT_TRUE(WaitUntil([&] {
        return server.TaskCount() == steady + 2 * (kBurst - kBurst / 3);
      })) << server.TaskCount();
      ASSERT_TRUE(WaitUntil([&] {
        return CountEntries("/proc/self/fd") == fds + kBurst + (kBurst - kBurst / 3);
      })) << CountEntries("/proc/self/fd");
      EXPECT_EQ(CountEntries("/proc/self/task"), threads);

      for (int k = 0; k < 20; ++k) ASSERT_TRUE(sender.Send(line));
      for (auto& r : receivers) ASSERT_EQ(r->Recv(20 * line.size(), 20s).size(), 20 * line.size());

      burst_peers.clear();  // everyone closes
      ASSERT_TRUE(WaitUntil([&] { return server.TaskCount() == steady; })) << server.TaskCount();
      ASSERT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/fd") == fds; }))
          << CountEntries("/proc/self/fd") << " descriptors, " << fds << " before the burst";
    }
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  }
  common::Logger::Get().SetSink({});
}

class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto signals = common::SignalQueue::Create(2);
    ASSERT_TRUE(signals.ok());
    signals_ = std::move(*signals);
    auto w = StopFileWatcher::Create();
    ASSERT_TRUE(w.ok());
    watcher_ = std::move(*w);
    ASSERT_TRUE(watcher_->Watch(dir_.path()).ok());
    dir_.Write("corvex.txt", "");
    dir_.Write("other.txt", "");
    ASSERT_TRUE(server_.Start(0).ok());
    loop_ = std::thread([this] {
      reason_ = RunMainLoop(server_, *watcher_, *signals_, dir_.File("corvex.txt"), 30ms);
      done_ = true;
    });
  }
  void TearDown() override {
    if (loop_.joinable()) {
      if (!done_) signals_->TryPush(common::ExitSignal::kInterrupt);
      loop_.join();
    }
  }
  bool EndsWithin(std::chrono::milliseconds t) {
    auto end = std::chrono::steady_clock::now() + t;
    while (!done_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    if (done_) loop_.join();
    return done_;
  }

  common::testing::TempDir dir_;
  Tables tables_;
  RelayServer server_{tables_.Sink()};
  std::unique_ptr<StopFileWatcher> watcher_;
  std::unique_ptr<common::SignalQueue> signals_;
  std::thread loop_;
  std::atomic<bool> done_{false};
  StopReason reason_{};
};

TEST_F(MainLoopTest, AsksForTheTableEveryPeriodAndStopsOnlyWhenTheStopFileIsDeleted) {
  Peer p(server_.port());
  ASSERT_TRUE(p.Send(kRegister));
  EXPECT_NE(tables_.Wait(3, 3s), "");  // three periods, three tables

  dir_.Write("corvex.txt", "changed");
  std::rename(dir_.File("corvex.txt").c_str(), dir_.File("moved.txt").c_str());
  std::rename(dir_.File("moved.txt").c_str(), dir_.File("corvex.txt").c_str());
  std::remove(dir_.File("other.txt").c_str());
  EXPECT_FALSE(EndsWithin(300ms));

  std::remove(dir_.File("corvex.txt").c_str());
  ASSERT_TRUE(EndsWithin(3s));
  EXPECT_EQ(reason_, StopReason::kStopFile);
}

TEST_F(MainLoopTest, CtrlCStops) {
  ASSERT_TRUE(signals_->TryPush(common::ExitSignal::kInterrupt));
  ASSERT_TRUE(EndsWithin(3s));
  EXPECT_EQ(reason_, StopReason::kInterrupt);
}

}  // namespace
}  // namespace corvex
