#pragma once
// The user's feedback: one package, encrypted for the network's operators and
// uploaded to the cloud storage under a random object name.

#include <string>

#include "config/build_values.h"
#include "downloads/storage_endpoint.h"
#include "net/https_request.h"
#include "threads/stop_signal.h"

// Where and how a package is uploaded.
struct FeedbackUpload {
  // The user's own proxy, with the URL proxy as the fail-over.
  HTTPSRequestEnvironment environment;
  StorageEndpoint storage = BuildStorageEndpoint();
  // The operators' public key, base64 of its DER SubjectPublicKeyInfo.
  std::string encryptionKey = FEEDBACK_ENCRYPTION_KEY;
};

// Reads the page's request (its JSON text: "feedback", "email",
// "sendDiagnosticInfo", "responses") and uploads its package; false when the
// text does not parse or the upload failed. While `connected`, every stop reason
// cuts the upload short, and one already signalled throws its stop exception;
// otherwise no reason touches it, so that feedback about a failing connection
// still leaves. Called on the feedback thread.
bool SendFeedbackRequest(const std::wstring& requestJson, bool connected, const FeedbackUpload& upload);

// Builds, encrypts and uploads one package. True without an upload when there is
// neither a message nor a wish for diagnostics; otherwise true only when the
// storage answered 200. `survey` is the compact JSON text of the answers. The
// plaintext stays in memory. Called on the feedback thread.
bool UploadFeedbackPackage(const std::string& message, const std::string& email, const std::string& survey,
                           bool sendDiagnosticInfo, const StopCondition& stopCondition,
                           const FeedbackUpload& upload);
