/*
 * Converts between bytes, Unicode text, hex, Base64 and URL forms, and supplies a UTC time stamp
 * and a language code. The Unicode and URL functions share one encoder, AppendUTF8, and one strict
 * decoder, DecodeUTF8Sequence; a wchar_t is taken as a whole code point, so surrogate pairs are
 * neither built nor joined. Bad input is reported in different ways: Dehexlify and the UTF-8
 * conversions throw, Base64Decode and UrlEncode return an empty text, and UrlDecode keeps the raw
 * values.
 */
#include "encoding/encoding.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Has to be a multiple of 4, because Base64Encode compares for equality after each group of four
// characters. 64 characters carry 48 bytes.
constexpr size_t kBase64LineLength = 64;

// -1 for a character that is not a hex digit; either case is accepted.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The inverse of kBase64Alphabet, -1 for anything else. That includes "=", so the decoder has to
// deal with padding before it calls this.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsLineBreakOrBlank(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

// Surrogates (0xD800 to 0xDFFF) are excluded because they are halves of UTF-16 pairs and not
// characters; UTF-8 does not allow them.
bool IsValidCodePoint(char32_t codePoint) {
  return codePoint <= 0x10FFFF && !(codePoint >= 0xD800 && codePoint <= 0xDFFF);
}

// Appends the UTF-8 form of a code point already known to be valid.
void AppendUTF8(char32_t codePoint, std::string& out) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    // For example U+20AC gives 0xE2, 0x82, 0xAC: its top 4 bits, then twice 6 bits.
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// Decodes one UTF-8 sequence at `pos` and advances past it; nullopt (position
// unchanged) for a truncated, overlong or out-of-range sequence, or a surrogate.
std::optional<char32_t> DecodeUTF8Sequence(std::string_view text, size_t& pos) {
  // The caller must make sure that pos lies inside the text.
  const auto lead = static_cast<unsigned char>(text[pos]);
  size_t length;
  char32_t codePoint;
  // The smallest code point that needs this length. A lower result is an overlong form: 0xC0 0x80
  // decodes to 0, below 0x80, and is refused.
  char32_t minimum;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot begin a sequence.
    return std::nullopt;
  }
  if (text.size() - pos < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  // The range can only be checked on the finished value: 0xF4 0x90 0x80 0x80 has a valid shape but
  // gives 0x110000.
  if (codePoint < minimum || !IsValidCodePoint(codePoint)) return std::nullopt;
  pos += length;
  return codePoint;
}

// The characters that the system's URL canonicalisation escapes: controls, the
// blank, the characters RFC 1738 calls unsafe, and everything beyond ASCII.
// Reserved characters and "%" stay, so existing escapes survive.
bool IsUnsafeInUrl(wchar_t c) {
  // Where wchar_t is signed, negative values count as unsafe too, and UrlEncode then refuses them
  // as code points.
  if (c <= 0x20 || c >= 0x7F) return true;
  for (const char unsafe : std::string_view("<>\"{}|\\^`")) {
    if (c == static_cast<wchar_t>(unsafe)) return true;
  }
  return false;
}

void AppendPercentEscape(unsigned char byte, std::wstring& out) {
  out += L'%';
  out += static_cast<wchar_t>(kHexDigits[byte >> 4]);
  out += static_cast<wchar_t>(kHexDigits[byte & 0x0F]);
}

