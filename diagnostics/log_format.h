#pragma once
// The printf-style formatter of the log. It follows the wide C library's
// conventions (%s a wide text, %S a narrow UTF-8 text, %d %i %ld %u %x %X %llu
// %f %c %%, with flags, width and precision), but it is type-safe: each value is
// written according to its own type, so a wrong or missing value can never crash
// it. A conversion without a value is written as it stands.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

class LogArg {
 public:
  using Value = std::variant<std::wstring, std::string, long long, unsigned long long, double>;

  LogArg(const wchar_t* text) : value_(std::wstring(text ? text : L"(null)")) {}
  LogArg(const std::wstring& text) : value_(text) {}
  LogArg(std::wstring_view text) : value_(std::wstring(text)) {}
  LogArg(const char* text) : value_(std::string(text ? text : "(null)")) {}
  LogArg(const std::string& text) : value_(text) {}
  LogArg(std::string_view text) : value_(std::string(text)) {}
  LogArg(double number) : value_(number) {}
  LogArg(float number) : value_(static_cast<double>(number)) {}
  LogArg(bool flag) : value_(static_cast<long long>(flag)) {}
  template <typename Integer,
            std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>, int> = 0>
  LogArg(Integer number) {
    if constexpr (std::is_signed_v<Integer>) {
      value_ = static_cast<long long>(number);
    } else {
      value_ = static_cast<unsigned long long>(number);
    }
  }
  template <typename Enum, std::enable_if_t<std::is_enum_v<Enum>, int> = 0>
  LogArg(Enum value) : LogArg(static_cast<std::underlying_type_t<Enum>>(value)) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// Formats the line. Never throws for a bad format or bad values.
std::wstring FormatLogLine(std::wstring_view format, std::span<const LogArg> args);

// Conversions that never fail, for text on its way into the log: a byte or code
// point the codec refuses becomes a replacement character.
std::wstring WidenForLog(const std::string& text);
std::string NarrowForLog(std::wstring_view text);
