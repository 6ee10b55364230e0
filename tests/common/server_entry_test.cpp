/*
 * Checks how a server entry is read from and written to its text line: four fields separated by
 * single spaces, then optional JSON. Tables of lines go through FromString, and the results are
 * compared through ToString, so most checks rely on both directions at once; one test therefore
 * pins the written text literally. Other tests cover the report of whether JSON was there, the
 * error raised for a corrupt line, and the choice of reachability port from the capabilities. A
 * recurring distinction is between a line without JSON, which leaves the extended members at their
 * initial values, and JSON that omits a member, which gets the reader's defaults.
 */
#include "common/server_entry.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "encoding/encoding.h"

namespace {

using namespace std::string_literals;
using Texts = std::vector<std::string>;
using Cause = ServerEntryCorrupt::Cause;

// Drops the result that tells whether JSON was present. A corrupt line throws out of here and
// fails the calling test, so this is for lines that must be readable.
ServerEntry Parse(const std::string& line) {
  ServerEntry entry;
  entry.FromString(line);
  return entry;
}

// The defaults that reading gives an entry without meek capabilities.
ServerEntry WithoutMeek(ServerEntry entry) {
  // A default-constructed entry has 0 here, so the expected value must be changed wherever JSON
  // was read and names no meek capability. Lines without JSON keep the 0.
  entry.meekServerPort = -1;
  return entry;
}

// Changes ASCII letters only, whatever the locale.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// What reading supplies when the JSON has no capabilities member or is a literal null; an empty
// array stays empty. The order matters, since ToString writes the list in the order it is held.
const Texts kDefaultCapabilities = {"OSSH", "SSH", "VPN", "handshake"};

// Each line is read and its written form compared with that of an entry built by hand. Members
// that an expected entry does not name keep their initial values, so a value the reader should
// have dropped shows up as a difference.
TEST(ServerEntryTest, ReadsLinesAsDocumented) {
  struct Case {
    std::string name;
    std::string line;
    ServerEntry expected;
  };
  // Only a single space separates fields, so a tab belongs to the port's text and is skipped as
  // leading white space in the number. The port is read as far as its digits go: "8080x" gives
  // 8080, "abc" gives 0, and values beyond int stop at its limits. In "h  s  " the port and the
  // certificate are empty, and the last space is what ends the certificate. Rows with an embedded
  // NUL need the s suffix, because a plain literal would end at the NUL on conversion to
  // std::string.
  const std::vector<Case> cases = {
      {"older line without JSON",
       "1.2.3.4 443 secret cert",
       {.ipAddress = "1.2.3.4",
        .webServerPort = 443,
        .webServerSecret = "secret",
        .webServerCertificate = "cert"}},
      {"older line with a trailing space",
       "1.2.3.4 443 secret cert ",
       {.ipAddress = "1.2.3.4",
        .webServerPort = 443,
        .webServerSecret = "secret",
        .webServerCertificate = "cert"}},
      {"port of digits and letters",
       "h 8080x s c",
       {.ipAddress = "h", .webServerPort = 8080, .webServerSecret = "s", .webServerCertificate = "c"}},
      {"port of letters only",
       "h abc s c",
       {.ipAddress = "h", .webServerSecret = "s", .webServerCertificate = "c"}},
      {"port with white space and sign",
       "h \t-5 s c",
       {.ipAddress = "h", .webServerPort = -5, .webServerSecret = "s", .webServerCertificate = "c"}},
      {"port beyond int is clamped",
       "h 99999999999999999999 s c",
       {.ipAddress = "h", .webServerPort = INT_MAX, .webServerSecret = "s", .webServerCertificate = "c"}},
      {"negative port beyond int is clamped",
       "h -99999999999999999999 s c",
       {.ipAddress = "h", .webServerPort = INT_MIN, .webServerSecret = "s", .webServerCertificate = "c"}},
      {"adjacent spaces give empty fields", "h  s  ", {.ipAddress = "h", .webServerSecret = "s"}},
      {"JSON without capabilities", "h 1 s c {\"sshPort\":22,\"region\":\"CA\"}\n",
       WithoutMeek({.ipAddress = "h",
                    .region = "CA",
                    .webServerPort = 1,
                    .webServerSecret = "s",
                    .webServerCertificate = "c",
                    .sshPort = 22,
                    .capabilities = kDefaultCapabilities})},
      {"empty capability array", "h 1 s c {\"capabilities\":[]}",
       WithoutMeek(
           {.ipAddress = "h", .webServerPort = 1, .webServerSecret = "s", .webServerCertificate = "c"})},
      {"empty capability texts are skipped", "h 1 s c {\"capabilities\":[\"\",\"SSH\"]}",
       WithoutMeek({.ipAddress = "h",
                    .webServerPort = 1,
                    .webServerSecret = "s",
                    .webServerCertificate = "c",
                    .capabilities = {"SSH"}})},
      {"meek values without a meek capability are dropped",
       "h 1 s c {\"capabilities\":[\"SSH\"],\"meekServerPort\":443,\"meekObfuscatedKey\":\"k\","
       "\"meekCookieEncryptionPublicKey\":\"p\",\"meekFrontingHost\":\"f\"}",
       WithoutMeek({.ipAddress = "h",
                    .webServerPort = 1,
                    .webServerSecret = "s",
                    .webServerCertificate = "c",
                    .capabilities = {"SSH"}})},
      {"unfronted meek keeps its port and keys but no fronting",
       "h 1 s c {\"capabilities\":[\"UNFRONTED-MEEK\"],\"meekServerPort\":443,"
       "\"meekObfuscatedKey\":\"k\",\"meekCookieEncryptionPublicKey\":\"p\","
       "\"meekFrontingDomain\":\"d\",\"meekFrontingHost\":\"f\","
       "\"meekFrontingAddressesRegex\":\"r\",\"meekFrontingAddresses\":[\"a\"]}",
       {.ipAddress = "h",
        .webServerPort = 1,
        .webServerSecret = "s",
        .webServerCertificate = "c",
        .capabilities = {"UNFRONTED-MEEK"},
        .meekObfuscatedKey = "k",
        .meekServerPort = 443,
        .meekCookieEncryptionPublicKey = "p"}},
      {"meek port defaults to 0 with a meek capability",
       "h 1 s c {\"capabilities\":[\"UNFRONTED-MEEK-HTTPS\"]}",
       {.ipAddress = "h",
        .webServerPort = 1,
        .webServerSecret = "s",
        .webServerCertificate = "c",
        .capabilities = {"UNFRONTED-MEEK-HTTPS"}}},
      {"fronted meek reads the fronting fields",
       "h 1 s c {\"capabilities\":[\"FRONTED-MEEK\"],\"meekServerPort\":80,"
       "\"meekFrontingDomain\":\"d\",\"meekFrontingHost\":\"f\","
       "\"meekFrontingAddressesRegex\":\"r\",\"meekFrontingAddresses\":[\"a\",\"\",\"b\"]}",
       {.ipAddress = "h",
        .webServerPort = 1,
        .webServerSecret = "s",
        .webServerCertificate = "c",
        .capabilities = {"FRONTED-MEEK"},
        .meekServerPort = 80,
        .meekFrontingDomain = "d",
        .meekFrontingHost = "f",
        .meekFrontingAddressesRegex = "r",
        .meekFrontingAddresses = {"a", "b"}}},
      {"literal null gives the defaults", "h 1 s c null",
       WithoutMeek({.ipAddress = "h",
                    .webServerPort = 1,
                    .webServerSecret = "s",
                    .webServerCertificate = "c",
                    .capabilities = kDefaultCapabilities})},
      {"the four fields rule over their JSON members",
       "h 1 s c {\"ipAddress\":\"x\",\"webServerPort\":\"9\",\"webServerSecret\":\"y\","
       "\"webServerCertificate\":\"z\",\"capabilities\":[]}",
       WithoutMeek(
           {.ipAddress = "h", .webServerPort = 1, .webServerSecret = "s", .webServerCertificate = "c"})},
      {"comments are allowed", "h 1 s c /* note */ {\"capabilities\":[] // end\n}",
       WithoutMeek(
           {.ipAddress = "h", .webServerPort = 1, .webServerSecret = "s", .webServerCertificate = "c"})},
      {"text after a NUL byte is ignored", "h 1 s c {\"capabilities\":[]}\0garbage{"s,
       WithoutMeek(
           {.ipAddress = "h", .webServerPort = 1, .webServerSecret = "s", .webServerCertificate = "c"})},
      {"JSON starting with a NUL byte counts as absent",
       "h 1 s c \0{}"s,
       {.ipAddress = "h", .webServerPort = 1, .webServerSecret = "s", .webServerCertificate = "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the written lines covers all the members ToString writes and shows both texts in
    // full when they differ.
    EXPECT_EQ(Parse(c.line).ToString(), c.expected.ToString());
  }
}

// Presence depends on whether any text follows the fourth field's space, not on what the JSON
// holds: "{}" and "null" both count as present, while text that begins with a NUL counts as
// absent.
TEST(ServerEntryTest, TellsWhetherTheExtendedJsonIsPresent) {
  struct Case {
    std::string line;
    ServerEntry::ExtendedJson extendedJson;
  };
  const std::vector<Case> cases = {
      {"1.2.3.4 443 secret cert", ServerEntry::ExtendedJson::Absent},
      {"1.2.3.4 443 secret cert ", ServerEntry::ExtendedJson::Absent},
      {"1.2.3.4 443 secret cert \0{}"s, ServerEntry::ExtendedJson::Absent},
      {"1.2.3.4 443 secret cert {}", ServerEntry::ExtendedJson::Present},
      {"1.2.3.4 443 secret cert null", ServerEntry::ExtendedJson::Present},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new entry for each line, so nothing carries over from the one before.
    ServerEntry entry;
    EXPECT_EQ(entry.FromString(c.line), c.extendedJson);
  }
  // Without JSON the default capabilities are not filled in. If they were, "handshake" would be
  // found here; with an empty list no port qualifies and the result is -1.
  const ServerEntry older = Parse("1.2.3.4 443 secret cert");
  EXPECT_FALSE(older.HasCapability("handshake"));
  EXPECT_EQ(older.GetReachabilityTestPort(), -1);
}

// Each corrupt line must raise the right text, cause and detail, and must leave the entry it was
// read into as it was.
TEST(ServerEntryTest, RejectsCorruptLinesWithTheirTextsCausesAndDetails) {
  struct Case {
    std::string line;
    std::string error;
    Cause cause;
    // An empty prefix matches any detail, so rows that leave it out check only that a JSON error
    // has some detail.
    std::string detailPrefix{};  // for a JSON cause, the detail is never empty
  };
  const std::vector<Case> cases = {
      {"", "can't parse Server Address", Cause::Field},
      {"1.2.3.4", "can't parse Web Server Port", Cause::Field},
      {"1.2.3.4 ", "can't parse Web Server Port", Cause::Field},
      {"1.2.3.4 443", "can't parse Web Server Secret", Cause::Field},
      {"1.2.3.4 443 ", "can't parse Web Server Secret", Cause::Field},
      {"1.2.3.4 443 s", "can't parse Web Server Certificate", Cause::Field},
      {"1.2.3.4 443 s ", "can't parse Web Server Certificate", Cause::Field},
      {"h 1 s c {\"capabilities\":", "can't parse JSON", Cause::JsonSyntax, "* Line 1"},
      {"h 1 s c {'a':1}", "can't parse JSON", Cause::JsonSyntax},
      {"h 1 s c " + std::string(5000, '['), "can't parse JSON", Cause::JsonSyntax},
      {"h 1 s c [1]", "parse JSON exception", Cause::JsonValue},
      {"h 1 s c \"text\"", "parse JSON exception", Cause::JsonValue},
      {"h 1 s c 7", "parse JSON exception", Cause::JsonValue},
      {"h 1 s c {\"sshPort\":{}}", "parse JSON exception", Cause::JsonValue},
      {"h 1 s c {\"sshPort\":\"22\"}", "parse JSON exception", Cause::JsonValue},
      {"h 1 s c {\"sshPort\":1e20}", "parse JSON exception", Cause::JsonValue},
      {"h 1 s c {\"region\":[]}", "parse JSON exception", Cause::JsonValue},
      {"h 1 s c {\"capabilities\":\"SSH\"}", "parse JSON exception", Cause::JsonValue,
       "Type is not convertible to array"},
      {"h 1 s c {\"capabilities\":{\"a\":\"SSH\"}}", "parse JSON exception", Cause::JsonValue},
      {"h 1 s c {\"capabilities\":[[\"SSH\"]]}", "parse JSON exception", Cause::JsonValue},
      {"h 1 s c {\"capabilities\":[\"FRONTED-MEEK\"],\"meekFrontingAddresses\":\"a\"}",
       "parse JSON exception", Cause::JsonValue},
  };
  for (const Case& c : cases) {
    // Cuts the line for the trace, since one case is over 5000 characters long.
    SCOPED_TRACE(c.line.substr(0, 80));
    // Starts with values of its own, so that a read which fails halfway would leave a visible
    // change.
    ServerEntry entry{.ipAddress = "kept", .capabilities = {"SSH"}};
    const std::string before = entry.ToString();
    try {
      entry.FromString(c.line);
      // Records the failure without ending the test, so the remaining lines are still tried. An
      // exception of another type is not caught here and fails the whole test.
      ADD_FAILURE() << "no exception";
    } catch (const ServerEntryCorrupt& error) {
      EXPECT_EQ(error.what(), "Server Entries are corrupt: " + c.error);
      EXPECT_EQ(error.WhatFailed(), c.cause);
      // A field error already names the field in its text and so carries no detail; the two JSON
      // causes pass on the reader's own message.
      if (c.cause == Cause::Field) {
        EXPECT_EQ(error.Detail(), "");
      } else {
        EXPECT_FALSE(error.Detail().empty()) << "the reader's text is missing";
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test: 0 when the detail begins with the prefix, npos otherwise.
        EXPECT_EQ(error.Detail().rfind(c.detailPrefix, 0), 0u) << error.Detail();
      }
    }
    EXPECT_EQ(entry.ToString(), before) << "a failed read must not change the entry";
  }
}

// Pins the written text byte by byte, which the comparisons of two written lines elsewhere cannot
// do: a mistake made the same way on both sides would pass there.
TEST(ServerEntryTest, WritesAllMembersInKeyOrderWithTheirJsonTypes) {
  // The values all differ from one another, so two members swapped in writing would show. The
  // quote inside the regex checks the escaping.
  const ServerEntry entry{.ipAddress = "192.0.2.1",
                          .region = "CA",
                          .webServerPort = 8443,
                          .webServerSecret = "secret",
                          .webServerCertificate = "Y2VydA==",
                          .sshPort = 22,
                          .sshUsername = "user",
                          .sshPassword = "pass",
                          .sshHostKey = "hostkey",
                          .sshObfuscatedPort = 995,
                          .sshObfuscatedKey = "obfkey",
                          .capabilities = {"SSH", "FRONTED-MEEK"},
                          .meekObfuscatedKey = "meekkey",
                          .meekServerPort = 443,
                          .meekCookieEncryptionPublicKey = "cookiekey",
                          .meekFrontingDomain = "domain",
                          .meekFrontingHost = "host",
                          .meekFrontingAddressesRegex = "re\"gex",
                          .meekFrontingAddresses = {"a1", "a2"}};
  // Keys are in alphabetical order and the line ends with a newline. The web server port is
  // written as JSON text, "8443", while the SSH and meek ports are numbers. The four leading
  // fields appear again inside the JSON.
  const std::string expected =
      "192.0.2.1 8443 secret Y2VydA== "
      "{\"capabilities\":[\"SSH\",\"FRONTED-MEEK\"],\"ipAddress\":\"192.0.2.1\","
      "\"meekCookieEncryptionPublicKey\":\"cookiekey\",\"meekFrontingAddresses\":[\"a1\",\"a2\"],"
      "\"meekFrontingAddressesRegex\":\"re\\\"gex\",\"meekFrontingDomain\":\"domain\","
      "\"meekFrontingHost\":\"host\",\"meekObfuscatedKey\":\"meekkey\",\"meekServerPort\":443,"
      "\"region\":\"CA\",\"sshHostKey\":\"hostkey\",\"sshObfuscatedKey\":\"obfkey\","
      "\"sshObfuscatedPort\":995,\"sshPassword\":\"pass\",\"sshPort\":22,\"sshUsername\":\"user\","
      "\"webServerCertificate\":\"Y2VydA==\",\"webServerPort\":\"8443\","
      "\"webServerSecret\":\"secret\"}\n";
  EXPECT_EQ(entry.ToString(), expected);
  // The round trip holds for all the members only because the entry has FRONTED-MEEK. With "SSH"
  // alone, reading would drop the meek values and set the meek port to -1.
  EXPECT_EQ(Parse(expected).ToString(), expected);

  // The line opens with a space because the address is empty. After the 0 come three spaces: one
  // ends the port, one the empty secret and one the empty certificate. The meek port is 0, as
  // nothing was read that would make it -1.
  const std::string empty =
      " 0   {\"capabilities\":[],\"ipAddress\":\"\",\"meekCookieEncryptionPublicKey\":\"\","
      "\"meekFrontingAddresses\":[],\"meekFrontingAddressesRegex\":\"\","
      "\"meekFrontingDomain\":\"\",\"meekFrontingHost\":\"\",\"meekObfuscatedKey\":\"\","
      "\"meekServerPort\":0,\"region\":\"\",\"sshHostKey\":\"\",\"sshObfuscatedKey\":\"\","
      "\"sshObfuscatedPort\":0,\"sshPassword\":\"\",\"sshPort\":0,\"sshUsername\":\"\","
      "\"webServerCertificate\":\"\",\"webServerPort\":\"0\",\"webServerSecret\":\"\"}\n";
  EXPECT_EQ(ServerEntry().ToString(), empty);
}

// Writing puts in members that the source line left out, so the first written form is the
// reference, not the line itself: reading and writing it again must change nothing.
TEST(ServerEntryTest, LinesWithJsonRoundTripAndOlderLinesGainAnEmptyCapabilityList) {
  // Together the lines cover missing members, an unknown capability name, fronting values, text
  // beyond ASCII and escaped control characters.
  const std::vector<std::string> lines = {
      "h 1 s c {}",
      "h 1 s c {\"capabilities\":[\"OSSH\",\"custom-thing\"],\"sshObfuscatedPort\":53}",
      "h 1 s c {\"capabilities\":[\"FRONTED-MEEK\"],\"meekServerPort\":443,"
      "\"meekFrontingAddresses\":[\"x\"],\"region\":\"\xC3\xA9t\xC3\xA9\"}",
      "h 1 s c {\"sshUsername\":\"tab\\tnewline\\n\\u0001\"}",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const std::string written = Parse(line).ToString();
    EXPECT_EQ(Parse(written).ToString(), written);
  }
  // Hex lines of either case read alike.
  const std::string hex = Hexlify(lines[1]);
  // Lowering changes only the hex digits A to F, so both texts stand for the same bytes.
  EXPECT_EQ(Parse(Dehexlify(hex)).ToString(), Parse(Dehexlify(Lower(hex))).ToString());

  // ToString writes JSON even for an entry read without it. Read again, the line carries an
  // explicit empty capability list, so the defaults are not supplied, and the meek port goes from
  // 0 to -1. An older line therefore does not come back unchanged from one write and read.
  const ServerEntry older = Parse("1.2.3.4 443 secret cert");
  EXPECT_EQ(older.meekServerPort, 0);
  const ServerEntry reread = Parse(older.ToString());
  EXPECT_TRUE(reread.capabilities.empty());
  EXPECT_EQ(reread.meekServerPort, -1);
}

TEST(ServerEntryTest, CapabilitiesChooseTheReachabilityTestPort) {
  struct Case {
    Texts capabilities;
    int port;
  };
  // The last row has all three names in the wrong case and gets -1, since names are compared
  // exactly.
  const std::vector<Case> cases = {
      {{}, -1},
      {{"VPN"}, -1},
      {{"handshake"}, 443},
      {{"SSH", "handshake"}, 22},
      {{"handshake", "SSH", "OSSH"}, 995},
      {{"ossh", "Ssh", "HANDSHAKE"}, -1},
  };
  for (const Case& c : cases) {
    // The three ports differ, so the result shows which member it was taken from.
    const ServerEntry entry{
        .webServerPort = 443, .sshPort = 22, .sshObfuscatedPort = 995, .capabilities = c.capabilities};
    EXPECT_EQ(entry.GetReachabilityTestPort(), c.port) << ::testing::PrintToString(c.capabilities);
    for (const std::string& name : c.capabilities) EXPECT_TRUE(entry.HasCapability(name));
  }
  // Neither another case nor a mere prefix of a stored name counts as that capability.
  EXPECT_FALSE(ServerEntry{.capabilities = {"SSH"}}.HasCapability("ssh"));
  EXPECT_FALSE(ServerEntry{.capabilities = {"SSH"}}.HasCapability("SS"));
}

}  // namespace
