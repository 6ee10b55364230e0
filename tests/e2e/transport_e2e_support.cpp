/*
 * Gives the end-to-end tests a controlled setting on loopback: known proxy settings, a small web
 * site, a fetch through a chosen proxy and a record of the states reported. A test puts the
 * settings in place first, then connects, waits with AwaitState and hands the port kept by
 * RecordingNotifier to HttpProxy or SocksProxy for Fetch. Fetch reports failures as text, so a
 * comparison with the expected page shows the reason. The notifier's states and ports share one
 * mutex.
 */
#include "tests/e2e/transport_e2e_support.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "proxy/system_proxy_settings.h"
#include "tests/support/wait_for.h"

namespace tovtest {

const platform::ConnectionProxyOptions kUsersOwnProxy{platform::PROXY_TYPE_PROXY, "http=user-proxy.example:3128",
                                                      "<local>"};

void UseTheUsersOwnProxySettings() {
  // Tests never touch the desktop's own proxy settings.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // A failed ASSERT leaves only this function, so the caller must wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well. The settings come before the start-up work, which is
  // meant to find them.
  ASSERT_EQ(platform::SystemInternetSettings().SetConnectionProxy("", kUsersOwnProxy), 0);
  DoStartupSystemProxyWork();
}

std::string DefaultProxy() {
  platform::ConnectionProxyOptions options;
  platform::SystemInternetSettings().QueryConnectionProxy("", options);
  return options.proxyServer;
}

Origin::Origin(std::string page) {
  server_.Get("/page", [page = std::move(page)](const httplib::Request&, httplib::Response& response) {
    response.set_content(page, "text/plain");
  });
  server_.Get("/home", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("home", "text/plain");
  });
  // Bound means listening: connections made before the thread serves wait.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

Origin::~Origin() {
  // The order matters: listen_after_bind returns only once the server is stopped, so joining first
  // would wait forever.
  server_.stop();
  thread_.join();
}

std::string Origin::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// With socks5h the proxy resolves host names; with plain socks5 curl would resolve them itself.
std::string SocksProxy(int port) { return "socks5h://127.0.0.1:" + std::to_string(port); }
std::string HttpProxy(int port) { return "http://127.0.0.1:" + std::to_string(port); }

namespace {

size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  // libcurl takes any other count as a write error and aborts the transfer.
  return size * count;
}

}  // namespace

std::string Fetch(const std::string& proxy, const std::string& url) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str());
  // Loopback must go through the proxy too, whatever the environment says.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode result = curl_easy_perform(curl.get());
  long status = 0;
  // The status stays 0 if no response arrived, but the transfer result is examined first.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK) return std::string("curl: ") + curl_easy_strerror(result);
  return status == 200 ? body : "status " + std::to_string(status);
}

int RecordingNotifier::Count(const std::string& state) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count(states_.begin(), states_.end(), state));
}

int RecordingNotifier::SocksPort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return socksPort_;
}

int RecordingNotifier::HttpPort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return httpPort_;
}

void RecordingNotifier::Add(const char* state, int socksPort, int httpPort) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_.push_back(state);
  // Zero means "no port given": after a connection on 8080, the "stopping" call passes 0 and
  // HttpPort still returns 8080.
  if (socksPort != 0) socksPort_ = socksPort;
  if (httpPort != 0) httpPort_ = httpPort;
}

CoreTransportOptions WithoutEmbeddedServers() {
  CoreTransportOptions options;
  options.embeddedServerList = "";
  return options;
}

void AwaitState(const ConnectionManager& manager, ManagerState state) {
  // A failure ends only this helper; the calling test runs on unless it checks for fatal failures.
  ASSERT_TRUE(WaitFor([&] { return manager.GetState() == state; }, kEndToEndDeadline))
      << "state " << static_cast<int>(manager.GetState());
}

}  // namespace tovtest
