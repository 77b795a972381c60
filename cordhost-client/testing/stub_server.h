// A stand-in HTTP server for tests: a real listening socket on loopback that answers every
// request with whatever the test's handler returns, one request per connection.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cord::test {

struct StubRequest {
  std::string method, target, head, body;  // head: the request line and headers as received
};

// The raw bytes of an answer with the given status line tail ("200 OK"), content type and body.
std::string RawAnswer(const std::string& status, const std::string& contentType, const std::string& body);

class StubServer {
 public:
  explicit StubServer(std::function<std::string(const StubRequest&)> handler);
  ~StubServer();
  int port() const { return port_; }
  std::vector<StubRequest> Requests() const;

 private:
  void Serve();
  std::function<std::string(const StubRequest&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
};

}  // namespace cord::test
