#include "platform/internet_settings.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/gnome_proxy_settings.h"
#include "platform/ras.h"
#include "platform/registry.h"

namespace platform {
namespace {

// The system's own store of the options, beside (not inside) the client's key.
constexpr const char* kConnectionsKey = "Software\\Internet Settings\\Connections";
constexpr const char* kDefaultConnectionValue = "Default";
constexpr const char* kEntryValuePrefix = "Entry:";
// Desktop states read from the desktop (the user's own), each with the options
// it was read as: setting those options again puts back exactly that state, down
// to keys the options cannot express.
constexpr const char* kSeenDesktopStatesValue = "SeenDesktopStates";
constexpr size_t kSeenDesktopStatesKept = 8;

struct StoredRecord {
  ConnectionProxyOptions options;
  // For the default connection: the desktop state this record was set as; a
  // desktop that shows anything else has been changed since.
  std::optional<gnome::DesktopProxyState> desktop;
};

std::string EntryValueName(const std::string& connectionName) {
  return connectionName.empty() ? kDefaultConnectionValue : kEntryValuePrefix + connectionName;
}

Json::Value OptionsToJson(const ConnectionProxyOptions& options) {
  Json::Value value(Json::objectValue);
  value["flags"] = options.flags;
  value["proxy"] = options.proxyServer;
  value["bypass"] = options.proxyBypass;
  return value;
}

bool OptionsFromJson(const Json::Value& value, ConnectionProxyOptions& options) {
  if (!value.isObject() || !value["flags"].isUInt() || !value["proxy"].isString() ||
      !value["bypass"].isString()) {
    return false;
  }
  options = {value["flags"].asUInt(), value["proxy"].asString(), value["bypass"].asString()};
  return true;
}

// A JSON value of the store; a missing or unreadable one is nullopt with 0, a
// failing store gives its error.
int ReadJsonValue(const std::string& name, std::optional<Json::Value>& value) {
  value.reset();
  RegistryValue stored;
  long code = RegistryQueryValue(Hive::CurrentUser, kConnectionsKey, name, &stored);
  if (code == ERROR_FILE_NOT_FOUND) return 0;
  if (code != ERROR_SUCCESS) return static_cast<int>(code);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  if (stored.type == RegistryType::String &&
      reader->parse(stored.data.data(), stored.data.data() + stored.data.size(), &parsed, nullptr)) {
    value = parsed;
  }
  return 0;
}

int WriteJsonValue(const std::string& name, const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return static_cast<int>(RegistrySetValue(Hive::CurrentUser, kConnectionsKey, name,
                                           {RegistryType::String, Json::writeString(builder, value)}));
}

int ReadRecord(const std::string& connectionName, std::optional<StoredRecord>& record) {
  record.reset();
  std::optional<Json::Value> value;
  if (int error = ReadJsonValue(EntryValueName(connectionName), value)) return error;
  StoredRecord read;
  if (!value || !OptionsFromJson(*value, read.options)) return 0;
  gnome::DesktopProxyState desktop;
  if (gnome::DesktopStateFromJson((*value)["desktop"], desktop)) read.desktop = desktop;
  record = read;
  return 0;
}

int WriteRecord(const std::string& connectionName, const StoredRecord& record) {
  Json::Value value = OptionsToJson(record.options);
  if (record.desktop) value["desktop"] = gnome::DesktopStateToJson(*record.desktop);
  return WriteJsonValue(EntryValueName(connectionName), value);
}

std::vector<std::pair<ConnectionProxyOptions, gnome::DesktopProxyState>> ReadSeenStates() {
  std::vector<std::pair<ConnectionProxyOptions, gnome::DesktopProxyState>> seen;
  std::optional<Json::Value> value;
  if (ReadJsonValue(kSeenDesktopStatesValue, value) != 0 || !value || !value->isArray()) return seen;
  for (const auto& item : *value) {
    ConnectionProxyOptions options;
    gnome::DesktopProxyState state;
    if (OptionsFromJson(item["options"], options) && gnome::DesktopStateFromJson(item["desktop"], state)) {
      seen.emplace_back(options, state);
    }
  }
  return seen;
}

// A cache: failing to keep it costs only exactness of keys the options cannot
// express, so its errors are not reported.
void RememberSeenState(const ConnectionProxyOptions& options, const gnome::DesktopProxyState& state) {
  Json::Value list(Json::arrayValue);
  Json::Value first;
  first["options"] = OptionsToJson(options);
  first["desktop"] = gnome::DesktopStateToJson(state);
  list.append(first);
  for (const auto& [seenOptions, seenState] : ReadSeenStates()) {
    if (list.size() >= kSeenDesktopStatesKept) break;
    if (seenOptions == options) continue;
    Json::Value item;
    item["options"] = OptionsToJson(seenOptions);
    item["desktop"] = gnome::DesktopStateToJson(seenState);
    list.append(item);
  }
  WriteJsonValue(kSeenDesktopStatesValue, list);
}

std::optional<gnome::DesktopProxyState> SeenState(const ConnectionProxyOptions& options) {
  for (const auto& [seenOptions, seenState] : ReadSeenStates()) {
    if (seenOptions == options) return seenState;
  }
  return std::nullopt;
}

class SystemSettings final : public IInternetSettings {
 public:
  int EnumPhoneBookEntries(std::vector<std::string>& names) override {
    return static_cast<int>(SystemRemoteAccess().EnumEntries(names));
  }

  int QueryConnectionProxy(const std::string& connectionName, ConnectionProxyOptions& options) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<StoredRecord> record;
    if (int error = ReadRecord(connectionName, record)) return error;
    gnome::DesktopProxyState current;
    if (!connectionName.empty() || !gnome::ReadDesktopProxy(current)) {
      options = record ? record->options : ConnectionProxyOptions{};
      return 0;
    }
    if (record && record->desktop == current) {
      options = record->options;
      return 0;
    }
    options = gnome::OptionsFromDesktop(current);
    RememberSeenState(options, current);
    return 0;
  }

  int SetConnectionProxy(const std::string& connectionName, const ConnectionProxyOptions& options) override {
    std::lock_guard<std::mutex> lock(mutex_);
    gnome::DesktopProxyState current;
    if (!connectionName.empty() || !gnome::ReadDesktopProxy(current)) {
      return WriteRecord(connectionName, {options, std::nullopt});
    }
    gnome::DesktopProxyState target =
        SeenState(options).value_or(gnome::DesktopFromOptions(options, current));
    target.autoconfigUrl = current.autoconfigUrl;
    // The store first: a crash before the desktop write then leaves a record that
    // does not match the desktop, and the desktop's own settings are what counts.
    if (int error = WriteRecord(connectionName, {options, target})) return error;
    // Written even when the desktop seems to show it already: a change that a
    // killed process sent just before it died may still be on its way, and only a
    // later write of ours is sure to land after it.
    return gnome::WriteDesktopProxy(target);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

IInternetSettings& SystemInternetSettings() {
  // Never destroyed, so that calls made while the process exits still find it.
  static SystemSettings* settings = new SystemSettings();
  return *settings;
}

bool DesktopProxySettingsInUse() { return gnome::DesktopProxyAvailable(); }

}  // namespace platform
