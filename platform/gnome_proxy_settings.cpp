/*
 * Maps GNOME's proxy keys to a connection's flags and two texts and back, and reads and writes
 * those keys through GSettings. A read fills a DesktopProxyState, which then turns into options or
 * JSON; a change lays new options over the current state and goes out as one delayed change set.
 * The index into kProtocols ties the steps together: it picks the state's member, the child
 * schema, the JSON member and the type prefix in the proxy text. unsetKeys travels with the state
 * from read to write, so that a key showing a schema default is reset, not stored. Bus and schemas
 * are checked before a settings object is made.
 */
#include "platform/gnome_proxy_settings.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace platform::gnome {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
// The order must match the switch in Protocol(), and the loops below count to 4 by hand.
// ApplyProxyText() also relies on SOCKS being last, since a bare proxy text fills indexes 0 to 2.
constexpr const char* kProtocols[] = {"http", "https", "ftp", "socks"};
// What GNOME ignores by default: the loopback names and addresses that "<local>"
// stands for.
const std::vector<std::string> kLocalHosts = {"localhost", "127.0.0.0/8", "::1"};
constexpr const char* kLocal = "<local>";

// The protocol parts of a state by their index in kProtocols.
template <typename State>
auto& Protocol(State& state, size_t index) {
  // The return type takes its constness from the state, so one function serves reading and
  // assigning. Index 3 and anything above it give SOCKS.
  switch (index) {
    case 0:
      return state.http;
    case 1:
      return state.https;
    case 2:
      return state.ftp;
    default:
      return state.socks;
  }
}

// A key of a protocol's child schema as the state names it: "http.port".
std::string ProtocolKey(size_t index, const char* key) { return std::string(kProtocols[index]) + "." + key; }

// A key that takes another value holds one of its own from then on.
void MarkChangedKeysSet(DesktopProxyState& state, const DesktopProxyState& before) {
  // Names are only removed here, never added: the state began as a copy of `before`, with its
  // unset keys. If "http.port" was unset at 0 and becomes 8080, it must leave the set, or
  // WriteKey() would reset the key and drop the 8080.
  if (state.mode != before.mode) state.unsetKeys.erase("mode");
  if (state.ignoreHosts != before.ignoreHosts) state.unsetKeys.erase("ignore-hosts");
  for (size_t i = 0; i < 4; ++i) {
    if (Protocol(state, i).host != Protocol(before, i).host) state.unsetKeys.erase(ProtocolKey(i, "host"));
    if (Protocol(state, i).port != Protocol(before, i).port) state.unsetKeys.erase(ProtocolKey(i, "port"));
  }
}

std::string Trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  // A text of blanks alone ends here, before `first` is used in the subtraction below.
  if (first == std::string_view::npos) return "";
  auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> items;
  size_t start = 0;
  // Runs once more when start equals the size, which is still a valid start for substr(). "a;;b;"
  // gives "a" and "b": the empty items, the last one included, are dropped below.
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    std::string item = Trim(std::string_view(text).substr(start, end - start));
    if (!item.empty()) items.push_back(item);
    start = end + 1;
  }
  return items;
}

std::string Lower(std::string text) {
  // tolower() is undefined for negative values, which a plain char can hold for bytes above 127;
  // hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string HostPortText(const HostPort& part) {
  // Port 0 means no port and is left out; ParseHostPort() reads a bare host back as port 0.
  return part.port > 0 ? part.host + ":" + std::to_string(part.port) : part.host;
}

// "host:port", "scheme://host:port" or "host"; a port outside 1 to 65535 is none.
HostPort ParseHostPort(std::string text) {
  auto scheme = text.find("://");
  if (scheme != std::string::npos) text.erase(0, scheme + 3);
  HostPort part{text, 0};
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return part;
  const std::string digits = text.substr(colon + 1);
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // At most five digits reach stoi(), so the largest number is 99999 and cannot overflow an int.
  if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), isDigit)) return part;
  const int port = std::stoi(digits);
  part.host = text.substr(0, colon);
  // "proxy:70000" passes the digit test but is above 65535, so it gives the host "proxy" with port
  // 0.
  part.port = port <= 65535 ? port : 0;
  return part;
}

