#pragma once
// The two JSON text forms the client uses everywhere: a lenient reader (comments
// allowed, any root value) and the compact writer (no insignificant white space,
// members in ascending byte order of their keys, UTF-8 as it stands, one line feed
// at the end).

#include <string>
#include <string_view>

#include <json/value.h>

// Parses the text; on failure returns false and, when asked, the reader's
// formatted error messages.
bool ParseJsonLenient(std::string_view text, Json::Value& value, std::string* errors = nullptr);

std::string WriteCompactJson(const Json::Value& value);
