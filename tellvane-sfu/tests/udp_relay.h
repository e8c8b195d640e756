#pragma once
// A UDP relay on 127.0.0.1 between a test peer and one of our transports, for links that lose
// datagrams: the peer is given the relay's port in place of the transport's candidate, the
// transport learns the relay as a peer-reflexive candidate. Each way drops datagrams at random
// with its own probability, or all of them while blocked; what the transport sends is counted
// whether it passes or not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tv::rtc::test {

class UdpRelay {
 public:
  UdpRelay() {
    for (int* fd : {&near_, &far_}) {
      *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    ::close(near_);
    ::close(far_);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // The transport's candidate as the peer should see it: the relay's port, which forwards to
  // the address of `candidate`. Empty for a candidate the relay does not carry (not UDP IPv4).
  std::string map(const std::string& candidate) {
    std::istringstream in(candidate);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    if (w.size() < 8 || (w[2] != "udp" && w[2] != "UDP")) return {};
    sockaddr_in t{};
    t.sin_family = AF_INET;
    if (::inet_pton(AF_INET, w[4].c_str(), &t.sin_addr) != 1) return {};
    t.sin_port = htons(uint16_t(std::stoi(w[5])));
    {
      std::lock_guard lk(mu_);
      target_ = t;
      have_target_ = true;
    }
    w[4] = "127.0.0.1";
    w[5] = std::to_string(port_of(near_));
    std::string out;
    for (const auto& x : w) out += (out.empty() ? "" : " ") + x;
    return out;
  }

  // Probabilities of dropping a datagram, towards the transport and back.
  void lose(double to_transport, double to_peer) {
    loss_in_ = to_transport;
    loss_out_ = to_peer;
  }
  // While blocked nothing passes either way.
  void block(bool on) { blocked_ = on; }
  // Datagrams the transport sent, passed on or not.
  uint64_t from_transport() const { return from_transport_; }
  uint64_t passed() const { return passed_; }

 private:
  static uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  bool drop(double p) {
    if (blocked_) return true;
    std::uniform_real_distribution<double> u(0, 1);
    return u(rng_) < p;
  }
  void run() {
    std::vector<uint8_t> buf(65536);
    sockaddr_in peer{};
    bool have_peer = false;
    while (!stop_) {
      pollfd fds[2] = {{near_, POLLIN, 0}, {far_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t len = ::recvfrom(near_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (len >= 0) {
          peer = from;
          have_peer = true;
          sockaddr_in t{};
          bool ok;
          {
            std::lock_guard lk(mu_);
            t = target_;
            ok = have_target_;
          }
          if (ok && !drop(loss_in_)) {
            ::sendto(far_, buf.data(), size_t(len), 0, reinterpret_cast<sockaddr*>(&t), sizeof t);
            ++passed_;
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t len = ::recv(far_, buf.data(), buf.size(), 0);
        if (len >= 0) {
          ++from_transport_;
          if (have_peer && !drop(loss_out_)) {
            ::sendto(near_, buf.data(), size_t(len), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
            ++passed_;
          }
        }
      }
    }
  }

  int near_ = -1, far_ = -1;
  std::mutex mu_;
  sockaddr_in target_{};
  bool have_target_ = false;
  std::atomic<double> loss_in_{0}, loss_out_{0};
  std::atomic<bool> blocked_{false}, stop_{false};
  std::atomic<uint64_t> from_transport_{0}, passed_{0};
  std::mt19937 rng_{std::random_device{}()};
  std::thread thread_;
};

}  // namespace tv::rtc::test