std::string BypassFromIgnoreHosts(const std::vector<std::string>& hosts) {
  // "<local>" may replace the loopback entries only when the list has all of them; otherwise
  // reading the text back would add hosts that were not there. A list with just "localhost" keeps
  // it as it is.
  const bool allLocal = std::all_of(kLocalHosts.begin(), kLocalHosts.end(), [&](const auto& host) {
    return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
  });
  std::string bypass;
  bool localWritten = false;
  for (const auto& host : hosts) {
    const bool local = std::find(kLocalHosts.begin(), kLocalHosts.end(), host) != kLocalHosts.end();
    if (allLocal && local && localWritten) continue;
    if (!bypass.empty()) bypass += ';';
    bypass += allLocal && local ? kLocal : host;
    localWritten = localWritten || (allLocal && local);
  }
  return bypass;
}

std::vector<std::string> IgnoreHostsFromBypass(const std::string& bypass) {
  std::vector<std::string> hosts;
  // Keeps the first place of a repeated host. "<local>;localhost" gives the three loopback entries
  // once, not four entries.
  auto add = [&hosts](const std::string& host) {
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  };
  for (const auto& entry : Split(bypass, ';')) {
    if (entry == kLocal) {
      for (const auto& host : kLocalHosts) add(host);
    } else {
      add(entry);
    }
  }
  return hosts;
}

// The hosts of a proxy text: one bare "host:port" stands for every protocol but
// SOCKS; "type=host:port" entries name their protocol.
void ApplyProxyText(const std::string& text, DesktopProxyState& state) {
  // Parts the text does not name stay empty, and the last loop then clears those protocols' hosts.
  HostPort parts[4];
  if (text.find('=') == std::string::npos) {
    auto entries = Split(text, ';');
    // Only the first entry of a bare text counts. parts[3] stays empty, so a bare text clears the
    // SOCKS host.
    if (!entries.empty()) parts[0] = parts[1] = parts[2] = ParseHostPort(entries[0]);
  } else {
    for (const auto& entry : Split(text, ';')) {
      auto equals = entry.find('=');
      if (equals == std::string::npos) continue;
      const std::string type = Lower(Trim(std::string_view(entry).substr(0, equals)));
      for (size_t i = 0; i < 4; ++i) {
        // A type that matches no protocol is ignored, and of two entries for the same type the
        // later one wins.
        if (type == kProtocols[i]) parts[i] = ParseHostPort(Trim(entry.substr(equals + 1)));
      }
    }
  }
  for (size_t i = 0; i < 4; ++i) {
    HostPort& target = Protocol(state, i);
    target.host = parts[i].host;
    // Without a host the old port stays, so MarkChangedKeysSet() sees no change in it and an unset
    // port key remains unset.
    if (!parts[i].host.empty()) target.port = parts[i].port;
  }
}

std::string ProxyTextFromHosts(const DesktopProxyState& state) {
  // The short form needs equal hosts and ports for the first three and no SOCKS host, because
  // ApplyProxyText() would clear SOCKS on reading it. With only http set to proxy:8080 the result
  // is "http=proxy:8080".
  const bool same = !state.http.host.empty() && state.http == state.https && state.http == state.ftp &&
                    state.socks.host.empty();
  if (same) return HostPortText(state.http);
  std::string text;
  for (size_t i = 0; i < 4; ++i) {
    const HostPort& part = Protocol(state, i);
    if (part.host.empty()) continue;
    if (!text.empty()) text += ';';
    text += std::string(kProtocols[i]) + "=" + HostPortText(part);
  }
  return text;
}

// ---- GSettings ----

