#pragma once
// An HTTPS server on 127.0.0.1 inside the test, on a free port, that records
// every request reaching it. Routes:
//   /empty    200 with an empty body (any verb)
//   /echo     200 with a JSON description of the request (any verb)
//   /slow     200; one chunk, then nothing until the server stops
//   /trickle  200; ten one-byte chunks, 200 ms apart
//   /flood    200; 64 MiB in chunks, unless the client goes away first
//   /announced-flood  200 with a length of 64 MiB; nothing until the server stops
//   the paths of the options' answers: 200 with the given body (GET and POST)
//   "/chunked" and such a path: the same body in chunks, without its length
//   anything else 404
// Handlers run on the server's threads; every method may be called from any
// thread.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/test_certificate.h"

namespace httplib {
class DataSink;
class Server;
}  // namespace httplib

namespace nettest {

struct RecordedRequest {
  std::string method;
  std::string target;
};

struct TestHttpsServerOptions {
  // An OpenSSL version constant: the server offers nothing newer, at any
  // security level. 0: the library's defaults.
  int maxTlsVersion = 0;
  // 0: a free port.
  int port = 0;
  // Fixed bodies by exact path.
  std::map<std::string, std::string> answers;
};

class TestHttpsServer {
 public:
  explicit TestHttpsServer(const TestCertificate& certificate, int maxTlsVersion = 0);
  // Throws std::runtime_error when the port cannot be had.
  TestHttpsServer(const TestCertificate& certificate, TestHttpsServerOptions options);
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;
  // Releases waiting handlers, stops and joins.
  ~TestHttpsServer();

  int Port() const { return port_; }
  // Requests whose head reached the server, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  bool SlowBodyStarted() const { return slowBodyStarted_; }
  // Bytes of /flood bodies that the server has handed to its connections.
  size_t FloodBytesSent() const { return floodBytesSent_; }
  static constexpr size_t kFloodBytes = 64 * 1024 * 1024;

 private:
  void AddRoutes(const std::map<std::string, std::string>& answers);
  // Waits until the server stops or the time passes; true when it stopped.
  bool WaitForStop(std::chrono::milliseconds time);
  // Sends nothing more until the server stops or the client goes; false, which
  // ends the response.
  bool HoldUntilStopped(const httplib::DataSink& sink);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable stopChanged_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::atomic<bool> slowBodyStarted_{false};
  std::atomic<size_t> floodBytesSent_{0};
};


}  // namespace nettest
