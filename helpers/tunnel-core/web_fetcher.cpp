#include "helpers/tunnel-core/web_fetcher.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tunnelcore {
namespace {

constexpr long kConnectTimeoutSeconds = 20;

struct Transfer {
  FetchRequest request;
  WebFetcher::Done done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  FetchResult result;
  bool tooLarge = false;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

size_t CollectBody(char* data, size_t size, size_t count, void* pointer) {
  auto* transfer = static_cast<Transfer*>(pointer);
  const size_t length = size * count;
  if (transfer->result.body.size() + length > transfer->request.maxResponseBytes) {
    transfer->tooLarge = true;
    return 0;
  }
  transfer->result.body.append(data, length);
  return length;
}

// The pinned certificate is the server's whole identity: OpenSSL's verification
// of the chain is replaced by an exact comparison of the leaf's DER bytes.
int VerifyPinnedLeaf(X509_STORE_CTX* store, void* pointer) {
  const std::string& pinned = *static_cast<const std::string*>(pointer);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(leaf, &der);
    const bool same = length > 0 && pinned.size() == static_cast<size_t>(length) &&
                      std::memcmp(pinned.data(), der, pinned.size()) == 0;
    OPENSSL_free(der);
    if (same) return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode InstallPin(CURL*, void* context, void* pointer) {
  auto* transfer = static_cast<Transfer*>(pointer);
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), &VerifyPinnedLeaf,
                                   &*transfer->request.pinnedCertificate);
  return CURLE_OK;
}

void Configure(Transfer& transfer) {
  CURL* easy = transfer.easy;
  const FetchRequest& request = transfer.request;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Only the web: a URL from a client must never read a local file.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy.c_str());
  if (!request.proxyUsername.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, request.proxyUsername.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, request.proxyPassword.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  if (request.timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
  if (request.stallTimeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stallTimeout.count()));
  }
  for (const std::string& header : request.headers) {
    transfer.headers = curl_slist_append(transfer.headers, header.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.pinnedCertificate) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &InstallPin);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer);
    // The verification above is made per connection; none is reused.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
}

}  // namespace

struct WebFetcher::Impl {
  Impl() : multi(curl_multi_init()) {}
  ~Impl() {
    running.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void Run() {
    while (!stopRequested) {
      TakeQueued();
      int active = 0;
      curl_multi_perform(multi, &active);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) Finish(message->easy_handle, message->data.result);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, transfer] : running) curl_multi_remove_handle(multi, easy);
    running.clear();
    {
      std::lock_guard<std::mutex> lock(mutex);
      queued.clear();
      finished = true;
    }
    finishedChanged.notify_all();
  }

  void TakeQueued() {
    std::vector<std::unique_ptr<Transfer>> taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      taken.swap(queued);
    }
    for (auto& transfer : taken) {
      transfer->easy = curl_easy_init();
      if (transfer->easy != nullptr) Configure(*transfer);
      if (transfer->easy == nullptr || curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
        transfer->result.error = "cannot start the request";
        transfer->done(std::move(transfer->result));
        continue;
      }
      CURL* easy = transfer->easy;
      running.emplace(easy, std::move(transfer));
    }
  }

  void Finish(CURL* easy, CURLcode code) {
    const auto found = running.find(easy);
    if (found == running.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    running.erase(found);
    curl_multi_remove_handle(multi, easy);
    FetchResult& result = transfer->result;
    if (code == CURLE_OK) {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
      char* contentType = nullptr;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType);
      if (contentType != nullptr) result.contentType = contentType;
      result.answered = result.status > 0;
    } else {
      result.body.clear();
      result.error = transfer->tooLarge ? "the answer is too large" : curl_easy_strerror(code);
    }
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
  if (impl_->thread.joinable()) impl_->thread.join();
}

void WebFetcher::Start() {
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
  curl_multi_wakeup(impl_->multi);
}

void WebFetcher::Stop() {
  impl_->stopRequested = true;
  curl_multi_wakeup(impl_->multi);
}

bool WebFetcher::Join(std::chrono::milliseconds time) {
  if (!impl_->thread.joinable()) return true;
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (!impl_->finishedChanged.wait_for(lock, time, [this] { return impl_->finished; })) return false;
  lock.unlock();
  impl_->thread.join();
  return true;
}

}  // namespace tunnelcore
