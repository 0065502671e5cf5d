/*
 * Serves Modbus TCP on loopback from one background thread per server, while tests change
 * registers and inspect traffic from their own threads. Each thread loops over poll with a 10 ms
 * timeout, accepts connections, records each request and then answers it, through libmodbus and a
 * register map or with bytes from a test handler. A mutex guards what both sides touch. Sockets
 * are opened and closed on the server thread while it runs, so going away and resuming are
 * requests that the loop carries out between rounds. Destructors set a stop flag and join before
 * they free anything the loop uses.
 */
#include "crane/plc_link/tests/modbus_test_server.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace crane::testing {
namespace {

// Port 0 lets the kernel choose, and getsockname then reports the port it chose. On failure the
// result is -1 and `*bound_port` is left alone.
int ListenLoopback(int port, int* bound_port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Without this, binding the same port again can fail while old connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *bound_port = ntohs(sa.sin_port);
  return fd;
}

// Fields are big-endian: bytes 04 12 give address 1042. Twelve bytes cover the 7-byte header,
// function, address and count; a shorter frame keeps its bytes but leaves those fields 0.
SeenRequest Describe(const uint8_t* q, size_t n, int connection) {
  SeenRequest r;
  r.frame.assign(reinterpret_cast<const char*>(q), n);
  r.connection = connection;
  if (n >= 12) {
    r.transaction = static_cast<uint16_t>(q[0] << 8 | q[1]);
    r.unit = q[6];
    r.function = q[7];
    r.addr = static_cast<uint16_t>(q[8] << 8 | q[9]);
    r.count = static_cast<uint16_t>(q[10] << 8 | q[11]);
  }
  return r;
}

// TCP may deliver a frame in pieces, so this reads on until `n` bytes are there. False means the
// peer closed or the read failed; an interrupted call is retried.
bool ReadFull(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

struct LibmodbusServer::Impl {
  modbus_t* ctx = nullptr;
  modbus_mapping_t* map = nullptr;
  std::mutex mu;  // mapping, requests, counters, requests to the thread
  std::condition_variable cv;
  std::vector<SeenRequest> seen;
  int connections = 0;
  // -1 while the server is away. This and `clients` change only on the server thread once it runs,
  // under the lock, so that thread may read them without it.
  int listen_fd = -1;
  std::vector<std::pair<int, int>> clients;  // fd, connection number
  bool stop = false;
  bool away_req = false, resume_req = false;
  bool resume_ok = false;
  int generation = 0;  // bumped when a request to the thread is done
  std::thread thread;
};

LibmodbusServer::LibmodbusServer(Options opts) : impl_(new Impl), opts_(std::move(opts)) {
  impl_->ctx = modbus_new_tcp("127.0.0.1", 0);  // only used to parse and reply
  // 2000 coils and 2000 holding registers, with no discrete inputs and no input registers.
  impl_->map = modbus_mapping_new(2000, 0, 2000, 0);
  impl_->listen_fd = ListenLoopback(0, &port_);
  // Started last, because the loop uses the context, the map and the listener at once.
  impl_->thread = std::thread([this] { run(); });
}

LibmodbusServer::~LibmodbusServer() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stop = true;
  }
  // The loop sees `stop` at the start of its next round. Sockets and map may go only after the
  // join, as the loop uses them without checking again.
  impl_->thread.join();
  for (auto& c : impl_->clients) close(c.first);
  if (impl_->listen_fd >= 0) close(impl_->listen_fd);
  modbus_mapping_free(impl_->map);
  modbus_free(impl_->ctx);
  delete impl_;
}

// `addr` must be below 2000, the size of the map.
void LibmodbusServer::SetRegister(uint16_t addr, uint16_t value) {
  std::lock_guard lk(impl_->mu);
  impl_->map->tab_registers[addr] = value;
}

// Both words change under one lock, so no reply carries half a value. 300000000 is 0x11E1A300,
// which stores 0xA300 at `addr` and 0x11E1 at `addr` + 1.
void LibmodbusServer::SetInt32(uint16_t addr, int32_t value) {
  std::lock_guard lk(impl_->mu);
  const auto u = static_cast<uint32_t>(value);
  impl_->map->tab_registers[addr] = static_cast<uint16_t>(u & 0xFFFF);
  impl_->map->tab_registers[addr + 1] = static_cast<uint16_t>(u >> 16);
}

void LibmodbusServer::SetRegisters(std::initializer_list<std::pair<uint16_t, uint16_t>> values) {
  std::lock_guard lk(impl_->mu);
  for (const auto& [addr, value] : values) impl_->map->tab_registers[addr] = value;
}

uint16_t LibmodbusServer::Register(uint16_t addr) {
  std::lock_guard lk(impl_->mu);
  return impl_->map->tab_registers[addr];
}

