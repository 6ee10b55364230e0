#pragma once
// The values that identify the build's distribution channel and point at the
// network's infrastructure. They are compiled in from the channel file chosen
// with the CMake cache variable TOV_CHANNEL (config/channels/<name>.json) and are
// never read at run time. All may be used from any thread, also from static
// initialisers.

#include <string>

// 16 upper-case hexadecimal digits each.
extern const char PROPAGATION_CHANNEL_ID[];
extern const char SPONSOR_ID[];
// Decimal digits: the build number.
extern const char CLIENT_VERSION[];

// Server entry lines, each the lower-case hexadecimal form of one entry, separated
// by line feeds; empty when the build carries none.
extern const std::string BUILTIN_SERVER_LIST;

// The cloud storage host (no scheme) and the request paths on it.
extern const char STORAGE_HOST[];
extern const char SERVER_LIST_FETCH_PATH[];
extern const char UPGRADE_FETCH_PATH[];

// RSA public keys: Base64 of a DER SubjectPublicKeyInfo.
extern const char SERVER_LIST_SIGNING_KEY[];
extern const char UPGRADE_SIGNING_KEY[];
extern const char ROUTES_SIGNING_KEY[];
extern const char FEEDBACK_ENCRYPTION_KEY[];

// JSON arrays of {"OnlyAfterAttempts": n, "SkipVerify": b, "URL": base64 of an
// https URL}, passed on to the tunnel-core program as they stand.
extern const char SERVER_LIST_FETCH_URLS[];
extern const char OSL_ROOT_URLS[];
extern const char UPGRADE_FETCH_URLS[];

// A URL with one "%s" for a region code.
extern const char ROUTES_URL_FORMAT[];

extern const char FEEDBACK_PATH_PREFIX[];
// One extra request header line for the feedback upload.
extern const char FEEDBACK_HEADERS[];

extern const char INFO_PAGE_URL[];
extern const wchar_t INFO_PAGE_URL_W[];
extern const char DOWNLOAD_PAGE_URL[];
extern const char NEW_VERSION_EMAIL[];
extern const char FAQ_PAGE_URL[];
extern const char PRIVACY_PAGE_URL[];
