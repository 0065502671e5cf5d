/*
 * Gives tests a raw loopback TCP client and the hex and frame helpers to drive it with exact
 * bytes. Frame builds a request from hex text, Send pushes it out, and Receive, WaitClosed or
 * Silent watch the peer's response within a time limit. Hex turns received bytes back into text
 * for comparison. A failed connection leaves fd_ at -1, so check connected() before using the
 * stream.
 */
#include "plc/tests/plc_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace plc::testing {

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Turns off Nagle's algorithm, so a small write goes out at once instead of waiting for earlier
  // data to be acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(const std::vector<uint8_t>& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Bytes gathered before a time-out or close are dropped with the nullopt, so a later call cannot
// pick them up.
std::optional<std::vector<uint8_t>> RawConnection::Receive(size_t n,
                                                           std::chrono::milliseconds timeout) {
  std::vector<uint8_t> out(n);
  size_t have = 0;
  // One deadline covers the whole loop, so a peer that trickles bytes cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (have < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    ssize_t r = ::recv(fd_, out.data() + have, n - have, 0);
    if (r <= 0) return std::nullopt;
    have += static_cast<size_t>(r);
  }
  return out;
}

bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) return true;  // EOF or reset
  }
}

// Needs a connected socket, since poll ignores a negative descriptor and would simply time out. A
// close by the peer also wakes poll and counts as not silent.
bool RawConnection::Silent(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 0;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> b;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  // Takes digits in pairs after the blanks are gone, so 01f4 gives 01 and f4; an odd last digit is
  // dropped.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return b;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (uint8_t c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

std::vector<uint8_t> Frame(uint16_t transaction, const std::string& pdu_hex, uint8_t unit,
                           uint16_t protocol, int length_override) {
  std::vector<uint8_t> pdu = FromHex(pdu_hex);
  // The field counts the unit byte plus the PDU: "03 01f6 0001" is 5 bytes and gives 6. An
  // override changes only this field, not the bytes sent.
  int length = length_override >= 0 ? length_override : static_cast<int>(pdu.size()) + 1;
  // Sized up front: g++ 12 misreads an insert after a 7-byte initializer.
  std::vector<uint8_t> f(7 + pdu.size());
  const uint16_t fields[3] = {transaction, protocol, static_cast<uint16_t>(length)};
  for (int k = 0; k < 3; ++k) {
    // Header fields go high byte first, as Modbus TCP requires.
    f[2 * k] = static_cast<uint8_t>(fields[k] >> 8);
    f[2 * k + 1] = static_cast<uint8_t>(fields[k] & 0xFF);
  }
  f[6] = unit;
  std::copy(pdu.begin(), pdu.end(), f.begin() + 7);
  return f;
}

}  // namespace plc::testing
