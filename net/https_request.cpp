#include "net/https_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "common/certificate_pin.h"
#include "common/tunnel_core_protocol.h"
#include "diagnostics/log.h"
#include "encoding/encoding.h"
#include "net/url_proxy_provider.h"
#include "threads/worker_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; MSIE 5.22)";
constexpr const wchar_t* kAttemptContext = L"HTTPSRequest::MakeRequestWithURLProxyOption";
constexpr long kPollSliceMs = 100;
// curl has no "no limit" for its connect phase, which also covers name
// resolution; the time-outs proper are enforced by the wait loop.
constexpr long kCurlConnectLimitMs = INT_MAX;
// The operation a request error happened in, numbered as the log has always
// numbered them.
enum class Operation { ReceiveResponse = 1, ReadData = 3, SendRequest = 5 };
// Our own code for a pin that a plain-HTTP request cannot check.
constexpr int kErrorNoCertificate = 95;
// The system error code of data that is not in the expected form, as the log
// lines of the client have always carried it.
constexpr int kErrorInvalidData = 13;

void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void LogFailure(const wchar_t* format, int code) {
  PostLogMessage(LogSensitivity::Plain, false, format, code);
}

void LogPinMismatch() { PostLogMessage(LogSensitivity::Plain, false, L"ValidateServerCert failed"); }

// The request path as it may be logged: the query can carry secrets.
std::wstring PathWithoutQuery(const std::wstring& requestPath) {
  return requestPath.substr(0, requestPath.find(L'?'));
}

// "host" or "host:port" as a curl proxy URL; a proxy named without a port is on
// port 80.
std::string ProxyUrl(const std::wstring& address) {
  std::string url = WStringToUTF8(address);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  const size_t hostStart = url.find("://") + 3;
  const size_t lastColon = url.rfind(':');
  const size_t closingBracket = url.rfind(']');
  const bool hasPort =
      lastColon > hostStart && (closingBracket == std::string::npos || lastColon > closingBracket);
  if (!hasPort) url += ":80";
  return url;
}

std::vector<std::string> HeaderLines(const std::wstring& headers) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= headers.size()) {
    size_t end = headers.find(L'\n', start);
    if (end == std::wstring::npos) end = headers.size();
    std::wstring line = headers.substr(start, end - start);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    if (!line.empty()) lines.push_back(WStringToUTF8(line));
    start = end + 1;
  }
  return lines;
}

bool NamesContentType(const std::string& headerLine) {
  constexpr std::string_view name = "content-type:";
  if (headerLine.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(headerLine[i])) != name[i]) return false;
  }
  return true;
}

bool IsSecureFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// Applies options in turn and keeps the first failure.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <typename Value>
  Options& Set(CURLoption option, Value value) {
    if (result_ == CURLE_OK) result_ = curl_easy_setopt(easy_, option, value);
    return *this;
  }
  int Result() const { return result_; }

 private:
  CURL* easy_;
  CURLcode result_ = CURLE_OK;
};

// What curl's callbacks share with the waiting caller. Callbacks run inside
// curl_multi_perform, on the caller's thread, so nothing here needs a lock.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  bool pinned = false;
  CertificatePin pin;
  bool statusRejected = false;
  size_t maxBodyBytes = kDefaultMaxResponseBytes;
  bool bodyRefused = false;
  std::optional<Clock::time_point> connectStarted;
  bool connectionReady = false;
  // The last time a byte went either way once the connection was ready.
  Clock::time_point lastProgress{};
  curl_off_t bytesSent = 0;
  Operation operation = Operation::SendRequest;
};

// The curl objects of one attempt, released in the order curl needs. Declared
// after the Transfer they point at, so it outlives every callback.
struct CurlHandles {
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;
  CurlHandles() : multi(curl_multi_init()), easy(curl_easy_init()), url(curl_url()) {}
  ~CurlHandles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_url_cleanup(url);
    curl_slist_free_all(headers);
  }
  bool Append(const std::string& line) {
    curl_slist* extended = curl_slist_append(headers, line.c_str());
    if (extended) headers = extended;
    return extended != nullptr;
  }

  CURLM* multi;
  CURL* easy;
  CURLU* url;
  curl_slist* headers = nullptr;
  bool added = false;
};

// Ends the transfer of a body larger than the caller can use: a callback that
// returns this makes curl fail it with a write error.
size_t RefuseBody(Transfer& transfer) {
  PostLogMessage(LogSensitivity::Plain, false, L"HTTP response larger than %llu bytes refused",
                 static_cast<unsigned long long>(transfer.maxBodyBytes));
  transfer.bodyRefused = true;
  return 0;
}

