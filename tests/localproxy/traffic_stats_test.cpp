// The reading of the program's records and their bucketing, fed without a
// program.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/localproxy/local_proxy_support.h"
#include "tests/support/log_lines.h"

namespace localproxytest {
namespace {

// Nothing runs: the records are fed straight to the parser.
class FedLocalProxy : public LocalProxy {
 public:
  // No collector is passed, since these tests read the counts directly through the members made
  // public below.
  FedLocalProxy() : LocalProxy(nullptr, settings_) {}
  using LocalProxy::BytesTransferred;
  using LocalProxy::HttpsRequestCounts;
  using LocalProxy::PageViewCounts;
  using LocalProxy::ParsePolipoOutput;

 private:
  SystemProxySettings settings_;
};

using Counts = std::map<std::string, int>;

const std::string kPageViewRules =
    R"json([{"regex": "https?://(www\\.)?example\\.com(/.*)?", "replace": "example.com"},)json"
    R"json({"regex": "http://dropped\\.test/.*", "replace": ""},)json"
    R"json({"regex": "http://(\\w+)\\.test/.*", "replace": "$1"}])json";
const std::string kHttpsRules = R"json([{"regex": "(.*\\.)?example\\.org", "replace": "example.org"}])json";

TEST(TrafficStatsTest, RecordsAreReadAndBucketedByTheSessionRules) {
  struct Case {
    const char* name;
    std::string chunk;
    Counts pageViews;
    Counts httpsRequests;
    unsigned long long bytes;
  };
  const std::vector<Case> cases = {
      {"bytes: only counts above 0",
       "TOVRANE-BYTES-TRANSFERRED:>>1500<<TOVRANE-BYTES-TRANSFERRED:>>-3<<TOVRANE-BYTES-TRANSFERRED:>>x<<"
       "TOVRANE-BYTES-TRANSFERRED:>>0<<",
       {},
       {},
       1500},
      {"a rule must match the whole URL",
       "TOVRANE-PAGE-VIEW-HTTP:>>http://www.example.com/a<<TOVRANE-PAGE-VIEW-HTTP:>>https://EXAMPLE.com<<"
       "TOVRANE-PAGE-VIEW-HTTP:>>http://example.com.evil.net/<<",
       {{"example.com", 2}, {"(OTHER)", 1}},
       {},
       0},
      {"the first matching rule wins; an empty replacement drops the view",
       "TOVRANE-PAGE-VIEW-HTTP:>>http://dropped.test/x<<TOVRANE-PAGE-VIEW-HTTP:>>http://news.test/y<<"
       "TOVRANE-PAGE-VIEW-HTTP:>><<",
       {{"news", 1}},
       {},
       0},
      {"an HTTPS target counts by its host",
       "TOVRANE-PAGE-VIEW-HTTPS:>>www.example.org:443<<TOVRANE-PAGE-VIEW-HTTPS:>>:443<<"
       "TOVRANE-PAGE-VIEW-HTTPS:>>[::1]:8443<<TOVRANE-PAGE-VIEW-HTTPS:>>other.net<<",
       {},
       {{"example.org", 1}, {"(OTHER)", 2}},
       0},
      {"a record cut by the end of a read is lost, the next read's records count",
       "TOVRANE-BYTES-TRANSFERRED:>>7<<TOVRANE-PAGE-VIEW-HTTP:>>http://news.test/cut",
       {},
       {},
       7},
      {"the rest of that record opens the next read", "/off<<TOVRANE-BYTES-TRANSFERRED:>>5<<", {}, {}, 5},
      {"text between records is skipped, a NUL ends the chunk",
       std::string(
           "noise TOVRANE-DEBUG:>>hello<<\nTOVRANE-BYTES-TRANSFERRED:>>2<<\0TOVRANE-BYTES-TRANSFERRED:>>9<<",
           90),
       {},
       {},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A proxy for each case keeps counts and unfinished records from reaching the next one, so the
    // chunk that opens with "/off<<" is tested without the read before it.
    FedLocalProxy proxy;
    proxy.UpdateSessionInfo(SessionWithRules(kPageViewRules, kHttpsRules));
    proxy.ParsePolipoOutput(c.chunk);
    EXPECT_EQ(proxy.PageViewCounts(), c.pageViews);
    EXPECT_EQ(proxy.HttpsRequestCounts(), c.httpsRequests);
    EXPECT_EQ(proxy.BytesTransferred(), c.bytes);
  }
}

TEST(TrafficStatsTest, BeforeTheSessionRulesEveryViewIsOtherAndUnproxiedHostsAreLoggedOnce) {
  FedLocalProxy proxy;
  const tovtest::LogLines log;
  // UpdateSessionInfo has not been called, so no rule can claim the page view. Of the three
  // unproxied records two name a.net, which leaves two log lines, one for each distinct host.
  proxy.ParsePolipoOutput(
      "TOVRANE-PAGE-VIEW-HTTP:>>http://www.example.com/<<TOVRANE-UNPROXIED:>>a.net<<"
      "TOVRANE-UNPROXIED:>>a.net<<TOVRANE-UNPROXIED:>>b.net<<");
  EXPECT_EQ(proxy.PageViewCounts(), (Counts{{"(OTHER)", 1}}));
  // The history keeps the line without the host.
  EXPECT_EQ(log.Count(L"Unproxied: %S"), 2);
}

}  // namespace
}  // namespace localproxytest
