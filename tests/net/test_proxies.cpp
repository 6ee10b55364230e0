/*
 * Runs two loopback proxies for tests: tinyproxy as a child process, whose CONNECT targets are
 * parsed back out of its log, and an in-process httplib server that fetches the https URL embedded
 * in the request path. The server notes each target in a mutex-guarded record that it only refers
 * to, so the record must outlive the server. Both settle their port in the constructor.
 */
#include "tests/net/test_proxies.h"

#include <httplib.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "tests/net/test_https_server.h"
#include "tests/support/ports.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"
#include "encoding/encoding.h"

namespace nettest {
namespace {

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

void Fetch(const httplib::Request& request, httplib::Response& response) {
  const std::string url = WStringToUTF8(UrlDecode(UTF8ToWString(request.target.substr(8))));
  std::smatch parts;
  if (!std::regex_match(url, parts, std::regex(R"(https://([^/:]+):(\d+)(/.*))"))) {
    response.status = 400;
    return;
  }
  httplib::SSLClient client(parts[1].str(), std::stoi(parts[2].str()));
  client.enable_server_certificate_verification(false);
  httplib::Request onward;
  onward.method = request.method;
  onward.path = parts[3].str();
  onward.body = request.body;
  if (request.has_header("Content-Type")) {
    onward.headers.emplace("Content-Type", request.get_header_value("Content-Type"));
  }
  const httplib::Result result = client.send(onward);
  // Without any answer from the target the result tests false, and the caller gets 502 with an
  // empty body.
  response.status = result ? result->status : 502;
  if (result) response.body = result->body;
}

}  // namespace

bool Tinyproxy::Installed() { return access(kTinyproxy, X_OK) == 0; }

Tinyproxy::Tinyproxy() : port_(tovtest::FreePort()) {
  // Named by port, so that several may run in one test.
  const auto folder = tovtest::SandboxRoot();
  const std::string name = "tinyproxy-" + std::to_string(port_);
  log_ = folder / (name + ".log");
  const auto config = folder / (name + ".conf");
  // The unnamed stream is closed at the end of this statement, so the settings are on disk before
  // the child starts.
  std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                        << "LogFile \"" << log_.string() << "\"\nLogLevel Info\nMaxClients 20\n";
  tovtest::ChildOptions output;
  output.outputFile = folder / (name + ".out");
  process_ = std::make_unique<tovtest::ChildProcess>(
      std::vector<std::string>{kTinyproxy, "-d", "-c", config.string()}, output);
}

bool Tinyproxy::Started() const { return tovtest::WaitUntilListening(port_, std::chrono::seconds(10)); }

std::vector<std::string> Tinyproxy::ConnectTargets(const std::filesystem::path& logFile) {
  std::ifstream log(logFile);
  // From "Request (file descriptor 7): CONNECT example.test:443 HTTP/1.1" this captures
  // "example.test:443".
  const std::regex connect(R"(Request \(file descriptor \d+\): CONNECT (\S+) )");
  std::vector<std::string> targets;
  std::smatch match;
  for (std::string line; std::getline(log, line);) {
    if (std::regex_search(line, match, connect)) targets.push_back(match[1]);
  }
  return targets;
}

void UrlProxyRecord::Add(const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  targets_.push_back(target);
}

std::vector<std::string> UrlProxyRecord::Targets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

TestUrlProxyServer::TestUrlProxyServer(UrlProxyRecord& record)
    : record_(record), server_(std::make_unique<httplib::Server>()) {
  // Runs before routing, so targets that match no route are recorded too; Unhandled lets the
  // request go on to Fetch.
  server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    record_.Add(request.target);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->Get("/direct/.*", &Fetch);
  server_->Post("/direct/.*", &Fetch);
  server_->Put("/direct/.*", &Fetch);
  port_ = server_->bind_to_any_port("127.0.0.1");
  record_.lastPort = port_;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be lost, and the join would hang.
  tovtest::WaitFor([this] { return server_->is_running(); }, std::chrono::seconds(10));
  ++record_.running;
}

TestUrlProxyServer::~TestUrlProxyServer() {
  // Stopping makes the listen call return; the thread must be joined before server_, which it
  // uses, is destroyed.
  server_->stop();
  thread_.join();
  --record_.running;
}

}  // namespace nettest
