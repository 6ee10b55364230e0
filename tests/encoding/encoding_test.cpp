/*
 * Pins down the text conversions of the encoding library: hex, Base64, URL escapes, UTF-8, the UTC
 * time stamp and the language name. Most tests walk a table of inputs and expected results, with
 * SCOPED_TRACE naming the failing row, and add round trips or a second encoder where a table would
 * be too thin. The ways of failing differ and are part of what is checked: hex and UTF-8
 * conversions throw, Base64 decoding returns no bytes, and URL decoding keeps malformed escapes as
 * text. The language test changes the process environment through a scoped helper that puts it
 * back.
 */
#include "encoding/encoding.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(HexTest, RoundTripsEveryByteInUpperCase) {
  std::string all;
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  const std::string text = Hexlify(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // Offset 504 is 512 - 8, the digits of the last four bytes, 252 to 255.
  EXPECT_EQ(text.substr(504), "FCFDFEFF");
  EXPECT_EQ(Dehexlify(text), all);
}

TEST(HexTest, DecodesAndRejectsAsDocumented) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // nullopt: throws `error`
    std::string error;
  };
  // The s suffix keeps embedded zero bytes: "\x00\xAB\xFF"s has three bytes, while a plain literal
  // turned into a string would end at the first. The length is judged before the digits matter in
  // "abc" and "0"; "00 1" has an even four characters, so it is the space that is refused.
  const std::vector<Case> cases = {
      {"", ""s, ""},
      {"00abff", "\x00\xAB\xFF"s, ""},
      {"00ABFF", "\x00\xAB\xFF"s, ""},
      {"aBcD", "\xAB\xCD"s, ""},
      {"abc", std::nullopt, "Dehexlify: odd length"},
      {"0", std::nullopt, "Dehexlify: odd length"},
      {"0G", std::nullopt, "Dehexlify: not a hex digit"},
      {"g0", std::nullopt, "Dehexlify: not a hex digit"},
      {"00 1", std::nullopt, "Dehexlify: not a hex digit"},
      {"0x", std::nullopt, "Dehexlify: not a hex digit"},
      {"00\xC3\xA9", std::nullopt, "Dehexlify: not a hex digit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.bytes) {
      EXPECT_EQ(Dehexlify(c.text), *c.bytes);
      continue;
    }
    // EXPECT_THROW would check only the type; catching by hand lets the message be compared too.
    // An exception of another type escapes and GoogleTest reports it as a failure.
    try {
      Dehexlify(c.text);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.error.c_str());
    }
  }
  EXPECT_EQ(Hexlify(""), "");
  EXPECT_EQ(Hexlify("\x00\xAB\xFF"s), "00ABFF");
}

TEST(Base64Test, EncodesInLinesOf64EachEndedByALineFeed) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The rows cover each remainder of the length by three: one byte left over gives two padding
  // signs, two give one, none gives no padding. Empty input has no line, hence no line feed.
  const std::vector<Case> cases = {
      {"", ""},          {"f", "Zg==\n"},        {"fo", "Zm8=\n"},
      {"foo", "Zm9v\n"}, {"foob", "Zm9vYg==\n"}, {"\xFF\xFE\x00"s, "//4A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
  }

  // Each "aaa" encodes to "YWFh", so 48 bytes fill one line of 64 characters exactly. The 49th
  // byte starts a second line, "YQ==", and a full last line gets a single line feed with no empty
  // line after it.
  std::string line64;
  for (int i = 0; i < 16; ++i) line64 += "YWFh";
  EXPECT_EQ(Base64Encode(std::string(48, 'a')), line64 + "\n");
  EXPECT_EQ(Base64Encode(std::string(49, 'a')), line64 + "\nYQ==\n");
  EXPECT_EQ(Base64Encode(std::string(96, 'a')), line64 + "\n" + line64 + "\n");

  // An independent encoder with the same line form agrees for every length.
  std::string bytes;
  for (int length = 1; length <= 200; ++length) {
    // The input grows by one byte per round. The cast keeps the value modulo 256, so length 7 adds
    // 259 - 256 = 3, and bytes above 127 turn up as well.
    bytes += static_cast<char>(length * 37);
    std::string expected;
    // Passing true makes the source pump everything through within its constructor, so the
    // expected text is complete on the next line. Crypto++ filters own what is attached to them,
    // so the two objects made with new are freed with the source.
    CryptoPP::StringSource(bytes, true,
                           new CryptoPP::Base64Encoder(new CryptoPP::StringSink(expected), true, 64));
    ASSERT_EQ(Base64Encode(bytes), expected) << length;
  }
}

