/*
 * Runs an httplib TLS server on a thread of its own and gives tests routes that answer, stall,
 * trickle or flood on demand. The constructor sets up the routes, binds the port and returns once
 * the accept loop runs. Handlers run on worker threads and share the request list and the stop
 * flag under one mutex, and two atomics report progress to the test. Routes that wait do so on the
 * stop flag, which lets the destructor release them before it joins.
 */
#include "tests/net/test_https_server.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <json/json.h>

#include <algorithm>
#include <stdexcept>

#include "tests/support/wait_for.h"
#include "encoding/json_text.h"

namespace nettest {
namespace {

// Ten of these make a "/trickle" body last about 2 s, which has to stay above the 1 s limit of the
// time-out test.
constexpr auto kTrickleGap = std::chrono::milliseconds(200);
constexpr size_t kChunkBytes = 64 * 1024;

std::unique_ptr<httplib::Server> MakeServer(const TestCertificate& certificate, int maxTlsVersion) {
  if (maxTlsVersion == 0) {
    return std::make_unique<httplib::SSLServer>(certificate.Certificate(), certificate.Key());
  }
  X509* cert = certificate.Certificate();
  EVP_PKEY* key = certificate.Key();
  // Sets up the TLS context by hand to cap the version. OpenSSL 3 refuses TLS 1.1 above security
  // level 0, so the level is lowered; otherwise the server could not offer it at all. The context
  // takes its own references to certificate and key.
  return std::make_unique<httplib::SSLServer>([=](SSL_CTX& context) {
    SSL_CTX_set_security_level(&context, 0);
    SSL_CTX_set_min_proto_version(&context, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(&context, maxTlsVersion);
    SSL_CTX_set_cipher_list(&context, "DEFAULT:@SECLEVEL=0");
    return SSL_CTX_use_certificate(&context, cert) == 1 && SSL_CTX_use_PrivateKey(&context, key) == 1;
  });
}

}  // namespace

TestHttpsServer::TestHttpsServer(const TestCertificate& certificate, int maxTlsVersion)
    : TestHttpsServer(certificate, TestHttpsServerOptions{maxTlsVersion, 0, {}}) {}

TestHttpsServer::TestHttpsServer(const TestCertificate& certificate, TestHttpsServerOptions options)
    : server_(MakeServer(certificate, options.maxTlsVersion)) {
  if (!server_->is_valid()) throw std::runtime_error("TestHttpsServer: no TLS context");
  // Limits how long an idle kept-alive connection can occupy a worker.
  server_->set_keep_alive_timeout(1);
  AddRoutes(options.answers);
  // Binding comes before the thread starts, so the port is final when the constructor returns and
  // Port() needs no lock. A failed bind leaves zero or a negative number, and the check below
  // covers both.
  if (options.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", options.port)) {
    port_ = options.port;
  }
  if (port_ <= 0) throw std::runtime_error("TestHttpsServer: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop that comes before the loop runs would be lost, and the join would hang.
  if (!tovtest::WaitFor([this] { return server_->is_running(); }, std::chrono::seconds(10))) {
    throw std::runtime_error("TestHttpsServer: does not run");
  }
}

TestHttpsServer::~TestHttpsServer() {
  {
    // Set under the mutex, so that a handler between testing the flag and going to sleep cannot
    // miss the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopChanged_.notify_all();
  server_->stop();
  thread_.join();
}

std::vector<RecordedRequest> TestHttpsServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool TestHttpsServer::WaitForStop(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Testing the flag itself copes with spurious wake-ups and returns true at once if the stop came
  // earlier.
  return stopChanged_.wait_for(lock, time, [this] { return stopping_; });
}

bool TestHttpsServer::HoldUntilStopped(const httplib::DataSink& sink) {
  // Wakes every 20 ms to see whether the client has gone, as a closed connection does not signal
  // the condition variable.
  while (!WaitForStop(std::chrono::milliseconds(20))) {
    if (!sink.is_writable()) return false;
  }
  return false;
}

void TestHttpsServer::AddRoutes(const std::map<std::string, std::string>& answers) {
  // Runs before a route is looked up, so requests that end in a 404 are recorded too. Unhandled
  // lets the normal routing go on.
  server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back({request.method, request.target});
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const auto empty = [](const httplib::Request&, httplib::Response&) {};
  const auto echo = [](const httplib::Request& request, httplib::Response& response) {
    Json::Value description;
    description["method"] = request.method;
    description["body"] = request.body;
    // Only these names are reported. Host, for one, changes with the free port and would spoil an
    // exact comparison.
    for (const char* header : {"Content-Type", "Accept", "Expect", "User-Agent", "X-Extra"}) {
      if (request.has_header(header)) {
        description["headers"][header] = request.get_header_value(header);
      }
    }
    response.set_content(WriteCompactJson(description), "application/json");
  };
  for (const char* path : {"/empty", "/echo"}) {
    const auto& handler =
        std::string(path) == "/empty" ? httplib::Server::Handler(empty) : httplib::Server::Handler(echo);
    server_->Get(path, handler);
    server_->Post(path, handler);
    server_->Put(path, handler);
    server_->Delete(path, handler);
  }
  for (const auto& [path, body] : answers) {
    // Captures the body by value, because the options that hold it are gone by the time a request
    // arrives.
    const auto answer = [body](const httplib::Request&, httplib::Response& response) {
      response.set_content(body, "application/json");
    };
    const auto chunked = [body](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "application/json", [body](size_t offset, httplib::DataSink& sink) {
            // Called again with the offset reached so far. A body of 262,145 bytes goes out as
            // four chunks of 65,536 and one of a single byte; the next call finds the offset at
            // the end and finishes. An empty body finishes on the first call.
            if (offset < body.size()) {
              return sink.write(body.data() + offset, std::min(kChunkBytes, body.size() - offset));
            }
            sink.done();
            return true;
          });
    };
    for (const auto& [servedPath, handler] :
         {std::pair{path, httplib::Server::Handler(answer)},
          std::pair{"/chunked" + path, httplib::Server::Handler(chunked)}}) {
      server_->Get(servedPath, handler);
      server_->Post(servedPath, handler);
    }
  }
  server_->Get("/flood", [this](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
      static const std::string chunk(kChunkBytes, 'f');
      if (offset >= kFloodBytes) {
        sink.done();
        return true;
      }
      if (!sink.write(chunk.data(), chunk.size())) return false;
      // Counted after the write, so a chunk that failed because the client left is not included.
      floodBytesSent_ += chunk.size();
      return true;
    });
  });
  server_->Get("/announced-flood", [this](const httplib::Request&, httplib::Response& response) {
    // The stated length goes out with the head, while the provider holds back the body.
    response.set_content_provider(kFloodBytes, "text/plain", [this](size_t, size_t, httplib::DataSink& sink) {
      return HoldUntilStopped(sink);
    });
  });
  server_->Get("/slow", [this](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
      if (!sink.write("first chunk", 11)) return false;
      // Set after the chunk is written, so a test that sees it knows the response is in its body.
      slowBodyStarted_ = true;
      return HoldUntilStopped(sink);
    });
  });
  server_->Get("/trickle", [this](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 10; ++i) {
        // Waits before each byte, the first included, and a stop cuts the gap short.
        if (WaitForStop(kTrickleGap) || !sink.write("x", 1)) return false;
      }
      sink.done();
      return true;
    });
  });
}

}  // namespace nettest
