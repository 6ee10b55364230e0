/*
 * Turns a printf-style wide format and a list of typed values into one log line. FormatLogLine
 * scans for percent signs, ParseConversion splits each conversion into its parts, and FormatValue
 * picks the formatting by the type the value really has, so the letter only chooses the style.
 * Numbers go through swprintf with a specification rebuilt here, while texts are cut and padded by
 * hand. The two helpers for widening and narrowing fall back to replacing single characters when
 * the codec throws.
 */
#include "diagnostics/log_format.h"

#include <cstdio>
#include <cwchar>

#include "encoding/encoding.h"

namespace {

// One conversion: "%", flags, width, precision, length, letter.
struct Conversion {
  std::wstring flags;
  // -1 means that the format gave none; PrintNumber leaves the field out then, which differs from
  // an explicit 0 as in "%.0f".
  int width = -1;
  int precision = -1;
  wchar_t letter = 0;
  // A view into the caller's format, valid only as long as that format is. Its length also tells
  // FormatLogLine how far to move on.
  std::wstring_view text;  // the whole conversion as written
};

bool IsFlag(wchar_t c) { return c == L'-' || c == L'+' || c == L' ' || c == L'#' || c == L'0'; }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsLengthModifier(wchar_t c) {
  return c == L'h' || c == L'l' || c == L'L' || c == L'z' || c == L'j' || c == L't' || c == L'I' || c == L'q';
}
bool IsIntegerLetter(wchar_t c) {
  return c == L'd' || c == L'i' || c == L'u' || c == L'x' || c == L'X' || c == L'o' || c == L'p';
}
bool IsFloatLetter(wchar_t c) {
  return c == L'f' || c == L'F' || c == L'e' || c == L'E' || c == L'g' || c == L'G';
}
bool IsTextLetter(wchar_t c) { return c == L's' || c == L'S' || c == L'c' || c == L'C'; }

// Reads digits from pos and leaves pos after the last one, giving 0 when there is none, so "%.f"
// has precision 0. Once the value reaches 100000 further digits are skipped but not added, which
// keeps it from overflowing: "1234567" gives 123456.
int ReadNumber(std::wstring_view format, size_t& pos) {
  long value = 0;
  while (pos < format.size() && IsDigit(format[pos])) {
    if (value < 100000) value = value * 10 + (format[pos] - L'0');
    ++pos;
  }
  return static_cast<int>(value);
}

// Parses the conversion that starts at format[start] == '%'. Returns false
// when it is incomplete or names no known conversion.
bool ParseConversion(std::wstring_view format, size_t start, Conversion& conversion) {
  size_t pos = start + 1;
  while (pos < format.size() && IsFlag(format[pos])) conversion.flags += format[pos++];
  // A leading 0 has already been taken as a flag, so "%02d" arrives here with flags "0" and yields
  // width 2.
  if (pos < format.size() && IsDigit(format[pos])) conversion.width = ReadNumber(format, pos);
  if (pos < format.size() && format[pos] == L'.') {
    ++pos;
    conversion.precision = ReadNumber(format, pos);
  }
  // Length modifiers (and the Windows I64/I32 forms) change nothing here: every
  // value carries its own type.
  while (pos < format.size() && (IsLengthModifier(format[pos]) || IsDigit(format[pos]))) ++pos;
  // The format ended inside the conversion, as in "50%" or "%5l".
  if (pos >= format.size()) return false;
  conversion.letter = format[pos];
  if (!IsIntegerLetter(conversion.letter) && !IsFloatLetter(conversion.letter) &&
      !IsTextLetter(conversion.letter)) {
    return false;
  }
  conversion.text = format.substr(start, pos + 1 - start);
  return true;
}

// Fills up to the width with blanks, on the left unless the "-" flag is given: "abc" at width 5
// becomes two blanks and "abc". A longer text is left whole, and the "0" flag has no effect here.
std::wstring Pad(std::wstring text, const Conversion& conversion) {
  if (conversion.width > 0 && text.size() < static_cast<size_t>(conversion.width)) {
    const size_t fill = conversion.width - text.size();
    if (conversion.flags.find(L'-') != std::wstring::npos) {
      text.append(fill, L' ');
    } else {
      text.insert(0, fill, L' ');
    }
  }
  return text;
}

// Formats one number through the C library with the caller's flags, width and
// precision, so that "%02d" and "%.3f" look as they always have.
template <typename Number>
std::wstring PrintNumber(const Conversion& conversion, const wchar_t* length, wchar_t letter, Number number) {
  // The length passed in replaces whatever the format wrote, because it must match the type of
  // number: "%02d" with a signed value becomes "%02lld".
  std::wstring spec = L"%" + conversion.flags;
  if (conversion.width >= 0) spec += std::to_wstring(conversion.width);
  if (conversion.precision >= 0) spec += L"." + std::to_wstring(conversion.precision);
  spec += length;
  spec += letter;
  wchar_t buffer[512];
  // Unlike snprintf, swprintf returns a negative value when the result does not fit the buffer;
  // such a number is written as an empty text.
  const int written = std::swprintf(buffer, sizeof buffer / sizeof buffer[0], spec.c_str(), number);
  return written < 0 ? std::wstring() : std::wstring(buffer, written);
}

// An unsigned value arrives with its bits in a signed type, and isUnsigned says how to read them
// back.
std::wstring FormatInteger(const Conversion& conversion, long long value, bool isUnsigned) {
  switch (conversion.letter) {
    case L'c':
    case L'C':
      return Pad(std::wstring(1, static_cast<wchar_t>(value)), conversion);
    case L'd':
    case L'i':
      // Without this case an unsigned value above the signed range would show as a negative number
      // under "%d".
      if (isUnsigned) return PrintNumber(conversion, L"ll", L'u', static_cast<unsigned long long>(value));
      return PrintNumber(conversion, L"ll", L'd', value);
    case L'u':
    case L'x':
    case L'X':
    case L'o':
      // Values were widened to 64 bits in LogArg, so -1 under "%x" shows sixteen f digits, even if
      // it began as a 32-bit int.
      return PrintNumber(conversion, L"ll", conversion.letter, static_cast<unsigned long long>(value));
    case L'p':
      return PrintNumber(conversion, L"ll", L'x', static_cast<unsigned long long>(value));
    // What remains are the float letters and "s" or "S". An integer 3 under "%f" becomes
    // "3.000000", and under "%s" its plain decimal digits.
    default:
      if (IsFloatLetter(conversion.letter)) {
        return PrintNumber(conversion, L"", conversion.letter, static_cast<double>(value));
      }
      return Pad(
          isUnsigned ? std::to_wstring(static_cast<unsigned long long>(value)) : std::to_wstring(value),
          conversion);
  }
}

// Precision is the greatest number of wide characters kept, as in C: "%.3s" with "hello" gives
// "hel". The cut comes before the padding, so the width applies to the shortened text.
std::wstring FormatText(const Conversion& conversion, std::wstring text) {
  if (conversion.precision >= 0 && text.size() > static_cast<size_t>(conversion.precision)) {
    text.resize(conversion.precision);
  }
  return Pad(std::move(text), conversion);
}

std::wstring FormatValue(const Conversion& conversion, const LogArg& arg) {
  struct Visitor {
    const Conversion& conversion;
    std::wstring operator()(const std::wstring& text) const { return FormatText(conversion, text); }
    std::wstring operator()(const std::string& text) const {
      return FormatText(conversion, WidenForLog(text));
    }
    std::wstring operator()(long long number) const { return FormatInteger(conversion, number, false); }
    std::wstring operator()(unsigned long long number) const {
      return FormatInteger(conversion, static_cast<long long>(number), true);
    }
    std::wstring operator()(double number) const {
      // A double under a letter for integers or text is printed as "%f", so 2.5 under "%d" gives
      // "2.500000" and is never read as an integer.
      const wchar_t letter = IsFloatLetter(conversion.letter) ? conversion.letter : L'f';
      return PrintNumber(conversion, L"", letter, number);
    }
  };
  return std::visit(Visitor{conversion}, arg.value());
}

}  // namespace

