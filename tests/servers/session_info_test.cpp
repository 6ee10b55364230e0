/*
 * Checks how a session gathers its state from a stored server entry, a handshake response and the
 * user's home pages, and how the regex rules of a config behave. Set starts a session with an
 * entry and a new ID; ProcessConfig then fills in the config values but keeps both.
 * ParseHandshakeResponse finds the config line in a response and leaves the session as
 * ProcessConfig would, failures included. The later tests drive RegexReplace first through a
 * config and then directly, with patterns and texts chosen to strain a regex engine.
 */
#include "servers/session_info.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "diagnostics/log.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"
#include "tests/support/log_lines.h"

namespace {

using Wides = std::vector<std::wstring>;
using Texts = std::vector<std::string>;

// Its SSH values all differ from those in kFullConfig, so a test can tell which of the two a
// result came from.
const ServerEntry kStoredEntry{.ipAddress = "192.0.2.7",
                               .region = "CA",
                               .webServerPort = 8443,
                               .webServerSecret = "websecret",
                               .webServerCertificate = "cert",
                               .sshPort = 22,
                               .sshUsername = "stored-user",
                               .sshPassword = "stored-pass",
                               .sshHostKey = "stored-hostkey",
                               .sshObfuscatedPort = 995,
                               .sshObfuscatedKey = "stored-obfkey",
                               .capabilities = {"SSH", "OSSH", "VPN"}};

const char kFullConfig[] = R"({
  "homepages": ["https://a.example/", "https://b.example/\u00e9", "https://a.example/"],
  "upgrade_client_version": "42",
  "encoded_server_list": ["00AB", "cdef"],
  "ssh_port": 2222,
  "ssh_username": "u",
  "ssh_password": "p",
  "ssh_host_key": "hk",
  "ssh_session_id": "sid",
  "ssh_obfuscated_port": 5353,
  "ssh_obfuscated_key": "ok",
  "l2tp_ipsec_psk": "psk",
  "page_view_regexes": [{"regex": "^www\\.example\\.com/.*", "replace": "example"}],
  "https_request_regexes": [{"regex": "news", "replace": "n"}, {"replace": "empty"}],
  "preemptive_reconnect_lifetime_milliseconds": 60000
})";

TEST(SessionInfoTest, StartsClearedAndRefusesAnEntryItDoesNotHave) {
  const SessionInfo session;
  EXPECT_FALSE(session.HasServerEntry());
  EXPECT_EQ(session.GetClientSessionID(), "");
  // -1 marks a lifetime that no config has supplied. A config that was processed but lacks the
  // member leaves 0 instead.
  EXPECT_EQ(session.GetPreemptiveReconnectLifetimeMilliseconds(), -1);
  EXPECT_EQ(session.GetSSHPort(), 0);
  EXPECT_EQ(session.GetLocalSocksProxyPort(), 0);
  EXPECT_TRUE(session.GetHomepages().empty());
  try {
    session.GetServerEntry();
    // Reached when GetServerEntry returns instead of throwing; without it the test would pass
    // silently.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "SessionInfo::GetServerEntry(): !HasServerEntry()");
  }
}