size_t OnBody(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  transfer->operation = Operation::ReadData;
  transfer->lastProgress = Clock::now();
  if (size * count > transfer->maxBodyBytes - transfer->body.size()) return RefuseBody(*transfer);
  transfer->body.append(data, size * count);
  return size * count;
}

// A body announced larger than the caller can use is refused before any of it is
// read; one without a length is counted as it arrives.
bool AnnouncesTooLargeBody(const Transfer& transfer) {
  curl_off_t length = -1;
  return curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
         length > 0 && static_cast<unsigned long long>(length) > transfer.maxBodyBytes;
}

// At the end of each header block: a status other than 200 ends the transfer
// before its body is read. Interim 1xx blocks are passed over.
size_t OnHeader(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  transfer->lastProgress = Clock::now();
  const std::string_view line(data, size * count);
  if (line != "\r\n" && line != "\n") return size * count;
  long status = 0;
  if (curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    LogFailure(L"WinHttpQueryHeaders failed (%d)", 0);
    transfer->statusRejected = true;
    return 0;
  }
  if (status >= 100 && status < 200) return size * count;
  if (status != 200) {
    PostLogMessage(LogSensitivity::Plain, false, L"Bad HTTP GET request status code: %d", status);
    transfer->statusRejected = true;
    return 0;
  }
  if (AnnouncesTooLargeBody(*transfer)) return RefuseBody(*transfer);
  return size * count;
}

int OnSocketOpened(void* context, curl_socket_t, curlsocktype purpose) {
  auto* transfer = static_cast<Transfer*>(context);
  if (purpose == CURLSOCKTYPE_IPCXN && !transfer->connectStarted) {
    transfer->connectStarted = Clock::now();
  }
  return CURL_SOCKOPT_OK;
}

int OnConnectionReady(void* context, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(context);
  transfer->connectionReady = true;
  transfer->lastProgress = Clock::now();
  transfer->operation = Operation::ReceiveResponse;
  return CURL_PREREQFUNC_OK;
}

// Sending the body counts as progress; receiving is seen by the other callbacks.
int OnProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t bytesSent) {
  auto* transfer = static_cast<Transfer*>(context);
  if (bytesSent != transfer->bytesSent) {
    transfer->bytesSent = bytesSent;
    transfer->lastProgress = Clock::now();
  }
  return 0;
}

// The connect time-out runs from the first socket to the ready connection, the
// send and receive time-out from the last byte either way.
bool TimedOut(const Transfer& transfer, const HTTPSRequestEnvironment& environment) {
  const Clock::time_point now = Clock::now();
  if (!transfer.connectionReady) {
    return transfer.connectStarted && now - *transfer.connectStarted > environment.connectTimeout;
  }
  return now - transfer.lastProgress > environment.sendReceiveTimeout;
}

CURLcode OnTlsContext(CURL*, void* sslContext, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  if (transfer->pinned) transfer->pin.InstallOn(static_cast<SSL_CTX*>(sslContext));
  return CURLE_OK;
}

// The pieces of one attempt, each answering with curl's result code.
class Attempt {
 public:
  Attempt(CurlHandles& handles, Transfer& transfer) : handles_(handles), transfer_(transfer) {}

