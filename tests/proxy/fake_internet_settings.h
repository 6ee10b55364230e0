#pragma once
// Stand-ins for the proxy tests: a settings back end that can show what the real
// one cannot be made to (phone-book entries, writes that do not read back,
// failing calls), and a notice sink that keeps what it is sent.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/internet_settings.h"
#include "proxy/system_proxy_settings.h"

namespace proxytest {

class FakeInternetSettings : public platform::IInternetSettings {
 public:
  int EnumPhoneBookEntries(std::vector<std::string>& names) override {
    names = entries;
    return enumError;
  }
  int QueryConnectionProxy(const std::string& name, platform::ConnectionProxyOptions& options) override {
    if (failingQueries.count(name)) return 5;
    options = stored[name];
    return 0;
  }
  int SetConnectionProxy(const std::string& name, const platform::ConnectionProxyOptions& options) override {
    setCalls.push_back(name);
    if (failingSets.count(name)) return 5;
    if (!ignoredSets.count(name)) stored[name] = options;
    return 0;
  }

  std::vector<std::string> entries;
  int enumError = 0;
  std::map<std::string, platform::ConnectionProxyOptions> stored;
  // Sets that answer success but change nothing, as a desktop that drops a write.
  std::set<std::string> ignoredSets;
  std::set<std::string> failingSets;
  std::set<std::string> failingQueries;
  std::vector<std::string> setCalls;
};

class RecordingNotices : public IProxyNoticeSink {
 public:
  void AddNotice(const std::string& noticeType, const std::string& data) override {
    notices.emplace_back(noticeType, data);
  }
  std::vector<std::pair<std::string, std::string>> notices;
};

}  // namespace proxytest