TEST(SessionInfoTest, SetClearsStoresTheEntryAndDrawsAFreshSessionID) {
  SessionInfo session;
  // Config values and proxy ports are filled in first, so the checks after Set show that it really
  // clears them.
  ASSERT_TRUE(session.ProcessConfig(kFullConfig));
  session.SetLocalProxyPorts(8080, 8081, 1080);

  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    session.Set(kStoredEntry);
    const std::string& id = session.GetClientSessionID();
    // 32 upper-case hex digits, the length of 16 bytes in hex.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;
    ids.insert(id);
  }
  // A set keeps one copy of equal IDs, so twenty draws must leave twenty elements.
  EXPECT_EQ(ids.size(), 20u) << "session IDs repeat";

  EXPECT_TRUE(session.HasServerEntry());
  // Before a config arrives there is nothing to override, so the entry comes back with the text it
  // was given.
  EXPECT_EQ(session.GetServerEntry().ToString(), kStoredEntry.ToString());
  EXPECT_EQ(session.GetServerAddress(), "192.0.2.7");
  EXPECT_EQ(session.GetServerRegion(), "CA");
  EXPECT_EQ(session.GetWebServerSecret(), "websecret");
  EXPECT_EQ(session.GetWebServerCertificate(), "cert");
  EXPECT_EQ(session.GetUpgradeVersion(), "");
  EXPECT_TRUE(session.GetHomepages().empty());
  EXPECT_TRUE(session.GetPageViewRegexes().empty());
  EXPECT_EQ(session.GetPreemptiveReconnectLifetimeMilliseconds(), -1);
  EXPECT_EQ(session.GetLocalHttpProxyPort(), 0);

  session.Clear();
  EXPECT_FALSE(session.HasServerEntry());
  EXPECT_EQ(session.GetClientSessionID(), "");
}

TEST(SessionInfoTest, ProcessConfigFillsEveryFieldAndKeepsTheSession) {
  SessionInfo session;
  session.Set(kStoredEntry);
  // Held as a copy, so that it can be compared after ProcessConfig has changed the session.
  const std::string id = session.GetClientSessionID();
  session.SetLocalProxyPorts(8080, 8081, 1080);

  ASSERT_TRUE(session.ProcessConfig(kFullConfig));
  EXPECT_EQ(session.GetClientSessionID(), id);
  EXPECT_EQ(session.GetServerAddress(), "192.0.2.7");
  // Home pages from a config keep their order and their duplicates, unlike those passed to
  // AddHomepage.
  EXPECT_EQ(session.GetHomepages(),
            (Wides{L"https://a.example/", L"https://b.example/\u00E9", L"https://a.example/"}));
  EXPECT_EQ(session.GetUpgradeVersion(), "42");
  // The encoded lines are handed on as they came, the lower-case digits included.
  EXPECT_EQ(session.GetEncodedServerList(), (Texts{"00AB", "cdef"}));
  EXPECT_EQ(session.GetSSHPort(), 2222);
  EXPECT_EQ(session.GetSSHUsername(), "u");
  EXPECT_EQ(session.GetSSHPassword(), "p");
  EXPECT_EQ(session.GetSSHHostKey(), "hk");
  EXPECT_EQ(session.GetSSHSessionID(), "sid");
  EXPECT_EQ(session.GetSSHObfuscatedPort(), 5353);
  EXPECT_EQ(session.GetSSHObfuscatedKey(), "ok");
  EXPECT_EQ(session.GetL2TPIpsecPSK(), "psk");
  EXPECT_EQ(session.GetPreemptiveReconnectLifetimeMilliseconds(), 60000);
  // The local proxy ports set above are back at 0: processing a config clears them, although the
  // entry and the session ID stay.
  EXPECT_EQ(session.GetLocalHttpProxyPort(), 0);
  EXPECT_EQ(session.GetLocalHttpsProxyPort(), 0);
  EXPECT_EQ(session.GetLocalSocksProxyPort(), 0);

  ASSERT_EQ(session.GetPageViewRegexes().size(), 1u);
  const RegexReplace& pageView = session.GetPageViewRegexes()[0];
  // Upper-case text matches a lower-case pattern, so rules ignore case.
  EXPECT_TRUE(pageView.FullMatch("WWW.EXAMPLE.COM/Path"));
  // The X stands where the pattern has an escaped dot, so this fails if the backslash is lost on
  // its way through JSON.
  EXPECT_FALSE(pageView.FullMatch("wwwXexample.com/"));
  EXPECT_EQ(pageView.ReplaceAll("www.example.com/x"), "example");
  ASSERT_EQ(session.GetHttpsRequestRegexes().size(), 2u);
  EXPECT_EQ(session.GetHttpsRequestRegexes()[0].ReplaceAll("BIG-NEWS.example"), "BIG-n.example");
  // The missing regex acts as an empty pattern, which matches before "a", between the letters and
  // at the end: three replacements around two kept letters.
  EXPECT_EQ(session.GetHttpsRequestRegexes()[1].ReplaceAll("ab"), "emptyaemptybempty");

  // A later run starts afresh.
  ASSERT_TRUE(session.ProcessConfig("{\"homepages\":[\"https://c.example/\"]}"));
  EXPECT_EQ(session.GetHomepages(), (Wides{L"https://c.example/"}));
  // Members absent from the new config fall back to their cleared values instead of keeping those
  // of the run before.
  EXPECT_EQ(session.GetSSHPort(), 0);
  EXPECT_TRUE(session.GetEncodedServerList().empty());
  EXPECT_EQ(session.GetPreemptiveReconnectLifetimeMilliseconds(), 0);
}