int32_t LibmodbusServer::Int32(uint16_t addr) {
  std::lock_guard lk(impl_->mu);
  // The high word is widened to unsigned before the shift, so a negative value does not overflow:
  // 0xFFFF and 0xFE0C give -500.
  return static_cast<int32_t>(static_cast<uint32_t>(impl_->map->tab_registers[addr + 1]) << 16 |
                              impl_->map->tab_registers[addr]);
}

void LibmodbusServer::SetCoil(uint16_t addr, bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->map->tab_bits[addr] = on ? 1 : 0;
}

bool LibmodbusServer::Coil(uint16_t addr) {
  std::lock_guard lk(impl_->mu);
  return impl_->map->tab_bits[addr] != 0;
}

void LibmodbusServer::SetReplyDelay(std::chrono::milliseconds d) {
  std::lock_guard lk(impl_->mu);
  opts_.reply_delay = d;
}

// The function is called on the server thread with the lock held, so it must not call back into
// this server.
void LibmodbusServer::SetRefuseRead(std::function<bool(uint16_t, uint16_t)> fn) {
  std::lock_guard lk(impl_->mu);
  opts_.refuse_read = std::move(fn);
}

std::vector<SeenRequest> LibmodbusServer::Requests() {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

void LibmodbusServer::ClearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->seen.clear();
}

// `pred` runs with the lock held and must look only at the list it is given; calling Requests()
// from it would deadlock. Returns false if the time runs out first.
bool LibmodbusServer::WaitFor(const std::function<bool(const std::vector<SeenRequest>&)>& pred,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return pred(impl_->seen); });
}

