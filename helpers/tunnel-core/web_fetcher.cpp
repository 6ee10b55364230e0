/*
 * Runs HTTP requests side by side on one thread that drives a libcurl multi handle. Fetch puts a
 * Transfer in a queue under the mutex and wakes the thread, which moves it to the running map,
 * configures its easy handle and, when curl reports the end, passes the result to the request's
 * callback. The curl callbacks fill the Transfer's result along the way. Stop sets a flag and
 * wakes the thread, which then discards whatever is queued or running and marks itself finished.
 * Start must come before any request can make progress.
 */
#include "helpers/tunnel-core/web_fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/certificate_pin.h"

namespace tunnelcore {
namespace {

constexpr long kConnectTimeoutSeconds = 20;

// One request with all that curl points into while it runs: the callbacks' data, the header list
// and the body to send. It must stay at one address, so it cannot be copied and is passed around
// by unique_ptr.
struct Transfer {
  FetchRequest request;
  WebFetcher::Done done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  FetchResult result;
  bool tooLarge = false;
  CertificatePin pin;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // The easy handle goes first because it still refers to the header list.
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

size_t CollectBody(char* data, size_t size, size_t count, void* pointer) {
  auto* transfer = static_cast<Transfer*>(pointer);
  const size_t length = size * count;
  // Tested before appending, so the stored body never passes the limit: with a limit of 10 and 8
  // bytes held, 2 more fit and 3 do not. Returning fewer bytes than were offered makes curl abort
  // the transfer.
  if (transfer->result.body.size() + length > transfer->request.maxResponseBytes) {
    transfer->tooLarge = true;
    return 0;
  }
  transfer->result.body.append(data, length);
  return length;
}

// Each answer's head starts with its status line: only the last one's lines stay.
size_t CollectHeader(char* data, size_t size, size_t count, void* pointer) {
  auto& headers = static_cast<Transfer*>(pointer)->result.headers;
  const size_t length = size * count;
  const std::string_view line(data, length);
  // A proxy's answer to CONNECT or an interim 100 answer comes through here as well, ahead of the
  // final one.
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return length;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the head has no colon. It still counts as consumed, since any other
  // return value would abort the transfer.
  if (colon == std::string_view::npos) return length;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr const char* kSpace = " \t\r\n";
  const std::string_view value = line.substr(colon + 1);
  const size_t begin = value.find_first_not_of(kSpace);
  // For " text/html" and a line break, begin is 1 and the last kept index 9, giving 9 characters.
  // A value of blanks alone becomes empty. When a header is repeated, the last line wins.
  headers[name] = begin == std::string_view::npos
                      ? ""
                      : std::string(value.substr(begin, value.find_last_not_of(kSpace) - begin + 1));
  return length;
}

// The pinned certificate is the server's whole identity.
CURLcode InstallPin(CURL*, void* context, void* pointer) {
  static_cast<Transfer*>(pointer)->pin.InstallOn(static_cast<SSL_CTX*>(context));
  return CURLE_OK;
}

// Why a SOCKS proxy said it could not connect to the server; null for the
// proxy's other failures, which curl's own text describes.
const char* SocksRefusalText(long reply) {
  switch (reply) {
    case CURLPX_REPLY_CONNECTION_REFUSED:
      return "connection refused";
    case CURLPX_REPLY_HOST_UNREACHABLE:
      return "host unreachable";
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
      return "network unreachable";
    case CURLPX_REPLY_NOT_ALLOWED:
      return "not allowed";
    case CURLPX_REPLY_TTL_EXPIRED:
      return "timed out";
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
      return "general failure";
    default:
      return nullptr;
  }
}

// Only the server's address: the rest of a URL may carry a secret (the handshake's).
std::string HostAndPort(const std::string& url) {
  CURLU* parsed = curl_url();
  char* host = nullptr;
  char* port = nullptr;
  std::string text = "the server";
  if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    text = std::string(host) + ":" + port;
  }
  // These three accept null, so each failure path above can end here.
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return text;
}

// curl calls every refusal of a SOCKS proxy a "proxy handshake error"; the
// reply itself says whether the far end could not reach the server, and why.
std::string ErrorText(const Transfer& transfer, CURLcode code) {
  // Comes first because curl itself knows only that the write callback failed.
  if (transfer.tooLarge) return "the answer is too large";
  long reply = CURLPX_OK;
  if (code == CURLE_PROXY && curl_easy_getinfo(transfer.easy, CURLINFO_PROXY_ERROR, &reply) == CURLE_OK) {
    if (const char* why = SocksRefusalText(reply))
      return transfer.request.proxyName + " could not reach " + HostAndPort(transfer.request.url) + ": " + why;
  }
  return curl_easy_strerror(code);
}

// curl copies the string options but not the request body, the header list or the pointers to the
// transfer, so those must last as long as the easy handle uses them.
void Configure(Transfer& transfer) {
  CURL* easy = transfer.easy;
  const FetchRequest& request = transfer.request;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for timeouts, which does not work reliably in a program with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Only the web: a URL from a client must never read a local file.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Set even when empty: left unset, curl would take a proxy from the environment variables.
  curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy.c_str());
  if (!request.proxyUsername.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, request.proxyUsername.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, request.proxyPassword.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  if (request.timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
  if (request.stallTimeout.count() > 0) {
    // Less than 1 byte a second on average over the whole stall time ends the transfer.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stallTimeout.count()));
  }
  for (const std::string& header : request.headers) {
    transfer.headers = curl_slist_append(transfer.headers, header.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
  if (request.method == "HEAD") {
    // Tells curl to expect no body; with only the method's name changed it would wait for one.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    // The size is given explicitly because the body may hold zero bytes, at which curl would
    // otherwise stop counting.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    // Setting the body makes curl send a POST; this puts the request's own method in its place,
    // such as PUT or DELETE.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Takes precedence over a pin: with both set, the pin must still decode in Begin but is not
  // installed.
  if (request.skipVerify) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (request.pinnedCertificate) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &InstallPin);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer);
    // The verification above is made per connection; none is reused.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
}

}  // namespace

// The state shared between the callers and the thread. The mutex guards queued and finished, and
// stopRequested is atomic.
struct WebFetcher::Impl {
  Impl() : multi(curl_multi_init()) {}
  ~Impl() {
    // Frees the easy handles before the multi handle; left to member destruction, they would go
    // after it.
    running.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void Run() {
    while (!stopRequested) {
      TakeQueued();
      int active = 0;
      curl_multi_perform(multi, &active);
      int left = 0;
      // One perform can complete several transfers, so the messages are read until none is left.
      // Finish gets copies of the handle and code, since the message does not survive the handle's
      // removal.
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) Finish(message->easy_handle, message->data.result);
      }
      // Sleeps until there is socket activity, a curl timer is due or a wakeup comes, for at most
      // one second.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Each handle leaves the multi handle before clearing the map frees it.
    for (auto& [easy, transfer] : running) curl_multi_remove_handle(multi, easy);
    running.clear();
    {
      std::lock_guard<std::mutex> lock(mutex);
      queued.clear();
      // Set under the same lock that empties the queue, so a Fetch comes either before and is
      // discarded here, or after and sees the flag.
      finished = true;
    }
    finishedChanged.notify_all();
  }

  void TakeQueued() {
    std::vector<std::unique_ptr<Transfer>> taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The swap keeps the lock short. A callback below may call Fetch, which takes the same mutex
      // and would deadlock if it were still held.
      taken.swap(queued);
    }
    for (auto& transfer : taken) {
      if (const char* problem = Begin(*transfer)) {
        transfer->result.error = problem;
        transfer->done(std::move(transfer->result));
        continue;
      }
      CURL* easy = transfer->easy;
      running.emplace(easy, std::move(transfer));
    }
  }

  // Null once the transfer runs, else why it cannot.
  const char* Begin(Transfer& transfer) {
    const std::optional<std::string>& pinned = transfer.request.pinnedCertificate;
    // Decoded before any handle exists; InstallPin uses the result during the TLS handshake.
    if (pinned && !transfer.pin.Decode(*pinned)) return "the pinned certificate does not decode";
    transfer.easy = curl_easy_init();
    if (transfer.easy == nullptr) return "cannot start the request";
    Configure(transfer);
    if (curl_multi_add_handle(multi, transfer.easy) != CURLM_OK) return "cannot start the request";
    return nullptr;
  }

  void Finish(CURL* easy, CURLcode code) {
    const auto found = running.find(easy);
    if (found == running.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    running.erase(found);
    // Done before the transfer goes out of scope and frees the handle. The handle's information
    // can still be read afterwards.
    curl_multi_remove_handle(multi, easy);
    FetchResult& result = transfer->result;
    if (code == CURLE_OK) {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
      char* contentType = nullptr;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType);
      // The text belongs to the easy handle, so it is copied while that lives.
      if (contentType != nullptr) result.contentType = contentType;
      // Any HTTP status counts as an answer, a 404 too.
      result.answered = result.status > 0;
    } else {
      // A partly received body is not handed out.
      result.body.clear();
      result.error = ErrorText(*transfer, code);
    }
    // Runs on the fetcher's thread, so the other transfers wait until it returns.
    transfer->done(std::move(result));
  }

  CURLM* multi;
  std::thread thread;
  std::atomic<bool> stopRequested{false};
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> queued;
  bool finished = false;
  std::condition_variable finishedChanged;
  // Owned by the thread.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;
};

WebFetcher::WebFetcher() : impl_(std::make_unique<Impl>()) {}

WebFetcher::~WebFetcher() {
  Stop();
  // The thread uses the Impl through a bare pointer and must end before it is destroyed. Nothing
  // is left to join if Start was not called or Join already succeeded.
  if (impl_->thread.joinable()) impl_->thread.join();
}

void WebFetcher::Start() {
  // Assigning over a thread that is still joinable would terminate the program, hence a single
  // call.
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

void WebFetcher::Fetch(FetchRequest request, Done done) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->done = std::move(done);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->finished) return;
    impl_->queued.push_back(std::move(transfer));
  }
  // Without the wakeup a new request could wait out the poll, up to a second.
  curl_multi_wakeup(impl_->multi);
}

void WebFetcher::Stop() {
  // The flag is set before the wakeup; the other way round, the thread could wake, see no stop and
  // go back to sleep.
  impl_->stopRequested = true;
  curl_multi_wakeup(impl_->multi);
}

bool WebFetcher::Join(std::chrono::milliseconds time) {
  if (!impl_->thread.joinable()) return true;
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // The predicate also covers a thread that finished before the wait began. After a timeout the
  // thread stays joinable, so Join may be called again.
  if (!impl_->finishedChanged.wait_for(lock, time, [this] { return impl_->finished; })) return false;
  lock.unlock();
  impl_->thread.join();
  return true;
}

}  // namespace tunnelcore