  int OpenSession(const std::wstring& proxyAddress, bool usingURLProxy) {
    Options options(handles_.easy);
    options.Set(CURLOPT_NOSIGNAL, 1L)
        .Set(CURLOPT_USERAGENT, kUserAgent)
        .Set(CURLOPT_PROTOCOLS_STR, "http,https")
        .Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
        .Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The URL proxy listens on loopback: no proxy of any setting may sit between.
    if (usingURLProxy) options.Set(CURLOPT_PROXY, "");
    try {
      if (!proxyAddress.empty()) options.Set(CURLOPT_PROXY, ProxyUrl(proxyAddress).c_str());
    } catch (const std::range_error&) {
      return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    return options.Result();
  }

  int SetTimeouts() {
    return Options(handles_.easy).Set(CURLOPT_CONNECTTIMEOUT_MS, kCurlConnectLimitMs).Result();
  }

  int SetSecureProtocols() {
    return Options(handles_.easy)
        .Set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))
        .Result();
  }

  int Connect(const std::wstring& serverAddress, int serverWebPort, bool usingURLProxy) {
    try {
      std::string host = WStringToUTF8(serverAddress);
      if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
      const std::string port = std::to_string(serverWebPort);
      CURLUcode result = curl_url_set(handles_.url, CURLUPART_SCHEME, usingURLProxy ? "http" : "https", 0);
      if (result == CURLUE_OK) result = curl_url_set(handles_.url, CURLUPART_HOST, host.c_str(), 0);
      if (result == CURLUE_OK) result = curl_url_set(handles_.url, CURLUPART_PORT, port.c_str(), 0);
      return result;
    } catch (const std::range_error&) {
      return CURLUE_MALFORMED_INPUT;
    }
  }

  int OpenRequest(const std::wstring& requestPath, const std::optional<std::wstring>& headers,
                  const void* data, size_t dataLength, const std::optional<std::wstring>& verb) {
    try {
      const size_t queryStart = requestPath.find(L'?');
      const std::string path = WStringToUTF8(requestPath.substr(0, queryStart));
      CURLUcode urlResult = curl_url_set(handles_.url, CURLUPART_PATH, path.c_str(), 0);
      if (urlResult == CURLUE_OK && queryStart != std::wstring::npos) {
        const std::string query = WStringToUTF8(requestPath.substr(queryStart + 1));
        urlResult = curl_url_set(handles_.url, CURLUPART_QUERY, query.c_str(), 0);
      }
      if (urlResult != CURLUE_OK) return urlResult;

      Options options(handles_.easy);
      options.Set(CURLOPT_CURLU, handles_.url).Set(CURLOPT_PATH_AS_IS, 1L);
      if (data != nullptr) {
        options.Set(CURLOPT_POST, 1L)
            .Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(dataLength))
            .Set(CURLOPT_POSTFIELDS, data);
      }
      if (verb) options.Set(CURLOPT_CUSTOMREQUEST, WStringToUTF8(*verb).c_str());
      if (!SetHeaders(headers, data != nullptr)) return CURLE_OUT_OF_MEMORY;
      return options.Set(CURLOPT_HTTPHEADER, handles_.headers).Result();
    } catch (const std::range_error&) {
      return CURLE_BAD_FUNCTION_ARGUMENT;
    }
  }

  int SetSecurityFlags() {
    Options options(handles_.easy);
    // No TLS session is ever resumed: a resumed session would skip the pin.
    options.Set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (transfer_.pinned) {
      options.Set(CURLOPT_SSL_VERIFYPEER, 1L)
          .Set(CURLOPT_SSL_VERIFYHOST, 0L)
          .Set(CURLOPT_SSL_CTX_FUNCTION, &OnTlsContext)
          .Set(CURLOPT_SSL_CTX_DATA, &transfer_);
    }
    return options.Result();
  }

  int SetCallbacks() {
    transfer_.easy = handles_.easy;
    return Options(handles_.easy)
        .Set(CURLOPT_WRITEFUNCTION, &OnBody)
        .Set(CURLOPT_WRITEDATA, &transfer_)
        .Set(CURLOPT_HEADERFUNCTION, &OnHeader)
        .Set(CURLOPT_HEADERDATA, &transfer_)
        .Set(CURLOPT_SOCKOPTFUNCTION, &OnSocketOpened)
        .Set(CURLOPT_SOCKOPTDATA, &transfer_)
        .Set(CURLOPT_PREREQFUNCTION, &OnConnectionReady)
        .Set(CURLOPT_PREREQDATA, &transfer_)
        .Set(CURLOPT_NOPROGRESS, 0L)
        .Set(CURLOPT_XFERINFOFUNCTION, &OnProgress)
        .Set(CURLOPT_XFERINFODATA, &transfer_)
        .Result();
  }

 private:
  // The caller's lines as given; curl's own Accept and Expect lines, which the
  // request never had, are removed, and so is its form content type for a body
  // whose caller names none.
  bool SetHeaders(const std::optional<std::wstring>& headers, bool hasBody) {
    bool namesContentType = false;
    if (headers) {
      for (const std::string& line : HeaderLines(*headers)) {
        namesContentType = namesContentType || NamesContentType(line);
        if (!handles_.Append(line)) return false;
      }
    }
    if (!handles_.Append("Accept:") || !handles_.Append("Expect:")) return false;
    return !hasBody || namesContentType || handles_.Append("Content-Type:");
  }

  CurlHandles& handles_;
  Transfer& transfer_;
};

bool StopSignalled(const StopCondition& stopCondition) {
  return stopCondition.signal != nullptr &&
         stopCondition.signal->CheckSignal(stopCondition.reasons, false) != 0;
}

