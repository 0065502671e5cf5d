#include "corvex/client_manager.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "corvex/event_loops.h"
#include "corvex/framing.h"
#include "corvex/registration.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"

namespace corvex {
namespace {

using common::Logf;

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

ClientManager::ClientManager(TaskGroup& tasks, TableSink sink, std::shared_ptr<ClientIds> ids,
                             size_t loops)
    : tasks_(tasks),
      sink_(sink ? std::move(sink) : TableSink(WriteStdout)),
      ids_(ids ? std::move(ids) : std::make_shared<ClientIds>()),
      loops_(std::make_unique<EventLoops>(loops)) {}

ClientManager::~ClientManager() {
  // No handler may run once the members it uses start going away.
  loops_->Stop();
}

std::string ClientManager::TableLine(const std::string& remote, uint32_t rx, uint32_t tx,
                                     uint32_t mask, uint32_t id, uint32_t relay_id) {
  return common::Sprintf("%s %8uR %8uT   %08x %08x %12u\n", remote.c_str(), rx, tx, mask, id,
                         relay_id);
}

void ClientManager::add(std::shared_ptr<Client> c) {
  Client* key = c.get();
  clients_.emplace(key, std::move(c));
  routes_changed_ = true;
  Logf("------------------Added new connection");
}

void ClientManager::terminate(Client* c) {
  auto it = clients_.find(c);
  if (it == clients_.end()) return;
  std::shared_ptr<Client> keep = std::move(it->second);
  clients_.erase(it);
  routes_changed_ = true;
  keep->CloseQueue();
  // A client that stopped reading would keep its writer waiting for room in
  // the socket for ever; shutting the socket down fails that write so the
  // writer can end.
  keep->Disconnect();
}

void ClientManager::publish() {
  if (!routes_changed_) return;
  routes_changed_ = false;
  auto next = std::make_shared<Routes>();
  next->reserve(clients_.size());
  for (auto& [key, c] : clients_) next->push_back(c);
  std::shared_ptr<const Routes> old;
  {
    std::lock_guard<std::mutex> lk(routes_mu_);
    old = std::exchange(routes_, std::move(next));
  }
  // `old` goes here, outside the lock (a reader may still hold it).
}

std::shared_ptr<const ClientManager::Routes> ClientManager::routes() const {
  std::lock_guard<std::mutex> lk(routes_mu_);
  return routes_;
}

void ClientManager::Start() {
  for (;;) {
    auto ev = inbox_.Take(std::chrono::milliseconds(0));
    if (!ev) {
      // Nothing more pending: a burst of changes is published as one copy.
      publish();
      ev = inbox_.Take(std::chrono::seconds(1));
    }
    if (!ev) continue;
    switch (ev->kind) {
      case ManagerInbox::Kind::kRegister:
        add(std::move(ev->client));
        break;
      case ManagerInbox::Kind::kUnregister: {
        auto it = clients_.find(ev->client.get());
        if (it == clients_.end()) break;  // dropped already
        it->second->CloseQueue();
        clients_.erase(it);
        routes_changed_ = true;
        // Dropped for overflow, its drop notice still on the way.
        if (ev->client->dropped()) break;
        Logf("------------------A connection has terminated");
        break;
      }
      case ManagerInbox::Kind::kDropped:
        // Its reader closed its queue and logged the drop.
        if (clients_.erase(ev->client.get()) != 0) routes_changed_ = true;
        break;
      case ManagerInbox::Kind::kInfo:
        publish();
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
        publish();  // nobody left to route to
        Logf("manager closed.");
        return;
      }
    }
  }
}

void ClientManager::route(const Client& sender, uint32_t relay_id, const Chunk& chunk, Turn& turn) {
  if (!turn.routes) turn.routes = routes();
  std::optional<uint32_t> cls;
  bool parsed = false;
  for (const auto& x : *turn.routes) {
    if (x->id() == sender.id()) continue;
    if (x->relay_id() != relay_id) continue;
    if (!parsed) {
      cls = MessageClass(chunk.head());  // a split chunk's first run holds the class
      parsed = true;
    }
    if (cls) break;  // masks are looked at on delivery
    LogText("convert hex err: ", chunk.Text());
  }
  if (cls) turn.chunks.push_back({chunk, relay_id, *cls});
}

void ClientManager::deliver(const Client& sender, Turn& turn) {
  if (turn.chunks.empty()) return;
  std::array<const Chunk*, kReadsPerTurn> mine;
  for (const auto& x : *turn.routes) {
    if (x->id() == sender.id()) continue;
    // The chunks' buffers are shared, never copied per receiver. A client
    // that left or was dropped already has a closed queue and is skipped.
    Client::PushResult put = Client::PushResult::kQueued;
    size_t n = 0;
    for (size_t i = 0; i < turn.chunks.size() && put == Client::PushResult::kQueued; ++i) {
      const Turn::Routed& r = turn.chunks[i];
      if (x->relay_id() == r.relay_id && MaskTakes(x->mask(), r.cls)) mine[n++] = &r.chunk;
      if (n == mine.size() || (n > 0 && i + 1 == turn.chunks.size())) {
        put = x->Push(std::span<const Chunk* const>(mine.data(), n));
        n = 0;
      }
    }
    if (put == Client::PushResult::kFull && x->MarkDropped()) {
      Logf("------------------full %s", x->remote().c_str());
      x->CloseQueue();
      // A client that stopped reading would keep its writer waiting for
      // room in the socket for ever; shutting the socket down fails that
      // write so the writer can end.
      x->Disconnect();
      inbox_.PutDropped(x);  // refused only once the manager has quit
    }
  }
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
  // The table follows its stamp line on the console, though the log is
  // written out in batches.
  common::Logger::Get().Flush();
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
    auto client = Client::Create(ids_, ids_->Acquire(), loops_->Pick(), std::move(*conn), *this);
    if (!client) {
      common::Logger::Get().Line(client.error().Message());
      continue;
    }
    if (!inbox_.PutRegister(*client)) continue;  // the manager has quit: shutting down
    tasks_.Enter();                              // its reader
    tasks_.Enter();                              // its writer
    (*client)->Start();
  }
}