TEST(SessionInfoTest, HandshakeResponsesAsDocumented) {
  struct Case {
    std::string name;
    std::string response;
    bool result;
    Wides homepages;
    int lifetime;
    std::wstring logLine;  // prefix of the one line logged; empty: nothing logged
  };
  // Compared letter by letter, numbers included, so a change to the logged prefix has to be
  // repeated here.
  const std::wstring notJson = L"SessionInfo::ProcessConfig:143: Page view regex parse failed: * Line 1";
  const std::wstring badMember = L"SessionInfo::ProcessConfig:210: Config parse exception: ";
  // Before each case the session holds one home page and a lifetime of 7.
  const Wides before = {L"https://before/"};
  const std::vector<Case> cases = {
      {"no response", "", true, before, 7, L""},
      {"no Config line", "Status: ok\nConfig:{}\n Config: {}\nXConfig: {}", true, before, 7, L""},
      {"Config on the second line", "Hello\nConfig: {}\n", true, {}, 0, L""},
      {"line ends with carriage returns",
       "Hello\r\nConfig: {\"homepages\":[\"https://x/\"]}\r\n",
       true,
       {L"https://x/"},
       0,
       L""},
      {"two Config lines",
       "Config: {\"preemptive_reconnect_lifetime_milliseconds\":5}\n"
       "Config: {\"preemptive_reconnect_lifetime_milliseconds\":9}",
       true,
       {},
       5,
       L""},
      {"Config that is not JSON", "Config: this is not json\nConfig: {}", false, {}, -1, notJson},
      {"Config nested too deeply",
       "Config: " + std::string(5000, '['),
       false,
       {},
       -1,
       L"SessionInfo::ProcessConfig:143: Page view regex parse failed: "},
      {"root is an array", "Config: [1]", false, {}, -1, badMember},
      {"root is null", "Config: null", false, {}, -1, badMember},
      {"bad regex after home pages",
       "Config: {\"homepages\":[\"https://h/\"],\"page_view_regexes\":[{\"regex\":\"(\"}],"
       "\"preemptive_reconnect_lifetime_milliseconds\":3}",
       false,
       {L"https://h/"},
       -1,
       badMember},
      {"port of the wrong type", "Config: {\"ssh_port\":\"22\"}", false, {}, -1, badMember},
      {"home pages not an array", "Config: {\"homepages\":\"https://h/\"}", false, {}, -1, badMember},
      {"regex rule not an object", "Config: {\"https_request_regexes\":[\"x\"]}", false, {}, -1, badMember},
      {"home page not UTF-8",
       "Config: {\"homepages\":[\"https://ok/\",\"\xC3(\"]}",
       false,
       {L"https://ok/"},
       -1,
       badMember},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionInfo session;
    // Gives the session recognisable old values, so that a row can tell "left alone" (7) from
    // "cleared" (-1) and "processed without the member" (0).
    ASSERT_TRUE(session.ProcessConfig(
        "{\"homepages\":[\"https://before/\"],\"preemptive_reconnect_lifetime_milliseconds\":7}"));
    // Starts after the preparing config, so that the row's own response is what gets counted.
    const tovtest::LogLines mark;
    EXPECT_EQ(session.ParseHandshakeResponse(c.response), c.result);
    EXPECT_EQ(session.GetHomepages(), c.homepages);
    EXPECT_EQ(session.GetPreemptiveReconnectLifetimeMilliseconds(), c.lifetime);
    const auto lines = mark.Lines();
    if (c.logLine.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(c.logLine, 0), 0u);
      // The prefix alone is not enough: the reason for the failure must follow it.
      EXPECT_GT(lines[0].size(), c.logLine.size()) << "the error text is missing";
    }
  }
}

