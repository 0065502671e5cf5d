#include "corvex/client.h"

namespace corvex {

Client::Client(std::shared_ptr<ClientIds> ids, uint32_t id, TcpConn conn)
    : ids_(std::move(ids)), id_(id), conn_(std::move(conn)) {}

Client::~Client() {
  if (ids_) ids_->Release(id_);
}

void Client::SetRegistration(const Registration& reg) {
  mask_.store(reg.mask);
  relay_id_.store(reg.relay_id);
}

common::Result<size_t> Client::Read(char* buf, size_t cap) {
  auto n = conn_.Read(buf, cap);
  if (n.ok()) rxcnt_.fetch_add(static_cast<uint32_t>(*n), std::memory_order_relaxed);
  return n;
}

common::Status Client::Write(const std::vector<Chunk>& chunks) {
  std::vector<std::string_view> parts;
  parts.reserve(chunks.size());
  size_t total = 0;
  for (const auto& c : chunks) {
    parts.push_back(c.view());
    total += c.size;
  }
  std::lock_guard<std::mutex> lk(write_mu_);
  auto st = conn_.Write(parts);
  txcnt_.fetch_add(static_cast<uint32_t>(total), std::memory_order_relaxed);
  return st;
}

}  // namespace corvex