// The byte of a "%XX" escape at `pos`, if there is one.
std::optional<unsigned char> PercentEscapeAt(const std::wstring& text, size_t pos) {
  // Both digits must lie inside the text, so "%4" at its end is no escape.
  if (pos + 2 >= text.size() || text[pos] != L'%') return std::nullopt;
  // Wide characters from 0x80 up are ruled out before narrowing; otherwise U+0141 could shrink to
  // 0x41 and pass for the digit "A".
  const auto digit = [](wchar_t c) { return c < 0x80 ? HexValue(static_cast<char>(c)) : -1; };
  const int high = digit(text[pos + 1]);
  const int low = digit(text[pos + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<unsigned char>(high << 4 | low);
}

// The language part of a POSIX locale name ("de_DE.UTF-8" gives "de").
std::wstring LanguageOfLocaleName(std::string_view name) {
  // With no separator find_first_of gives npos, and substr then keeps the whole name.
  const std::string_view language = name.substr(0, name.find_first_of("_.@"));
  if (language == "C" || language == "POSIX") return L"en";
  // Language codes have two or three letters; any other length gives an empty result.
  if (language.size() < 2 || language.size() > 3) return {};
  std::wstring code;
  for (const char c : language) {
    if (c >= 'a' && c <= 'z') {
      code += static_cast<wchar_t>(c);
    } else if (c >= 'A' && c <= 'Z') {
      // Lower-cased by arithmetic, so the result does not depend on the locale in force.
      code += static_cast<wchar_t>(c - 'A' + 'a');
    } else {
      return {};
    }
  }
  return code;
}

}  // namespace

std::string Hexlify(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // char may be signed; without the cast a byte from 0x80 up would give a negative index into
    // the digit table.
    const auto byte = static_cast<unsigned char>(c);
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0F];
  }
  return text;
}

std::string Dehexlify(std::string_view text) {
  // An even length guarantees that text[i + 1] exists in the loop below. An empty text passes and
  // gives no bytes.
  if (text.size() % 2 != 0) throw std::invalid_argument("Dehexlify: odd length");
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument("Dehexlify: not a hex digit");
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

std::string Base64Encode(std::string_view bytes) {
  std::string text;
  size_t lineLength = 0;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t count = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t j = 0; j < 3; ++j) {
      // Missing bytes of the last group count as zero bits, so the shifts below work the same for
      // every group.
      group = group << 8 | (j < count ? static_cast<unsigned char>(bytes[i + j]) : 0);
    }
    for (size_t j = 0; j < 4; ++j) {
      // count bytes fill count + 1 characters and "=" takes the other places: the single byte "M"
      // (0x4D) becomes "TQ==".
      text += j <= count ? kBase64Alphabet[(group >> (18 - 6 * j)) & 0x3F] : '=';
    }
    lineLength += 4;
    if (lineLength == kBase64LineLength) {
      text += '\n';
      lineLength = 0;
    }
  }
  // Closes a line that is not full. After exactly 48 bytes the loop has already written the line
  // break, and an empty input gives an empty text without one.
  if (lineLength > 0) text += '\n';
  return text;
}

std::string Base64Decode(std::string_view text) {
  std::string significant;
  for (const char c : text) {
    // Blanks and line breaks may stand anywhere, even inside a group, so they are dropped before
    // the length is checked.
    if (!IsLineBreakOrBlank(c)) significant += c;
  }
  // An empty result stands for bad input as well as for empty input; the caller cannot tell the
  // two apart.
  if (significant.size() % 4 != 0) return {};
  std::string bytes;
  for (size_t i = 0; i < significant.size(); i += 4) {
    const bool lastGroup = i + 4 == significant.size();
    size_t padding = 0;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = significant[i + j];
      // Padding may only close the last group, and only its last one or two places.
      if (c == '=' && lastGroup && j >= 2) {
        ++padding;
        // Keeps the group 24 bits wide, so the byte positions below hold with padding too.
        group <<= 6;
        continue;
      }
      const int value = Base64Value(c);
      // Rejects foreign characters, and also data after padding, as in "TQ=A".
      if (value < 0 || padding > 0) return {};
      group = group << 6 | static_cast<uint32_t>(value);
    }
    // Each "=" stands for one byte less: "TQ==" makes the group 0x4D0000, of which only 0x4D is
    // written.
    for (size_t j = 0; j < 3 - padding; ++j) {
      bytes += static_cast<char>((group >> (16 - 8 * j)) & 0xFF);
    }
  }
  return bytes;
}

