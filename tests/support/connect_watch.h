// A local TCP port that notes whether anything connected to it, for tests showing that
// a file cannot make the library reach the network.
#ifndef CARVO_TEST_CONNECT_WATCH_H
#define CARVO_TEST_CONNECT_WATCH_H

#include <atomic>
#include <thread>

namespace carvo_test {

class ConnectWatch {
 public:
  ConnectWatch();   // listens on 127.0.0.1 at a free port
  ~ConnectWatch();  // stops watching
  ConnectWatch(const ConnectWatch&) = delete;
  ConnectWatch& operator=(const ConnectWatch&) = delete;
  int port() const { return port_; }
  // True once a peer has connected; each connection is closed at once, so a client
  // that did connect fails instead of waiting for an answer.
  bool connected() const { return connected_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

}  // namespace carvo_test

#endif