// How the wait for a transfer ended.
struct WaitEnd {
  enum { Finished, Stopped, Failed } how;
  // Of a failed wait: the code of the time-out or of curl's failure.
  int error = 0;
};

// Drives the transfer in slices of 100 ms, testing the stop condition and the
// time-outs between them. Logs nothing, so that the caller can log a refused
// pin, which comes first, before what ended the wait. Returning early lets the
// caller release the handles, after which curl calls back no more.
WaitEnd WaitForTransfer(CURLM* multi, const Transfer& transfer, const StopCondition& stopCondition,
                        const HTTPSRequestEnvironment& environment) {
  int running = 1;
  while (true) {
    CURLMcode waitResult = curl_multi_perform(multi, &running);
    if (waitResult == CURLM_OK && running == 0) return {WaitEnd::Finished};
    if (StopSignalled(stopCondition)) return {WaitEnd::Stopped};
    if (TimedOut(transfer, environment)) return {WaitEnd::Failed, CURLE_OPERATION_TIMEDOUT};
    if (waitResult == CURLM_OK) {
      waitResult = curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr);
    }
    if (waitResult != CURLM_OK) return {WaitEnd::Failed, waitResult};
  }
}

}  // namespace

HTTPSRequest::HTTPSRequest(HTTPSRequestEnvironment environment) : environment_(std::move(environment)) {
  EnsureCurlInitialised();
}

HTTPSRequest::~HTTPSRequest() = default;

bool HTTPSRequest::MakeRequest(const std::wstring& serverAddress, int serverWebPort,
                               const std::string& webServerCertificate, const std::wstring& requestPath,
                               std::string& response, const StopCondition& stopCondition, bool useLocalProxy,
                               bool failoverToURLProxy, const std::optional<std::wstring>& additionalHeaders,
                               const void* additionalData, size_t additionalDataLength,
                               const std::optional<std::wstring>& httpVerb) {
  const bool succeeded = MakeRequestWithURLProxyOption(
      serverAddress, serverWebPort, webServerCertificate, requestPath, response, stopCondition, useLocalProxy,
      false, additionalHeaders, additionalData, additionalDataLength, httpVerb);
  PostLogMessage(LogSensitivity::Plain, true, L"%s:%d - MakeRequestWithURLProxyOption %s : %d",
                 L"HTTPSRequest::MakeRequest", 313, succeeded ? L"succeeded" : L"failed", lastError_);
  if (succeeded || !failoverToURLProxy) return succeeded;

  PostLogMessage(LogSensitivity::Plain, true, L"%s:%d - failing over to URL proxy",
                 L"HTTPSRequest::MakeRequest", 317);
  try {
    if (environment_.urlProxyProvider == nullptr) throw std::runtime_error("no URL proxy");
    const std::unique_ptr<IUrlProxyProvider::IUrlProxy> urlProxy =
        environment_.urlProxyProvider->StartUrlProxy(stopCondition);
    const int urlProxyPort = urlProxy->HttpProxyPort();
    const std::wstring proxiedPath =
        UTF8ToWString(coreprotocol::kUrlProxyPathPrefix) +
        UrlEncode(L"https://" + serverAddress + L":" + std::to_wstring(serverWebPort) + requestPath);
    PostLogMessage(LogSensitivity::Plain, true, L"Using URL proxy port %d", urlProxyPort);
    return MakeRequestWithURLProxyOption(L"127.0.0.1", urlProxyPort, webServerCertificate, proxiedPath,
                                         response, stopCondition, useLocalProxy, true, additionalHeaders,
                                         additionalData, additionalDataLength, httpVerb);
  } catch (const StopSignal::StopException&) {
    throw;
  } catch (const IWorkerThread::Abort&) {
    throw;
  } catch (...) {
    PostLogMessage(LogSensitivity::Plain, true, L"Failed to start URL proxy");
    return false;
  }
}