std::wstring WidenForLog(const std::string& text) {
  try {
    return UTF8ToWString(text);
  } catch (const std::exception&) {
    std::wstring wide;
    // One refused sequence sends the whole text through here, so even well-formed characters
    // beyond ASCII become one replacement character per byte.
    for (unsigned char c : text) wide += c < 0x80 ? static_cast<wchar_t>(c) : L'\uFFFD';
    return wide;
  }
}

std::string NarrowForLog(std::wstring_view text) {
  try {
    return WStringToUTF8(text);
  } catch (const std::exception&) {
    std::string narrow;
    // wchar_t is signed on some platforms, hence the lower bound as well as the upper one.
    for (wchar_t c : text) narrow += (c >= 0 && c < 0x80) ? static_cast<char>(c) : '?';
    return narrow;
  }
}

std::wstring FormatLogLine(std::wstring_view format, std::span<const LogArg> args) {
  std::wstring line;
  line.reserve(format.size() + 16 * args.size());
  size_t nextArg = 0;
  size_t pos = 0;
  while (pos < format.size()) {
    const size_t percent = format.find(L'%', pos);
    if (percent == std::wstring_view::npos) {
      line.append(format.substr(pos));
      break;
    }
    line.append(format.substr(pos, percent - pos));
    // "%%" is settled before parsing and uses up no value.
    if (percent + 1 < format.size() && format[percent + 1] == L'%') {
      line += L'%';
      pos = percent + 2;
      continue;
    }
    Conversion conversion;
    if (!ParseConversion(format, percent, conversion)) {
      // Only the percent sign is written and the scan resumes right behind it, so the rest appears
      // as ordinary text and no value is used up.
      line += L'%';
      pos = percent + 1;
      continue;
    }
    // Values are taken strictly in order and surplus ones are ignored. With the single value 3,
    // "%d of %d" gives "3 of %d".
    if (nextArg < args.size()) {
      line += FormatValue(conversion, args[nextArg++]);
    } else {
      line.append(conversion.text);
    }
    pos = percent + conversion.text.size();
  }
  return line;
}
