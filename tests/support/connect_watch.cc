/*
 * Listens on a loopback port picked by the system while one thread accepts and closes connections,
 * recording them in an atomic flag. If setup fails, port_ stays 0 and no thread starts. The
 * destructor joins the thread before closing the descriptor it polls.
 */
#include "support/connect_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace carvo_test {

ConnectWatch::ConnectWatch() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit makes the loop recheck stop_, so a quiet port can't hold up the
      // destructor's join.
      if (poll(&p, 1, 50) > 0) {
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          connected_.store(true);
          close(c);
        }
      }
    }
  });
}

ConnectWatch::~ConnectWatch() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

}  // namespace carvo_test