TEST(SessionInfoTest, SessionValuesOverrideTheStoredEntryOnlyWhenSet) {
  struct Case {
    std::string config;
    ServerEntry expected;
  };
  // Address, region, web server fields and capabilities keep their stored values, since a config
  // overrides the SSH values alone.
  ServerEntry overridden = kStoredEntry;
  overridden.sshPort = 2222;
  overridden.sshObfuscatedPort = 5353;
  overridden.sshUsername = "u";
  overridden.sshPassword = "p";
  overridden.sshHostKey = "hk";
  overridden.sshObfuscatedKey = "ok";
  ServerEntry portOnly = kStoredEntry;
  portOnly.sshPort = 2222;
  // A port replaces the stored one when it is above zero, and a text when it is not empty. Thus 0,
  // -1, -5 and an empty user name leave port 22, port 995 and "stored-user" in place, and a lone
  // ssh_port of 2222 changes that one field.
  const std::vector<Case> cases = {
      {"{}", kStoredEntry},
      {"{\"ssh_port\":0,\"ssh_obfuscated_port\":0,\"ssh_username\":\"\"}", kStoredEntry},
      {"{\"ssh_port\":-1,\"ssh_obfuscated_port\":-5}", kStoredEntry},
      {"{\"ssh_port\":2222}", portOnly},
      {kFullConfig, overridden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    SessionInfo session;
    session.Set(kStoredEntry);
    ASSERT_TRUE(session.ProcessConfig(c.config));
    // The merged entry is compared as text, so a change to some other field that is part of that
    // text shows up as well.
    EXPECT_EQ(session.GetServerEntry().ToString(), c.expected.ToString());
  }
}

TEST(SessionInfoTest, HomepagesAddedOnceReplacedAndCopiedIndependently) {
  SessionInfo session;
  session.AddHomepage("https://a/");
  session.AddHomepage("https://b/\xC3\xA9");
  session.AddHomepage("https://a/");
  EXPECT_EQ(session.GetHomepages(), (Wides{L"https://a/", L"https://b/\u00E9"}));
  // FF cannot occur in UTF-8, so the conversion throws instead of adding a garbled page.
  EXPECT_THROW(session.AddHomepage("\xFF"), std::range_error);

  // Replaces the whole list; the reversed order shows that the old one is not kept.
  session.SetHomepages({L"https://b/\u00E9", L"https://a/"});
  EXPECT_EQ(session.GetHomepages(), (Wides{L"https://b/\u00E9", L"https://a/"}));

  ASSERT_TRUE(session.ProcessConfig(kFullConfig));
  SessionInfo copy = session;
  copy.AddHomepage("https://only-in-copy/");
  copy.SetLocalSocksProxyPort(1080);
  // Three pages, as the config's duplicate is kept; the page added to the copy must not appear
  // here.
  EXPECT_EQ(session.GetHomepages().size(), 3u);
  EXPECT_EQ(session.GetLocalSocksProxyPort(), 0);
  // The compiled rules have to remain usable in a copy of the session too.
  EXPECT_TRUE(copy.GetPageViewRegexes()[0].FullMatch("www.example.com/x"));
}

// The config of a handshake that sends one page-view rule.
std::string ConfigWithPageViewPattern(const std::string& pattern) {
  // Goes through the JSON library instead of joining strings, so that backslashes in a pattern
  // such as (a)\1 are escaped properly.
  Json::Value rule;
  rule["regex"] = pattern;
  rule["replace"] = "bucket";
  Json::Value config;
  // Appending to a member that does not exist yet creates it as an array, the type that
  // ProcessConfig requires.
  config["page_view_regexes"].append(rule);
  return WriteCompactJson(config);
}

// Nested(2) is "((a))". The length is twice the depth plus one, so a depth of 8,000 gives 16,001
// bytes and 30,000 gives 60,001.
std::string Nested(size_t depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); }

