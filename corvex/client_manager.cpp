#include "corvex/client_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "corvex/framing.h"
#include "corvex/registration.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"

namespace corvex {
namespace {

using common::Logf;

constexpr size_t kWriteBatch = 64;
constexpr auto kSpin = std::chrono::microseconds(50);

void WriteStdout(const std::string& table) {
  fwrite(table.data(), 1, table.size(), stdout);
  fflush(stdout);
}

void LogText(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line.append(text);
  common::Logger::Get().Line(line);
}

}  // namespace

ClientManager::ClientManager(TaskGroup& tasks, TableSink sink, std::shared_ptr<ClientIds> ids)
    : tasks_(tasks),
      sink_(sink ? std::move(sink) : TableSink(WriteStdout)),
      ids_(ids ? std::move(ids) : std::make_shared<ClientIds>()) {}

std::string ClientManager::TableLine(const std::string& remote, uint32_t rx, uint32_t tx,
                                     uint32_t mask, uint32_t id, uint32_t relay_id) {
  return common::Sprintf("%s %8uR %8uT   %08x %08x %12u\n", remote.c_str(), rx, tx, mask, id,
                         relay_id);
}

void ClientManager::add(std::shared_ptr<Client> c) {
  Client* key = c.get();
  clients_.emplace(key, std::move(c));
  Logf("------------------Added new connection");
}

void ClientManager::terminate(Client* c) {
  auto it = clients_.find(c);
  if (it == clients_.end()) return;
  std::shared_ptr<Client> keep = std::move(it->second);
  clients_.erase(it);
  keep->data().Close();
  // A client that stopped reading may hold its writer in a socket write;
  // shutting the socket down lets that write fail so the writer can end.
  keep->Disconnect();
}

void ClientManager::Start() {
  for (;;) {
    auto ev = inbox_.Take(std::chrono::milliseconds(0));
    // Stay awake a moment for the next request, as the writers do.
    for (auto until = std::chrono::steady_clock::now() + kSpin;
         !ev && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
      ev = inbox_.Take(std::chrono::milliseconds(0));
    }
    if (!ev) ev = inbox_.Take(std::chrono::seconds(1));
    if (!ev) continue;
    switch (ev->kind) {
      case ManagerInbox::Kind::kRegister:
        add(std::move(ev->client));
        break;
      case ManagerInbox::Kind::kUnregister: {
        auto it = clients_.find(ev->client.get());
        if (it == clients_.end()) break;  // dropped already
        it->second->data().Close();
        clients_.erase(it);
        Logf("------------------A connection has terminated");
        break;
      }
      case ManagerInbox::Kind::kBroadcast:
        route(ev->item);
        break;
      case ManagerInbox::Kind::kInfo:
        printTable();
        break;
      case ManagerInbox::Kind::kQuit: {
        for (auto& c : inbox_.Close()) add(std::move(c));
        std::vector<Client*> all;
        for (auto& [key, c] : clients_) all.push_back(key);
        for (Client* c : all) {
          terminate(c);
          Logf("------------------A connection has terminated");
        }
        Logf("manager closed.");
        return;
      }
    }
  }
}

void ClientManager::route(const RelayItem& item) {
  const std::string_view text = item.chunk.view();
  std::optional<uint32_t> cls;
  bool parsed = false;
  std::vector<Client*> overflowed;
  for (auto& [key, x] : clients_) {
    if (x->id() == item.sender_id) continue;
    if (x->relay_id() != item.relay_id) continue;
    if (!parsed) {
      cls = MessageClass(text);
      parsed = true;
    }
    if (!cls) {
      LogText("convert hex err: ", text);
      continue;
    }
    if (!MaskTakes(x->mask(), *cls)) continue;
    if (!x->data().TryPush(item.chunk)) {
      Logf("------------------full %s", x->remote().c_str());
      overflowed.push_back(key);
    }
  }
  for (Client* c : overflowed) terminate(c);
}

void ClientManager::printTable() {
  std::vector<std::string> lines;
  lines.reserve(clients_.size());
  for (auto& [key, c] : clients_) {
    lines.push_back(
        TableLine(c->remote(), c->rxcnt(), c->txcnt(), c->mask(), c->id(), c->relay_id()));
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (auto& l : lines) joined += l;
  common::Logger::Get().Line("");
  if (!joined.empty()) sink_(joined);
}

void ClientManager::Listen(TcpListener& listener) {
  for (;;) {
    auto conn = listener.Accept();
    if (!conn) {
      common::Logger::Get().Line(conn.error().Message());
      tasks_.Leave();  // its count drops before its closing line
      Logf("listener closed.");
      return;
    }
    auto client = std::make_shared<Client>(ids_, ids_->Acquire(), std::move(*conn));
    if (!inbox_.PutRegister(client)) {
      client->Disconnect();  // the manager has quit: shutting down
      continue;
    }
    if (!tasks_.Spawn("receive", [this, client] { Receive(client); })) {
      inbox_.PutUnregister(client);
      client->Disconnect();
      continue;
    }
    // Without a writer the reader sees the shutdown and posts the leaving notice.
    if (!tasks_.Spawn("send", [this, client] { Send(client); })) client->Disconnect();
  }
}

void ClientManager::Receive(const std::shared_ptr<Client>& client) {
  LineFramer framer;
  for (;;) {
    auto buf = LineFramer::NewReadBuffer();
    auto n = client->Read(buf.get(), kReadSize);
    if (!n) {
      inbox_.PutUnregister(client);  // refused only once the manager has quit
      client->Disconnect();
      Logf("receive closed.");
      return;
    }
    auto out = framer.Push(std::move(buf), *n);
    if (out.error) Logf("%s", out.error);
    if (out.chunk) ProcessLine(*client, *out.chunk);
  }
}

void ClientManager::Send(const std::shared_ptr<Client>& client) {
  auto& q = client->data();
  std::vector<Chunk> batch;
  for (;;) {
    auto chunk = q.TryPop();
    // While a stream is flowing the next chunk is usually microseconds away;
    // waiting for it awake spares the manager a thread wake-up per chunk.
    for (auto until = std::chrono::steady_clock::now() + kSpin;
         !chunk && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
      chunk = q.TryPop();
    }
    if (!chunk) chunk = q.Pop(std::chrono::seconds(1));
    if (!chunk) {
      if (q.Closed() && q.Size() == 0) break;
      continue;
    }
    // What queued up meanwhile goes out in the same system call, in order.
    batch.clear();
    batch.push_back(std::move(*chunk));
    while (batch.size() < kWriteBatch) {
      auto more = q.TryPop();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    (void)client->Write(batch);  // a failed write shows up as the reader's failure
  }
  Logf("send closed.");
  client->Disconnect();
}

void ClientManager::ProcessLine(Client& client, const Chunk& chunk) {
  const uint32_t relay_id = client.relay_id();
  if (relay_id != 0) {
    std::string_view text = chunk.view();
    std::string line = common::Sprintf("(%zu)--->", chunk.size);
    line.append(text.substr(0, 64));
    if (text.size() > 64) line.append("...");
    common::Logger::Get().Line(line);
    inbox_.PutBroadcast(RelayItem{chunk, client.id(), relay_id});  // dropped once quitting
    return;
  }
  Registration reg{relay_id, client.mask()};
  size_t used = ScanForRegistration(chunk.view(), reg, [](std::string_view line) {
    LogText(common::Sprintf("(%zu)--->", line.size()), line);
  });
  client.SetRegistration(reg);
  // Lines that came in the same read behind the registration line are
  // traffic like any other.
  if (reg.relay_id != 0 && used < chunk.size) ProcessLine(client, chunk.Tail(used));
}

}  // namespace corvex