TEST(Base64Test, DecodesWithOrWithoutLineBreaksAndRejectsWhatIsNotBase64) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // A valid beginning does not rescue bad input: "Zm9v!mFy" starts with a good group for "foo" and
  // still yields nothing. The other bad rows have missing or excess padding, padding before the
  // end, or the "-" and "_" of the URL-safe alphabet.
  const std::vector<Case> cases = {
      {"Zm9vYg==", "foob"},
      {"Zm9vYg==\n", "foob"},
      {"Zm9v\r\nYmFy\r\n", "foobar"},
      {"Zm8=", "fo"},
      {"//4A", "\xFF\xFE\x00"s},
      // Not Base64: every one of these gives no bytes.
      {"Zm9vYg", ""},
      {"Zm9v!mFy", ""},
      {"Zm9vY===", ""},
      {"Zm8=Zm8=", ""},
      {"Zm=v", ""},
      {"====", ""},
      {"Zm9v-_==", ""},
      {"not base64 at all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Decode(c.text), c.bytes);
  }
  std::string bytes;
  // 1000 bytes leave one over after 333 groups of three, so the text has 334 * 4 = 1336 characters
  // on 21 lines and ends in padding. Decoding must therefore skip line feeds inside the text too.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7);
  EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
}

TEST(UrlTest, EncodesUnsafeCharactersAndDecodesThemBack) {
  struct Case {
    std::wstring text;
    std::wstring encoded;
  };
  // Each row is checked in both directions, so only texts that survive the round trip belong here.
  // Reserved characters such as "?", "&", "+" and "#" stay as they are, because the input is a
  // whole URL; other characters are escaped byte by byte from their UTF-8 form, so U+00E9 becomes
  // two escapes.
  const std::vector<Case> cases = {
      {L"", L""},
      {L"a b", L"a%20b"},
      {L"https://host/p?q=1&r=a+b#frag", L"https://host/p?q=1&r=a+b#frag"},
      {L"<>\"{}|\\^`", L"%3C%3E%22%7B%7D%7C%5C%5E%60"},
      {L"tab\there\n", L"tab%09here%0A"},
      {L"caf\u00E9", L"caf%C3%A9"},
      {L"\U0001F600", L"%F0%9F%98%80"},
      {L"\x7F", L"%7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WStringToUTF8(c.encoded));
    EXPECT_EQ(UrlEncode(c.text), c.encoded);
    EXPECT_EQ(UrlDecode(c.encoded), c.text);
  }
  // An existing escape is left as it stands.
  EXPECT_EQ(UrlEncode(L"100%25 sure"), L"100%25%20sure");
  // A lone surrogate has no UTF-8 form: the conversion fails and gives nothing.
  EXPECT_EQ(UrlEncode(std::wstring(L"a ") + static_cast<wchar_t>(0xD800)), L"");
}

TEST(UrlTest, ComponentEncodingLeavesOnlyUnreservedBytes) {
  const std::string unreserved = "AZaz09-._~";
  EXPECT_EQ(PercentEncodeComponent(unreserved), unreserved);
  // Unlike UrlEncode, this escapes the percent sign even in front of two hex digits: "%41" becomes
  // "%2541" and so decodes to "%41" again, not to "A".
  EXPECT_EQ(PercentEncodeComponent("p%41ss@host:1/a?b#c d+e&f=g"),
            "p%2541ss%40host%3A1%2Fa%3Fb%23c%20d%2Be%26f%3Dg");
  // The explicit length keeps the leading zero byte. The other two bytes are not valid UTF-8,
  // which shows that the function works on bytes and not on characters.
  EXPECT_EQ(PercentEncodeComponent(std::string("\0\x80\xFF", 3)), "%00%80%FF");
  // What the encoding gives back decodes to the bytes it was given.
  EXPECT_EQ(WStringToUTF8(UrlDecode(UTF8ToWString(PercentEncodeComponent("caf\xC3\xA9 100%")))),
            "caf\xC3\xA9 100%");
}

TEST(UrlTest, DecodesEveryEscape) {
  struct Case {
    std::wstring text;
    std::wstring decoded;
  };
  // A "%" without two hex digits after it stays as text, and decoding goes on behind it: "%zz%20"
  // gives "%zz" and a space.
  const std::vector<Case> cases = {
      {L"a%20b", L"a b"},
      {L"%2f%2F%3a", L"//:"},
      {L"%41%42c", L"ABc"},
      {L"%", L"%"},
      {L"50%", L"50%"},
      {L"%2", L"%2"},
      {L"%zz%20", L"%zz "},
      {L"%C3%A9t%C3%A9", L"\u00E9t\u00E9"},
      // Bytes that are not UTF-8 stand for the characters of the same value.
      {L"%E9t%E9", L"\u00E9t\u00E9"},
      {L"%C3", L"\u00C3"},
      {L"%00", std::wstring(1, L'\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WStringToUTF8(c.text));
    EXPECT_EQ(UrlDecode(c.text), c.decoded);
  }
}

TEST(Utf8Test, ConvertsBothWaysAndRejectsInvalidText) {
  const std::vector<std::pair<std::wstring, std::string>> valid = {
      {L"", ""},
      {L"plain", "plain"},
      {L"\u00E9", "\xC3\xA9"},
      {L"\u20AC", "\xE2\x82\xAC"},
      {L"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {std::wstring(L"a\0b", 3), "a\0b"s},
  };
  for (const auto& [wide, utf8] : valid) {
    SCOPED_TRACE(utf8);
    EXPECT_EQ(WStringToUTF8(wide), utf8);
    EXPECT_EQ(UTF8ToWString(utf8), wide);
  }

  // The last row has a good beginning and then a lead byte followed by "(", so the call must throw
  // and not return the "ok" it could convert.
  const std::vector<std::string> invalidUtf8 = {
      "\xC3",              // truncated
      "\x80",              // stray continuation byte
      "\xC0\xAF",          // overlong "/"
      "\xE0\x80\xAF",      // overlong
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\xFF",
      "ok\xC3(",
  };
  for (const std::string& text : invalidUtf8) {
    SCOPED_TRACE(text);
    EXPECT_THROW(UTF8ToWString(text), std::range_error);
  }
  // These values need a wchar_t of 32 bits. They are the first and last surrogates, the first
  // value past U+10FFFF, and one with all bits set.
  for (const wchar_t bad : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF),
                            static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)}) {
    EXPECT_THROW(WStringToUTF8(std::wstring(L"x") + bad), std::range_error);
  }
}

TEST(DatetimeTest, IsUtcWithMilliseconds) {
  const std::wstring stamp = GetISO8601DatetimeString();
  // Ten characters of date, the "T", twelve of time with milliseconds and the "Z" make 24.
  ASSERT_EQ(stamp.size(), 24u);
  EXPECT_TRUE(
      std::regex_match(WStringToUTF8(stamp), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")))
      << WStringToUTF8(stamp);
}

// Sets the three locale variables for one case and restores them afterwards.
class LocaleEnvironment {
 public:
  // A variable missing from the map is unset, not left alone, so the locale of the machine running
  // the test cannot decide a case.
  explicit LocaleEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      // The old value is copied before Apply runs, since setenv and unsetenv may invalidate the
      // pointer from getenv. A variable that was not set is saved as nullopt and is unset again on
      // the way out.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      Apply(name, values.count(name) ? values.at(name) : std::nullopt);
    }
  }
  ~LocaleEnvironment() {
    for (const auto& [name, value] : saved_) Apply(name, value);
  }

 private:
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(LanguageTest, ComesFromTheFirstLocaleVariableSet) {
  struct Case {
    std::map<std::string, std::optional<std::string>> environment;
    std::wstring language;
  };
  // The order is LC_ALL, LC_MESSAGES, LANG, and an empty variable counts as not set, so an empty
  // LC_ALL lets "pt_BR" through. The name ends before "_", "." or "@" and is put in lower case.
  // "C", "POSIX" and no locale at all mean English, while a malformed name such as "x" or "d3"
  // gives an empty result.
  const std::vector<Case> cases = {
      {{{"LANG", "de_DE.UTF-8"}}, L"de"},
      {{{"LC_ALL", "fr_CA.UTF-8"}, {"LC_MESSAGES", "es_ES"}, {"LANG", "de_DE"}}, L"fr"},
      {{{"LC_MESSAGES", "es_ES"}, {"LANG", "de_DE"}}, L"es"},
      {{{"LC_ALL", ""}, {"LANG", "pt_BR"}}, L"pt"},
      {{{"LANG", "sr@latin"}}, L"sr"},
      {{{"LANG", "fil_PH.UTF-8"}}, L"fil"},
      {{{"LANG", "EN_us"}}, L"en"},
      {{{"LANG", "C.UTF-8"}}, L"en"},
      {{{"LANG", "POSIX"}}, L"en"},
      {{}, L"en"},
      {{{"LANG", "x"}}, L""},
      {{{"LANG", "d3_XX"}}, L""},
  };
  for (const Case& c : cases) {
    // Lives for one round only, so each case starts from the restored environment.
    LocaleEnvironment environment(c.environment);
    EXPECT_EQ(GetISO639LanguageName(), c.language) << WStringToUTF8(c.language);
  }
}

}  // namespace