int LibmodbusServer::Connections() {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

void LibmodbusServer::GoAway() {
  std::unique_lock lk(impl_->mu);
  impl_->away_req = true;
  // Read under the same lock that sets the request, so the thread cannot finish it before the old
  // number is known. On return the sockets are closed.
  const int gen = impl_->generation;
  impl_->cv.wait(lk, [&] { return impl_->generation != gen; });
}

// Waits like GoAway, then tells whether the port could be bound again.
bool LibmodbusServer::Resume() {
  std::unique_lock lk(impl_->mu);
  impl_->resume_req = true;
  const int gen = impl_->generation;
  impl_->cv.wait(lk, [&] { return impl_->generation != gen; });
  return impl_->resume_ok;
}

void LibmodbusServer::run() {
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  while (true) {
    {
      std::lock_guard lk(impl_->mu);
      if (impl_->stop) return;
      if (impl_->away_req) {
        impl_->away_req = false;
        for (auto& c : impl_->clients) close(c.first);
        impl_->clients.clear();
        if (impl_->listen_fd >= 0) close(impl_->listen_fd);
        impl_->listen_fd = -1;
        impl_->generation++;
        impl_->cv.notify_all();
      }
      if (impl_->resume_req) {
        impl_->resume_req = false;
        int port = 0;
        // Binds the original port, so addr() stays valid for clients that reconnect.
        impl_->listen_fd = ListenLoopback(port_, &port);
        impl_->resume_ok = impl_->listen_fd >= 0;
        impl_->generation++;
        impl_->cv.notify_all();
      }
    }
    std::vector<pollfd> fds;
    if (impl_->listen_fd >= 0) fds.push_back({impl_->listen_fd, POLLIN, 0});
    for (auto& c : impl_->clients) fds.push_back({c.first, POLLIN, 0});
    // The timeout bounds how long a stop, GoAway or Resume waits on an idle server. While away
    // with no sockets it is a plain 10 ms sleep.
    if (poll(fds.data(), fds.size(), 10) <= 0) continue;
    size_t i = 0;
    if (impl_->listen_fd >= 0) {
      if (fds[0].revents & POLLIN) {
        const int fd = accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard lk(impl_->mu);
          // The new connection is not in `fds` yet, so its first request is picked up in the next
          // round.
          impl_->clients.push_back({fd, ++impl_->connections});
        }
      }
      i = 1;
    }
    std::vector<int> closed;
    for (; i < fds.size(); ++i) {
      // Hang-ups and errors go on to the receive call as well, where they fail and get the socket
      // closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int fd = fds[i].fd;
      int conn_no = 0;
      for (auto& c : impl_->clients) {
        if (c.first == fd) conn_no = c.second;
      }
      // One context serves all connections, so it must point at this socket before the receive and
      // the reply.
      modbus_set_socket(impl_->ctx, fd);
      const int rc = modbus_receive(impl_->ctx, query);
      if (rc <= 0) {
        // -1 means the connection ended or failed. A result of 0 calls for no reply and keeps the
        // connection.
        if (rc < 0) closed.push_back(fd);
        continue;
      }
      std::chrono::milliseconds delay;
      bool refuse = false;
      {
        std::lock_guard lk(impl_->mu);
        // Recorded before the reply, so a client that has its answer will find the request in the
        // list.
        impl_->seen.push_back(Describe(query, static_cast<size_t>(rc), conn_no));
        delay = opts_.reply_delay;
        const SeenRequest& r = impl_->seen.back();
        if (r.function == 3 && opts_.refuse_read) refuse = opts_.refuse_read(r.addr, r.count);
      }
      impl_->cv.notify_all();
      // Sleeps without the lock, so tests can still read and change state. The other connections
      // wait too, since one thread serves them all.
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      {
        std::lock_guard lk(impl_->mu);
        if (refuse) {
          modbus_reply_exception(impl_->ctx, query, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        } else {
          // Reads or writes the map, hence the lock. A written register is changed before the
          // client gets its answer, so a test can check it right after the call.
          modbus_reply(impl_->ctx, query, rc, impl_->map);
        }
      }
      if (opts_.close_after_reply) closed.push_back(fd);
    }
    if (!closed.empty()) {
      std::lock_guard lk(impl_->mu);
      // Closed only after the loop over `fds`, so no descriptor is reused or removed while that
      // loop still refers to it.
      for (int fd : closed) {
        for (auto it = impl_->clients.begin(); it != impl_->clients.end(); ++it) {
          if (it->first == fd) {
            close(fd);
            impl_->clients.erase(it);
            break;
          }
        }
      }
    }
  }
}

// ---- RawModbusServer ----

RawModbusServer::RawModbusServer(Handler h) : handler_(std::move(h)) {
  listen_fd_ = ListenLoopback(0, &port_);
  thread_ = std::thread([this] { run(); });
}

RawModbusServer::~RawModbusServer() {
  // The loop notices this within one poll round and closes its client sockets itself, which leaves
  // only the listener for here.
  stop_ = true;
  thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::vector<SeenRequest> RawModbusServer::Requests() {
  std::lock_guard lk(mu_);
  return seen_;
}

int RawModbusServer::Connections() {
  std::lock_guard lk(mu_);
  return connections_;
}

// The length field is written as given and not checked against `pdu`, so a test can send a wrong
// one. The protocol id is 0 and the unit is 1.
std::string RawModbusServer::Frame(uint16_t tx, uint16_t length_field, const std::string& pdu) {
  std::string f;
  f.push_back(static_cast<char>(tx >> 8));
  f.push_back(static_cast<char>(tx & 0xFF));
  f.push_back(0);
  f.push_back(0);
  f.push_back(static_cast<char>(length_field >> 8));
  f.push_back(static_cast<char>(length_field & 0xFF));
  f.push_back(1);
  f += pdu;
  return f;
}

std::string RawModbusServer::Answer(const SeenRequest& req, const std::string& pdu) {
  // The length counts the unit byte as well: a 4-byte PDU with one register gets length 5.
  return Frame(req.transaction, static_cast<uint16_t>(pdu.size() + 1), pdu);
}

std::string RawModbusServer::Registers(const std::vector<uint16_t>& regs) {
  std::string p;
  p.push_back(3);
  // The byte count is one byte, so at most 127 registers fit. Two registers give 4, and a value of
  // 1200 follows as 04 B0.
  p.push_back(static_cast<char>(regs.size() * 2));
  for (uint16_t v : regs) {
    p.push_back(static_cast<char>(v >> 8));
    p.push_back(static_cast<char>(v & 0xFF));
  }
  return p;
}

void RawModbusServer::run() {
  std::vector<std::pair<int, int>> clients;
  int n = 0;
  while (!stop_) {
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    for (auto& c : clients) fds.push_back({c.first, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 10) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard lk(mu_);
        clients.push_back({fd, ++connections_});
      }
    }
    std::vector<int> closed;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int fd = fds[i].fd;
      // The listener is entry 0, so entry i belongs to client i - 1. That holds because new
      // clients are appended and closed ones leave only after this loop.
      const int conn_no = clients[i - 1].second;
      uint8_t buf[300];
      if (!ReadFull(fd, buf, 7)) {
        closed.push_back(fd);
        continue;
      }
      const size_t len = static_cast<size_t>(buf[4] << 8 | buf[5]);
      // The length counts from the unit byte, which has already been read, so len - 1 bytes
      // remain: 6 means 5 more and a 12-byte frame. The upper limit gives 260 bytes in all, which
      // fits `buf`.
      if (len < 2 || len > 254 || !ReadFull(fd, buf + 7, len - 1)) {
        closed.push_back(fd);
        continue;
      }
      const SeenRequest req = Describe(buf, 6 + len, conn_no);
      {
        std::lock_guard lk(mu_);
        seen_.push_back(req);
      }
      // Called without the lock, so a handler may use Requests(). The count runs across all
      // connections.
      const Reply reply = handler_(req, ++n);
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test.
      if (!reply.bytes.empty()) send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      if (reply.reset) {
        // Gives the bytes time to arrive, since a reset can discard data the peer has not read
        // yet. The zero linger time then makes close send the reset.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      if (reply.close || reply.reset) closed.push_back(fd);
    }
    for (int fd : closed) {
      close(fd);
      for (auto it = clients.begin(); it != clients.end(); ++it) {
        if (it->first == fd) {
          clients.erase(it);
          break;
        }
      }
    }
  }
  for (auto& c : clients) close(c.first);
}

}  // namespace crane::testing
