/*
 * Turns the page's JSON request into one encrypted package and uploads it with a PUT.
 * SendFeedbackRequest picks the members out of the request and hands them to
 * UploadFeedbackPackage, which gathers the parts into one JSON object, encrypts its compact text
 * and sends the result. A failed encryption ends the work before any request is made.
 */
#include "feedback/feedback.h"

#include <json/value.h>

#include "crypto/public_key_encryption.h"
#include "diagnostics/log.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"
#include "feedback/diagnostic_info.h"
#include "platform/random.h"

namespace {

// Hexlify writes two digits per byte, so 8 bytes give an id of 16 digits.
constexpr size_t kPackageIdBytes = 8;

Json::Value Metadata(const std::string& packageId) {
  Json::Value metadata(Json::objectValue);
  // The operators' reader knows this form of package by this platform and version.
  metadata["platform"] = "windows";
  metadata["version"] = 2;
  metadata["id"] = packageId;
  return metadata;
}

Json::Value DiagnosticInfo() {
  Json::Value info;
  // This call replaces the whole of `info`, so the history must be added after it.
  GetDiagnosticInfo(info);
  info["DiagnosticHistory"] = GetDiagnosticHistory();
  return info;
}

Json::Value Feedback(const std::string& message, const std::string& email, const std::string& survey) {
  Json::Value feedback(Json::objectValue);
  feedback["email"] = email;
  feedback["Message"]["text"] = message;
  // The answers go in as a string, not as nested members: {"a":1} is stored as the text
  // "{\"a\":1}\n".
  feedback["Survey"]["json"] = survey;
  return feedback;
}

// A text member, or empty when it is absent or not a text.
std::string TextMember(const Json::Value& request, const char* name) {
  // The lookup needs an object or null, which the caller's isObject() check ensures; through the
  // const reference an absent name gives null and adds nothing.
  const Json::Value& value = request[name];
  return value.isString() ? value.asString() : std::string();
}

}  // namespace

bool SendFeedbackRequest(const std::wstring& requestJson, bool connected, const FeedbackUpload& upload) {
  Json::Value request;
  if (!ParseJsonLenient(WStringToUTF8(requestJson), request) || !request.isObject()) return false;
  const std::string message = TextMember(request, "feedback");
  const std::string email = TextMember(request, "email");
  const Json::Value& wantsDiagnostics = request["sendDiagnosticInfo"];
  const bool sendDiagnosticInfo = wantsDiagnostics.isBool() && wantsDiagnostics.asBool();
  // Absent answers become the text "null\n", so `survey` is never empty on this path and the
  // package always gets its "Feedback" member.
  const std::string survey = WriteCompactJson(request["responses"]);

  const StopCondition stopCondition{&GlobalStopSignal::Shared(), connected ? StopReason::All : 0u};
  return UploadFeedbackPackage(message, email, survey, sendDiagnosticInfo, stopCondition, upload);
}

bool UploadFeedbackPackage(const std::string& message, const std::string& email, const std::string& survey,
                           bool sendDiagnosticInfo, const StopCondition& stopCondition,
                           const FeedbackUpload& upload) {
  if (message.empty() && !sendDiagnosticInfo) return true;

  // The same id stands in the metadata and ends the upload path, which ties the stored object to
  // its content.
  const std::string packageId = Hexlify(platform::StrongRandomBytes(kPackageIdBytes));
  Json::Value package(Json::objectValue);
  package["Metadata"] = Metadata(packageId);
  if (sendDiagnosticInfo) package["DiagnosticInfo"] = DiagnosticInfo();
  if (!message.empty() || !survey.empty()) package["Feedback"] = Feedback(message, email, survey);

  std::string envelope;
  if (!PublicKeyEncryptData(upload.encryptionKey, WriteCompactJson(package).c_str(), envelope)) return false;

  std::string response;
  HTTPSRequest request(upload.environment);
  return request.MakeRequest(upload.storage.host, upload.storage.port, upload.storage.certificate,
                             UTF8ToWString(std::string(FEEDBACK_PATH_PREFIX) + packageId), response,
                             stopCondition, false, true, UTF8ToWString(FEEDBACK_HEADERS), envelope.data(),
                             envelope.size(), L"PUT");
}