void ClientManager::OnReceived(const std::shared_ptr<Client>& client,
                               std::span<Client::Events::Read> reads) {
  // One per loop thread, kept for its room; empty between turns, so it holds
  // no buffer and no client.
  thread_local Turn turn;
  turn.chunks.clear();  // in case the last turn ended in a throw
  turn.routes.reset();
  for (Client::Events::Read& r : reads) {
    auto out = client->framer().Push(std::move(r.buf), r.n);
    if (out.error) Logf("%s", out.error);
    if (out.chunk) processLine(client, *out.chunk, turn);
    if (out.rest) processLine(client, *out.rest, turn);
  }
  deliver(*client, turn);
  turn.chunks.clear();
  turn.routes.reset();
}

void ClientManager::OnReceiveEnded(const std::shared_ptr<Client>& client) {
  auto put =
      inbox_.PutUnregister(client, [this, client] { client->Post([this] { receiveClosed(); }); });
  if (put != ManagerInbox::Put::kParked) receiveClosed();  // refused only once the manager has quit
}

void ClientManager::receiveClosed() {
  Logf("receive closed.");
  tasks_.Exit();
}

void ClientManager::OnSendEnded(const std::shared_ptr<Client>&) {
  Logf("send closed.");
  tasks_.Exit();
}

void ClientManager::processLine(const std::shared_ptr<Client>& client, const Chunk& chunk,
                                Turn& turn) {
  const uint32_t relay_id = client->relay_id();
  if (relay_id != 0) {
    // One line per relayed chunk, put together on the stack.
    char line[96];  // "(" 20 digits ")--->", 64 bytes, "..."
    size_t n = static_cast<size_t>(snprintf(line, sizeof line, "(%zu)--->", chunk.size));
    n += chunk.CopyHead(line + n, 64);
    if (chunk.size > 64) {
      memcpy(line + n, "...", 3);
      n += 3;
    }
    common::Logger::Get().Line(std::string_view(line, n));
    route(*client, relay_id, chunk, turn);
    return;
  }
  Registration reg{relay_id, client->mask()};
  // A client's first lines only: the copy of a split chunk costs nothing here.
  if (chunk.split()) return processLine(client, chunk.Joined(), turn);
  size_t used = ScanForRegistration(chunk.head(), reg, [](std::string_view line) {
    LogText(common::Sprintf("(%zu)--->", line.size()), line);
  });
  client->SetRegistration(reg);
  // Lines that came in the same read behind the registration line are
  // traffic like any other.
  if (reg.relay_id != 0 && used < chunk.size) processLine(client, chunk.Tail(used), turn);
}

}  // namespace corvex