TEST(SessionInfoTest, HostilePatternsCompileSafelyOrAreRefusedLikeAnyBadPattern) {
  struct Case {
    std::string name;
    std::string pattern;
    std::string matching;  // a text the pattern matches whole; empty: the pattern is refused
  };
  // Taken from the class's own constant, so the rows at the bound and one byte past it follow when
  // it changes.
  const std::string longest(RegexReplace::kMaxPatternBytes, 'a');
  std::string overBudget;
  // Twenty pieces of 8 characters make a pattern of 160 bytes that asks for 20,000 word
  // characters: far below the length bound, but large once compiled.
  for (int i = 0; i < 20; ++i) overBudget += "\\w{1000}";
  // Back-references and look-arounds are refused like malformed patterns, so a rule cannot depend
  // on them. The accepted nesting is tested with "A" against "a", which works because rules ignore
  // case.
  const std::vector<Case> cases = {
      {"30,000 nested parentheses", Nested(30000), ""},
      {"8,000 nested parentheses, within the length bound", Nested(8000), "A"},
      {"a back-reference with a long number", "(a)\\99999999999999999999", ""},
      {"a back-reference", "(a)\\1", ""},
      {"a look-ahead", "a(?=b)", ""},
      {"a negative look-ahead", "a(?!b)", ""},
      {"a look-behind", "(?<=a)b", ""},
      {"exactly the length bound", longest, longest},
      {"one byte over the length bound", longest + "a", ""},
      {"short, but compiled beyond the memory budget", overBudget, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionInfo session;
    const tovtest::LogLines mark;
    // An empty matching text means refusal, so a single field supplies both the expected result
    // and the text to match.
    EXPECT_EQ(session.ProcessConfig(ConfigWithPageViewPattern(c.pattern)), !c.matching.empty());
    const auto lines = mark.Lines();
    if (!c.matching.empty()) {
      EXPECT_TRUE(lines.empty());
      ASSERT_EQ(session.GetPageViewRegexes().size(), 1u);
      EXPECT_TRUE(session.GetPageViewRegexes()[0].FullMatch(c.matching));
    } else {
      EXPECT_TRUE(session.GetPageViewRegexes().empty());
      ASSERT_EQ(lines.size(), 1u);
      // A refused pattern takes the same route as other bad members: an exception that
      // ProcessConfig logs before it returns false.
      EXPECT_EQ(lines[0].rfind(L"SessionInfo::ProcessConfig:210: Config parse exception: regex ", 0), 0u)
          << WStringToUTF8(lines[0]);
      // Patterns here run to 60,001 bytes, so the message may quote just a short piece of one.
      EXPECT_LT(lines[0].size(), 300u) << "the refusal quotes too much of the pattern";
    }
  }
}

// Patterns that make a backtracking engine take exponential time or recurse once
// per byte of the text.
TEST(SessionInfoTest, PatternsMatchLongAndHostileTextsAtOnce) {
  struct Case {
    const char* name;
    std::string pattern;
    std::string replacement;
    std::string text;
    bool fullMatch;
    std::string replaced;
  };
  // The trailing "b" defeats a match at the very end, the point where a backtracking engine starts
  // trying the other ways to split the run of a's.
  const std::string aThenB = std::string(100000, 'a') + "b";
  // 1 << 20 is 1,048,576 bytes, enough to exhaust the stack of a matcher that recurses per byte.
  const std::string mebibyte(1 << 20, 'x');
  // The first two rules find no match, so the text comes back unchanged. (.*) matches the whole
  // text and then once more, empty, at its end, which adds the final "[]". y* matches empty at
  // each position, and an empty replacement leaves the text as it was.
  const Case cases[] = {
      {"nested repetition anchored at the end", "(a+)+$", "-", aThenB, false, aThenB},
      {"overlapping alternatives", "(a|aa)*c", "-", aThenB, false, aThenB},
      {"a group over a mebibyte", "(.*)", "[$1]", mebibyte, true, "[" + mebibyte + "][]"},
      {"a mebibyte of empty matches", "y*", "", mebibyte, false, mebibyte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing here measures time: an engine that backtracks would show up as a test that hangs or
    // crashes, not as a failed comparison.
    const RegexReplace rule(c.pattern, c.replacement);
    EXPECT_EQ(rule.FullMatch(c.text), c.fullMatch);
    EXPECT_EQ(rule.ReplaceAll(c.text), c.replaced);
  }
}

TEST(SessionInfoTest, RulesMatchWholeTextsAndReplaceAsAGlobalEcmaScriptReplace) {
  struct Case {
    const char* pattern;
    const char* replacement;
    std::string text;
    bool fullMatch;
    std::string replaced;
  };
  // a* on "baaac" matches empty before b, then "aaa", then empty before c and at the end: -b--c-.
  // With one group, $10 reads as $1 followed by 0, while with ten groups it is the tenth. $$ gives
  // one dollar sign; $0, $00 and references to groups that do not exist stay as written, and a
  // group that took no part gives nothing. "\xFF" is split from "c" because c is a hex digit and
  // would join the escape.
  const Case cases[] = {
      // Whole texts only, case-insensitively, byte by byte.
      {"^https?://([^/]+)/.*$", "$1", "HTTP://News.Example/a/b", true, "News.Example"},
      {"news", "n", "big-news.example", false, "big-n.example"},
      {"EXAMPLE", "x", "an example", false, "an x"},
      {"a.c", "-",
       "a\xFF"
       "c",
       true, "-"},
      {"\xC3\xA9t\xC3\xA9", "summer", "\xC3\xA9t\xC3\xA9", true, "summer"},
      // Every match is replaced, left to right.
      {"b", "[$&]", "abcb", false, "a[b]c[b]"},
      {"a*", "-", "baaac", false, "-b--c-"},
      {"", "-", "ab", false, "-a-b-"},
      {".*", "", "abc", true, ""},
      // The references of the replacement text.
      {"([a-z]+)\\.([a-z]+)", "$2-$1", "example.com", true, "com-example"},
      {"b", "<$`|$'>", "abc", false, "a<a|c>c"},
      {"(a)", "$$1 $", "a", true, "$1 $"},
      {"(a)", "$0 $00 $2 $x $", "a", true, "$0 $00 $2 $x $"},
      {"(a)", "$01 $10", "a", true, "a a0"},
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "$10$1", "abcdefghij", true, "ja"},
      {"(a)|(b)", "[$1$2]", "ab", false, "[a][b]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " -> " + c.replacement + " on " + c.text);
    const RegexReplace rule(c.pattern, c.replacement);
    // FullMatch and ReplaceAll are independent: "news" does not cover "big-news.example" as a
    // whole, yet its part of the text is replaced.
    EXPECT_EQ(rule.FullMatch(c.text), c.fullMatch);
    EXPECT_EQ(rule.ReplaceAll(c.text), c.replaced);
  }
}

}  // namespace