// A session bus that is there already: the address in the environment, or the
// per-user bus socket. Nothing here may make GLib start one.
bool SessionBusPresent() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An address in the environment decides alone; the socket is not looked at then. The 9 is the
  // length of "disabled:", so whatever follows that prefix is ignored.
  if (address != nullptr && *address != '\0') return std::strncmp(address, "disabled:", 9) != 0;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return false;
  struct stat info {};
  // The path must exist and be a socket; a plain file or folder of that name does not count.
  return stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// g_settings_new() aborts the process for a schema that is not installed, so the
// schema is looked up first.
GSettingsSchema* LookupSchema() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  // TRUE also searches the parent sources. The caller owns the reference returned and must release
  // it; the default source itself belongs to GLib.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (schema == nullptr) return nullptr;
  // The child schemas are checked as well, since opening a missing one later through the root
  // would abort too.
  for (const char* child : kProtocols) {
    const std::string id = std::string(kSchema) + "." + child;
    GSettingsSchema* childSchema = g_settings_schema_source_lookup(source, id.c_str(), TRUE);
    if (childSchema == nullptr) {
      g_settings_schema_unref(schema);
      return nullptr;
    }
    g_settings_schema_unref(childSchema);
  }
  return schema;
}

// The settings objects of one read or write, made on a main context of their own
// so that their change notifications never land on the UI thread's loop; the
// context is drained before it goes.
class ProxySettingsObjects {
 public:
  explicit ProxySettingsObjects(GSettingsSchema* schema) : context_(g_main_context_new()) {
    // Must come before the settings object is made: GSettings takes the thread's default context
    // at creation and sends its signals there.
    g_main_context_push_thread_default(context_);
    root_ = g_settings_new_full(schema, nullptr, nullptr);
  }
  ProxySettingsObjects(const ProxySettingsObjects&) = delete;
  ProxySettingsObjects& operator=(const ProxySettingsObjects&) = delete;
  ~ProxySettingsObjects() {
    // The order matters: the objects go first, then what they left queued is run without blocking,
    // and only then is the context popped. Popping must happen on the thread that pushed it, so an
    // instance has to live and die on one thread.
    for (GSettings* child : children_) g_object_unref(child);
    g_object_unref(root_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  GSettings* Root() { return root_; }
  // Children made after Delay() share its delayed change set.
  void Delay() { g_settings_delay(root_); }
  GSettings* Child(size_t index) {
    // All four children are made on the first call, in the order of kProtocols, so the index fits.
    // A writer must therefore call Delay() before its first Child().
    if (children_.empty()) {
      for (const char* name : kProtocols) children_.push_back(g_settings_get_child(root_, name));
    }
    return children_[index];
  }

 private:
  GMainContext* context_;
  GSettings* root_ = nullptr;
  std::vector<GSettings*> children_;
};

std::string TakeString(gchar* text) {
  // Takes over the text and frees it after copying; null becomes an empty string.
  std::string value = text != nullptr ? text : "";
  g_free(text);
  return value;
}

// False for a key that shows only the schema's default.
bool HoldsOwnValue(GSettings* settings, const char* key) {
  GVariant* value = g_settings_get_user_value(settings, key);
  if (value == nullptr) return false;
  g_variant_unref(value);
  return true;
}

// Sets the key to the value (a floating one, which this takes), or resets it when
// the state holds no value of the user's own for it. False when the key may not
// be written.
bool WriteKey(GSettings* settings, const char* key, bool unset, GVariant* value) {
  // Sinking gives this function a reference of its own. The final unref then frees the value on
  // both paths, also on a reset, which never uses it.
  g_variant_ref_sink(value);
  // g_settings_reset() reports no result, so writability is asked first on that path;
  // g_settings_set_value() gives the answer itself.
  const bool written =
      unset ? g_settings_is_writable(settings, key) : g_settings_set_value(settings, key, value);
  if (written && unset) g_settings_reset(settings, key);
  g_variant_unref(value);
  return written;
}

}  // namespace

ConnectionProxyOptions OptionsFromDesktop(const DesktopProxyState& state) {
  ConnectionProxyOptions options;
  options.flags = PROXY_TYPE_DIRECT;
  if (state.mode == "manual") {
    options.flags |= PROXY_TYPE_PROXY;
  } else if (state.mode == "auto") {
    options.flags |= state.autoconfigUrl.empty() ? PROXY_TYPE_AUTO_DETECT : PROXY_TYPE_AUTO_PROXY_URL;
  }
  // The hosts and the ignore list are reported in every mode, so that they are kept while the
  // proxy is switched off.
  options.proxyServer = ProxyTextFromHosts(state);
  options.proxyBypass = BypassFromIgnoreHosts(state.ignoreHosts);
  return options;
}

DesktopProxyState DesktopFromOptions(const ConnectionProxyOptions& options,
                                     const DesktopProxyState& current) {
  DesktopProxyState state = current;
  // The automatic flags win over a manual proxy: flags 1|2|4 give "auto", though the hosts of the
  // proxy text are still stored below.
  if (options.flags & (PROXY_TYPE_AUTO_PROXY_URL | PROXY_TYPE_AUTO_DETECT)) {
    state.mode = "auto";
  } else if (options.flags & PROXY_TYPE_PROXY) {
    state.mode = "manual";
  } else {
    state.mode = "none";
  }
  ApplyProxyText(options.proxyServer, state);
  state.ignoreHosts = IgnoreHostsFromBypass(options.proxyBypass);
  // Has to follow all the changes above, as it compares the finished state with the current one.
  MarkChangedKeysSet(state, current);
  return state;
}

Json::Value DesktopStateToJson(const DesktopProxyState& state) {
  Json::Value value(Json::objectValue);
  value["mode"] = state.mode;
  value["autoconfig-url"] = state.autoconfigUrl;
  // Made an array even when there are no hosts, because DesktopStateFromJson() rejects a null
  // here.
  value["ignore-hosts"] = Json::Value(Json::arrayValue);
  for (const auto& host : state.ignoreHosts) value["ignore-hosts"].append(host);
  for (size_t i = 0; i < 4; ++i) {
    value[kProtocols[i]]["host"] = Protocol(state, i).host;
    value[kProtocols[i]]["port"] = Protocol(state, i).port;
  }
  value["unset"] = Json::Value(Json::arrayValue);
  for (const auto& key : state.unsetKeys) value["unset"].append(key);
  return value;
}

bool DesktopStateFromJson(const Json::Value& value, DesktopProxyState& state) {
  if (!value.isObject() || !value["mode"].isString() || !value["autoconfig-url"].isString() ||
      !value["ignore-hosts"].isArray()) {
    return false;
  }
  // Filled on the side and copied at the end, so a false result leaves the caller's state as it
  // was.
  DesktopProxyState read;
  read.mode = value["mode"].asString();
  read.autoconfigUrl = value["autoconfig-url"].asString();
  for (const auto& host : value["ignore-hosts"]) {
    if (!host.isString()) return false;
    read.ignoreHosts.push_back(host.asString());
  }
  for (size_t i = 0; i < 4; ++i) {
    const Json::Value& part = value[kProtocols[i]];
    if (!part.isObject() || !part["host"].isString() || !part["port"].isInt()) return false;
    Protocol(read, i) = {part["host"].asString(), part["port"].asInt()};
  }
  const Json::Value& unset = value["unset"];
  // A missing "unset" reads as null and passes; the loop below then has nothing to add.
  if (!unset.isNull() && !unset.isArray()) return false;
  for (const auto& key : unset) {
    if (!key.isString()) return false;
    read.unsetKeys.insert(key.asString());
  }
  state = read;
  return true;
}

bool DesktopProxyAvailable() {
  if (!SessionBusPresent()) return false;
  GSettingsSchema* schema = LookupSchema();
  if (schema == nullptr) return false;
  g_settings_schema_unref(schema);
  return true;
}

bool ReadDesktopProxy(DesktopProxyState& state) {
  // Until both checks have passed the caller's state is untouched.
  if (!SessionBusPresent()) return false;
  GSettingsSchema* schema = LookupSchema();
  if (schema == nullptr) return false;
  {
    ProxySettingsObjects settings(schema);
    state.mode = TakeString(g_settings_get_string(settings.Root(), "mode"));
    state.autoconfigUrl = TakeString(g_settings_get_string(settings.Root(), "autoconfig-url"));
    state.ignoreHosts.clear();
    gchar** hosts = g_settings_get_strv(settings.Root(), "ignore-hosts");
    for (gchar** host = hosts; host != nullptr && *host != nullptr; ++host) {
      state.ignoreHosts.emplace_back(*host);
    }
    g_strfreev(hosts);
    for (size_t i = 0; i < 4; ++i) {
      Protocol(state, i).host = TakeString(g_settings_get_string(settings.Child(i), "host"));
      Protocol(state, i).port = g_settings_get_int(settings.Child(i), "port");
    }
    state.unsetKeys.clear();
    // Notes the ten keys that WriteDesktopProxy() writes. The autoconfig URL is left out because
    // it is never written.
    const auto noteUnset = [&state](GSettings* keys, const char* key, const std::string& name) {
      if (!HoldsOwnValue(keys, key)) state.unsetKeys.insert(name);
    };
    noteUnset(settings.Root(), "mode", "mode");
    noteUnset(settings.Root(), "ignore-hosts", "ignore-hosts");
    for (size_t i = 0; i < 4; ++i) {
      noteUnset(settings.Child(i), "host", ProtocolKey(i, "host"));
      noteUnset(settings.Child(i), "port", ProtocolKey(i, "port"));
    }
  }
  g_settings_schema_unref(schema);
  return true;
}

int WriteDesktopProxy(const DesktopProxyState& state) {
  // ENOTCONN stands for no session bus, ENOENT for a missing schema and EACCES for a key that may
  // not be written.
  if (!SessionBusPresent()) return ENOTCONN;
  GSettingsSchema* schema = LookupSchema();
  if (schema == nullptr) return ENOENT;
  int error = 0;
  {
    ProxySettingsObjects settings(schema);
    settings.Delay();
    // The pointers borrow the strings of the state, and the null at the end marks the length that
    // -1 below leaves open.
    std::vector<const gchar*> hosts;
    for (const auto& host : state.ignoreHosts) hosts.push_back(host.c_str());
    hosts.push_back(nullptr);
    const auto unset = [&state](const std::string& name) { return state.unsetKeys.count(name) > 0; };
    // The chain stops at the first refused key, and the values for later keys are then not even
    // created.
    bool written =
        WriteKey(settings.Root(), "mode", unset("mode"), g_variant_new_string(state.mode.c_str())) &&
        WriteKey(settings.Root(), "ignore-hosts", unset("ignore-hosts"),
                 g_variant_new_strv(hosts.data(), -1));
    for (size_t i = 0; written && i < 4; ++i) {
      const HostPort& part = Protocol(state, i);
      // The port is held within 0 to 65535 on its way out, so 70000 would be written as 65535 and
      // -1 as 0.
      written = WriteKey(settings.Child(i), "host", unset(ProtocolKey(i, "host")),
                         g_variant_new_string(part.host.c_str())) &&
                WriteKey(settings.Child(i), "port", unset(ProtocolKey(i, "port")),
                         g_variant_new_int32(std::clamp(part.port, 0, 65535)));
    }
    if (written) {
      // One change set, so that a crash never leaves half of it behind.
      g_settings_apply(settings.Root());
      // Applying may only queue the change; this blocks until the backend has been handed it.
      g_settings_sync();
    } else {
      // Drops the delayed changes already collected, so a refusal at the last key still leaves the
      // desktop's settings as they were.
      g_settings_revert(settings.Root());
      error = EACCES;
    }
  }
  g_settings_schema_unref(schema);
  return error;
}

}  // namespace platform::gnome