bool HTTPSRequest::MakeRequestWithURLProxyOption(
    const std::wstring& serverAddress, int serverWebPort, const std::string& webServerCertificate,
    const std::wstring& requestPath, std::string& response, const StopCondition& stopCondition,
    bool useLocalProxy, bool usingURLProxy, const std::optional<std::wstring>& additionalHeaders,
    const void* additionalData, size_t additionalDataLength, const std::optional<std::wstring>& httpVerb) {
  lastError_ = 0;
  if (stopCondition.signal != nullptr) {
    stopCondition.signal->CheckSignal(stopCondition.reasons, true);
  }

  std::wstring proxyAddress;
  if (!usingURLProxy) {
    const auto& lookup =
        useLocalProxy ? environment_.tovraneDefaultHttpsProxy : environment_.nativeDefaultHttpsProxy;
    if (lookup) proxyAddress = lookup();
  }
  PostLogMessage(LogSensitivity::Plain, true, L"%s: %s; proxy: {use: %d, set: %d}", kAttemptContext,
                 PathWithoutQuery(requestPath), useLocalProxy, !proxyAddress.empty());

  Transfer transfer;
  transfer.maxBodyBytes = environment_.maxResponseBytes;
  CurlHandles handles;
  if (!handles.multi || !handles.easy || !handles.url) {
    LogFailure(L"WinHttpOpen failed (%d)", CURLE_OUT_OF_MEMORY);
    return false;
  }
  Attempt attempt(handles, transfer);
  // Each step's failure is logged with its own line and ends the attempt.
  const std::pair<std::function<int()>, const wchar_t*> steps[] = {
      {[&] { return attempt.OpenSession(proxyAddress, usingURLProxy); }, L"WinHttpOpen failed (%d)"},
      {[&] { return attempt.SetTimeouts(); }, L"WinHttpSetTimeouts failed (%d)"},
      {[&] { return attempt.SetSecureProtocols(); },
       L"WinHttpSetOption WINHTTP_OPTION_SECURE_PROTOCOLS failed (%d)"},
      {[&] { return attempt.Connect(serverAddress, serverWebPort, usingURLProxy); },
       L"WinHttpConnect failed (%d)"},
      {[&] {
         return attempt.OpenRequest(requestPath, additionalHeaders, additionalData, additionalDataLength,
                                    httpVerb);
       },
       L"WinHttpOpenRequest failed (%d)"},
  };
  for (const auto& [step, failureLine] : steps) {
    if (const int result = step(); result != 0) {
      LogFailure(failureLine, result);
      return false;
    }
  }

  if (!webServerCertificate.empty()) {
    // A plain-HTTP request has no certificate to hold against the pin.
    if (usingURLProxy) {
      LogFailure(L"WinHttpQueryOption failed (%d)", kErrorNoCertificate);
      return false;
    }
    if (!transfer.pin.Decode(webServerCertificate)) {
      PostLogMessage(LogSensitivity::Plain, false,
                     L"HTTPSRequest::ValidateServerCert:%d - CryptStringToBinaryA failed (%d)", 622,
                     kErrorInvalidData);
      LogPinMismatch();
      return false;
    }
    transfer.pinned = true;
  }
  if (const int result = attempt.SetSecurityFlags(); result != 0) {
    LogFailure(L"WinHttpSetOption WINHTTP_OPTION_SECURITY_FLAGS failed (%d)", result);
    return false;
  }
  if (const int result = attempt.SetCallbacks(); result != 0) {
    LogFailure(L"WinHttpSetStatusCallback failed (%d)", result);
    return false;
  }
  if (const CURLMcode added = curl_multi_add_handle(handles.multi, handles.easy); added != CURLM_OK) {
    LogFailure(L"WinHttpSendRequest failed (%d)", added);
    return false;
  }
  handles.added = true;

  const WaitEnd end = WaitForTransfer(handles.multi, transfer, stopCondition, environment_);
  // The pin refuses during the handshake, so before anything else can end the wait.
  if (transfer.pin.MismatchSeen()) LogPinMismatch();
  if (end.how == WaitEnd::Stopped) return false;
  if (end.how == WaitEnd::Failed) {
    lastError_ = end.error;
    PostLogMessage(LogSensitivity::Plain, false, L"HTTP request error (%d, %d)",
                   static_cast<int>(transfer.operation), lastError_);
    return false;
  }

  int messagesLeft = 0;
  CURLcode result = CURLE_RECV_ERROR;
  while (CURLMsg* message = curl_multi_info_read(handles.multi, &messagesLeft)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  lastError_ = result;
  if (result == CURLE_OK) {
    response = std::move(transfer.body);
    return true;
  }
  // A refused certificate, status or body has been logged where it was refused.
  if (transfer.pin.MismatchSeen() || transfer.statusRejected || transfer.bodyRefused) return false;
  if (IsSecureFailure(result)) {
    LogFailure(L"HTTP secure failure (%d)", result);
  } else {
    PostLogMessage(LogSensitivity::Plain, false, L"HTTP request error (%d, %d)",
                   static_cast<int>(transfer.operation), static_cast<int>(result));
  }
  return false;
}