std::wstring UrlEncode(const std::wstring& text) {
  std::wstring encoded;
  encoded.reserve(text.size());
  for (const wchar_t c : text) {
    // "%" counts as harmless, so text that is already encoded passes through unchanged.
    if (!IsUnsafeInUrl(c)) {
      encoded += c;
      continue;
    }
    // Gives up on the whole text, including what has been encoded so far.
    if (!IsValidCodePoint(static_cast<char32_t>(c))) return {};
    std::string utf8;
    AppendUTF8(static_cast<char32_t>(c), utf8);
    for (const char byte : utf8) AppendPercentEscape(static_cast<unsigned char>(byte), encoded);
  }
  return encoded;
}

// Works on bytes and escapes everything outside the unreserved set, including "%" and the
// separators: "a&b" becomes "a%26b". Unlike UrlEncode it must be applied only once, as a second
// pass turns "%26" into "%2526".
std::string PercentEncodeComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
    }
  }
  return encoded;
}

std::wstring UrlDecode(const std::wstring& text) {
  std::wstring decoded;
  decoded.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    // A run of escapes is taken as bytes, so that the UTF-8 form of a character
    // becomes that character again.
    std::string run;
    // "%C3%A9" has to be collected as two bytes to become the single character U+00E9.
    while (const auto byte = PercentEscapeAt(text, pos)) {
      run += static_cast<char>(*byte);
      pos += 3;
    }
    if (run.empty()) {
      // Reached with pos still inside the text. A "%" that begins no valid escape is copied as it
      // stands, and so is "+".
      decoded += text[pos++];
      continue;
    }
    // Bytes that are no UTF-8 stand for the characters of the same value.
    for (size_t i = 0; i < run.size();) {
      const auto codePoint = DecodeUTF8Sequence(run, i);
      // The decoder leaves i alone on failure, so i++ steps over just the one bad byte: a lone
      // "%E9" becomes U+00E9, and decoding resumes with the next byte.
      decoded += codePoint ? static_cast<wchar_t>(*codePoint)
                           : static_cast<wchar_t>(static_cast<unsigned char>(run[i++]));
    }
  }
  return decoded;
}

std::string WStringToUTF8(std::wstring_view text) {
  std::string utf8;
  utf8.reserve(text.size());
  for (const wchar_t c : text) {
    const auto codePoint = static_cast<char32_t>(c);
    // Throwing here keeps surrogates and out-of-range values out of the result, as AppendUTF8 does
    // not check for them.
    if (!IsValidCodePoint(codePoint)) {
      throw std::range_error("WStringToUTF8: not a Unicode code point");
    }
    AppendUTF8(codePoint, utf8);
  }
  return utf8;
}

std::wstring UTF8ToWString(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    // Advances pos itself, which is why the loop header has no step.
    const auto codePoint = DecodeUTF8Sequence(text, pos);
    if (!codePoint) throw std::range_error("UTF8ToWString: invalid UTF-8");
    wide += static_cast<wchar_t>(*codePoint);
  }
  return wide;
}

std::wstring GetISO8601DatetimeString() {
  const auto now = std::chrono::system_clock::now();
  const auto sinceEpoch = now.time_since_epoch();
  // Seconds and milliseconds are both rounded down from the same reading of the clock, so the two
  // parts of the stamp belong together.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::system_clock::time_point(std::chrono::floor<std::chrono::seconds>(sinceEpoch)));
  const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
  std::tm utc{};
  // gmtime_r fills the caller's own structure, whereas gmtime uses a shared one that another
  // thread could overwrite.
  gmtime_r(&seconds, &utc);
  std::array<wchar_t, 64> buffer{};
  std::swprintf(buffer.data(), buffer.size(), L"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(milliseconds));
  return buffer.data();
}

std::wstring GetISO639LanguageName() {
  // An unset or empty variable defers to the next, as the C library does; with
  // none set the process runs in the C locale, whose messages are English.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // The first variable with a value decides, even when its name yields no code and the result is
    // empty.
    if (value && *value) return LanguageOfLocaleName(value);
  }
  return L"en";
}
