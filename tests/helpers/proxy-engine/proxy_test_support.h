#pragma once
// Peers for the proxy tests, all on loopback: an HTTP origin, a raw TCP client
// with time limits, and fetches through a proxy with libcurl.

#include <httplib.h>

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helpers/proxy-engine/direct_dialer.h"
#include "helpers/proxy-engine/proxy_listener.h"

namespace helpertest {

// An HTTP origin in this process:
//   GET  /small          "small body"
//   GET  /big            kBigSize bytes of a fixed pattern
//   POST /echo           the request body
//   GET  /status/<code>  that status, with the body "status <code>"
class Origin {
 public:
  static constexpr size_t kBigSize = 8 * 1024 * 1024;

  Origin();
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;
  ~Origin();

  int Port() const { return port_; }
  std::string Url(const std::string& path) const;
  static const std::string& BigBody();

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// An origin that takes one connection, reads until the client has finished
// sending, answers "got <count>" and closes: it sees half-closes arrive.
class CountingOrigin {
 public:
  CountingOrigin();
  CountingOrigin(const CountingOrigin&) = delete;
  CountingOrigin& operator=(const CountingOrigin&) = delete;
  ~CountingOrigin();
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A raw origin that serves connections one after another as its script says,
// keeping the bytes each one sent until it ended.
class ScriptedOrigin {
 public:
  enum class Script {
    CloseAtOnce,    // closes each connection as soon as it is accepted
    OtherProtocol,  // greets with a line of another protocol, then reads on
    EndlessNoise,   // sends bytes without a line break for as long as they are taken
    EndlessBody,    // a 200 head, then a body for as long as it is taken
    AnswerOk,       // after a request head: a small 200 answer, its side then shut; reads on
  };
  static constexpr std::string_view kOkAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

  explicit ScriptedOrigin(Script script);
  ScriptedOrigin(const ScriptedOrigin&) = delete;
  ScriptedOrigin& operator=(const ScriptedOrigin&) = delete;
  ~ScriptedOrigin();
  int Port() const { return port_; }
  // What each connection that has ended sent, in order. May be called from any thread.
  std::vector<std::string> Received() const;

 private:
  void Serve(int fd);

  const Script script_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A blocking TCP connection to 127.0.0.1 whose reads give up after a while.
class RawClient {
 public:
  explicit RawClient(int port);
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient();

  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Tells the other side that nothing more will be sent.
  void ShutdownSend();
  // Exactly that many bytes, or fewer when the connection ends or time runs out.
  std::string Read(size_t count, std::chrono::milliseconds time = std::chrono::seconds(20));
  // Everything until the other side closes; nullopt when it has not closed in time.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds time = std::chrono::seconds(20));

 private:
  int fd_ = -1;
};

struct FetchOutcome {
  bool transferred = false;  // libcurl completed the exchange
  long status = 0;
  std::string body;
  std::string error;
};

enum class ProxyKind { Socks5, HttpForward, HttpConnect };

// A GET (or, with a body, a POST) of the URL through the proxy on 127.0.0.1.
FetchOutcome FetchThroughProxy(ProxyKind kind, int proxyPort, const std::string& url,
                               const std::optional<std::string>& postBody = std::nullopt);
// A plain GET of the URL, without any proxy.
FetchOutcome FetchDirectly(const std::string& url);

// The proxy engine on a thread of its own: a SOCKS5 and an HTTP port with the
// direct dialer, which notes every destination it is asked for.
class EngineOnThread {
 public:
  struct Options {
    std::chrono::milliseconds negotiationTimeout = std::chrono::seconds(30);
    proxyengine::IOriginFormHandler* originFormHandler = nullptr;  // not owned
  };

  explicit EngineOnThread(Options options);
  EngineOnThread() : EngineOnThread(Options{}) {}
  EngineOnThread(const EngineOnThread&) = delete;
  EngineOnThread& operator=(const EngineOnThread&) = delete;
  ~EngineOnThread();

  int SocksPort() const { return socks_->Port(); }
  int HttpPort() const { return http_->Port(); }
  // "host:port" of every dial so far. May be called from any thread.
  std::vector<std::string> Dialed() const;
  // Runs the function on the engine's thread and waits for it.
  void Run(const std::function<void()>& function);

 private:
  class RecordingDialer;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::unique_ptr<RecordingDialer> dialer_;
  std::unique_ptr<proxyengine::ProxyListener> socks_;
  std::unique_ptr<proxyengine::ProxyListener> http_;
  std::thread thread_;
};

// True when something accepts TCP connections on 127.0.0.1 at the port.
bool IsListening(int port);

}  // namespace helpertest
