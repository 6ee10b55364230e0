/*
 * Reads the relay's JSON file into a RelayConfig and throws at the first member that is missing or
 * malformed. LoadRelayConfig parses the text, then passes each section to a helper together with
 * the configuration file's folder, against which relative paths are resolved. Sections left out
 * stay empty optionals, and most absent optional values keep the defaults of the structs. The
 * files named by the paths are not opened here, so one that does not exist goes unnoticed until it
 * is used.
 */
#include "relay/relay_config.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "encoding/json_text.h"

namespace {

// The only names LoadRelayConfig copies from "handshake". Any other name is dropped without an
// error, so a new member must be added here to reach the configuration.
constexpr const char* kHandshakeMembers[] = {
    "homepages",
    "encoded_server_list",
    "ssh_port",
    "ssh_username",
    "ssh_password",
    "ssh_host_key",
    "ssh_session_id",
    "ssh_obfuscated_port",
    "ssh_obfuscated_key",
    "l2tp_ipsec_psk",
    "page_view_regexes",
    "https_request_regexes",
    "preemptive_reconnect_lifetime_milliseconds",
    "upgrade_client_version",
    "client_region",
};

// An absent member and an explicit null read alike: an empty path when optional, an error when
// required. An empty text is an error in both cases.
std::filesystem::path PathMember(const Json::Value& root, const char* name,
                                 const std::filesystem::path& folder, bool required) {
  const Json::Value& value = root[name];
  if (value.isNull() && !required) return {};
  if (!value.isString() || value.asString().empty()) {
    throw std::runtime_error(std::string("\"") + name + "\" must be a file path");
  }
  const std::filesystem::path path(value.asString());
  // With the folder /etc/relay, "keys/host" becomes /etc/relay/keys/host, while "/keys/host" stays
  // as it is.
  return path.is_absolute() ? path : folder / path;
}

int PortMember(const Json::Value& root, const char* name) {
  const Json::Value& port = root[name];
  // The type is tested before asInt, which would otherwise throw a JsonCpp error that does not
  // name the member. Null passes and converts to 0, the value that asks for a free port.
  if (!port.isNull() && (!port.isInt() || port.asInt() < 0 || port.asInt() > 65535)) {
    throw std::runtime_error(std::string("\"") + name + "\" must be a port number or 0");
  }
  return port.asInt();
}

// A login without a password would let anyone tunnel through the relay.
std::string NonEmptyText(const Json::Value& root, const char* name, const char* where) {
  // The parameter where serves only the message, giving for example "ssh.username" must be a
  // non-empty text.
  const Json::Value& value = root[name];
  if (!value.isString() || value.asString().empty()) {
    throw std::runtime_error(std::string("\"") + where + "." + name + "\" must be a non-empty text");
  }
  return value.asString();
}

RelayObfuscatedSshConfig ObfuscatedSshMember(const Json::Value& member, const std::filesystem::path& folder) {
  if (!member.isObject()) throw std::runtime_error("\"ssh.obfuscated\" must be an object");
  RelayObfuscatedSshConfig config;
  config.port = PortMember(member, "port");
  config.portFile = PathMember(member, "port_file", folder, false);
  config.keyword = NonEmptyText(member, "keyword", "ssh.obfuscated");
  const Json::Value& close = member["probe_close_milliseconds"];
  if (!close.isNull()) {
    if (!close.isArray() || close.size() != 2 || !close[0].isInt() || !close[1].isInt() ||
        close[0].asInt() < 0 || close[1].asInt() < close[0].asInt()) {
      throw std::runtime_error("\"ssh.obfuscated.probe_close_milliseconds\" must be [least, most]");
    }
    config.probeCloseLeastMilliseconds = close[0].asInt();
    config.probeCloseMostMilliseconds = close[1].asInt();
  }
  return config;
}

RelaySshConfig SshMember(const Json::Value& ssh, const std::filesystem::path& folder) {
  if (!ssh.isObject()) throw std::runtime_error("\"ssh\" must be an object");
  RelaySshConfig config;
  config.port = PortMember(ssh, "port");
  config.portFile = PathMember(ssh, "port_file", folder, false);
  config.hostKeyFile = PathMember(ssh, "host_key_file", folder, true);
  config.username = NonEmptyText(ssh, "username", "ssh");
  config.password = NonEmptyText(ssh, "password", "ssh");
  const Json::Value& anywhere = ssh["forward_anywhere"];
  // A text such as "true" is an error rather than being read as off, so a mistyped setting does
  // not pass silently.
  if (!anywhere.isNull() && !anywhere.isBool())
    throw std::runtime_error("\"ssh.forward_anywhere\" must be true or false");
  config.forwardAnywhere = anywhere.isBool() && anywhere.asBool();
  if (ssh.isMember("obfuscated")) config.obfuscated = ObfuscatedSshMember(ssh["obfuscated"], folder);
  return config;
}

RelayMeekConfig MeekMember(const Json::Value& meek, const std::filesystem::path& folder) {
  if (!meek.isObject()) throw std::runtime_error("\"meek\" must be an object");
  RelayMeekConfig config;
  config.port = PortMember(meek, "port");
  config.portFile = PathMember(meek, "port_file", folder, false);
  config.cookiePrivateKeyFile = PathMember(meek, "cookie_private_key_file", folder, true);
  config.obfuscatedKey = NonEmptyText(meek, "obfuscated_key", "meek");
  const Json::Value& idle = meek["idle_timeout_seconds"];
  if (!idle.isNull()) {
    // One second is the least accepted; zero does not mean "no timeout". Left out, the struct's 60
    // seconds stand.
    if (!idle.isInt() || idle.asInt() < 1) {
      throw std::runtime_error("\"meek.idle_timeout_seconds\" must be a positive number");
    }
    config.idleTimeout = std::chrono::seconds(idle.asInt());
  }
  return config;
}

// Only S3's user metadata: a header of another name could change how the client
// reads the answer.
std::map<std::string, std::map<std::string, std::string>> StorageHeadersMember(const Json::Value& root) {
  std::map<std::string, std::map<std::string, std::string>> headers;
  const Json::Value& member = root["storage_headers"];
  if (member.isNull()) return headers;
  if (!member.isObject()) throw std::runtime_error("\"storage_headers\" must be an object");
  // {"/a": {"x-amz-meta-b": "1"}} becomes headers["/a"]["x-amz-meta-b"] = "1". A path with an
  // empty object passes the checks but adds no entry, since the entry is made only when a header
  // is stored.
  for (const std::string& path : member.getMemberNames()) {
    const Json::Value& fields = member[path];
    if (!path.starts_with('/') || !fields.isObject()) {
      throw std::runtime_error("\"storage_headers\" must map request paths to objects of headers");
    }
    for (const std::string& name : fields.getMemberNames()) {
      // The comparison is case-sensitive, so "X-Amz-Meta-b" is refused.
      if (!name.starts_with("x-amz-meta-") || !fields[name].isString()) {
        throw std::runtime_error("\"storage_headers\" may only give x-amz-meta- headers as texts");
      }
      headers[path][name] = fields[name].asString();
    }
  }
  return headers;
}

}  // namespace

RelayConfig LoadRelayConfig(const std::filesystem::path& file) {
  std::ifstream stream(file);
  if (!stream) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream text;
  text << stream.rdbuf();
  Json::Value root;
  std::string errors;
  // The second test catches valid JSON of another kind, such as an array, for which errors may be
  // empty. The member lookups below need an object.
  if (!ParseJsonLenient(text.str(), root, &errors) || !root.isObject()) {
    throw std::runtime_error(file.string() + " is not a JSON object: " + errors);
  }

  // Made absolute before the parent is taken, because a bare "relay.json" has an empty parent
  // path. Started in /srv, it gives the folder /srv.
  const std::filesystem::path folder = std::filesystem::absolute(file).parent_path();
  RelayConfig config;
  if (root.isMember("listen_address")) config.listenAddress = root["listen_address"].asString();
  config.webServerPort = PortMember(root, "web_server_port");
  config.portFile = PathMember(root, "port_file", folder, false);
  config.certificateFile = PathMember(root, "certificate_file", folder, true);
  config.privateKeyFile = PathMember(root, "private_key_file", folder, true);
  config.requestLogFile = PathMember(root, "request_log_file", folder, true);
  config.recordsFile = PathMember(root, "records_file", folder, true);
  config.storage.folder = PathMember(root, "storage_folder", folder, false);
  config.storage.uploadFolder = PathMember(root, "upload_folder", folder, false);
  if (root.isMember("upload_path_prefix")) {
    const Json::Value& prefix = root["upload_path_prefix"];
    // A single "/" meets both conditions and is accepted.
    if (!prefix.isString() || !prefix.asString().starts_with('/') || !prefix.asString().ends_with('/')) {
      throw std::runtime_error("\"upload_path_prefix\" must be a path that begins and ends with \"/\"");
    }
    config.storage.uploadPathPrefix = prefix.asString();
  }

  config.storage.headers = StorageHeadersMember(root);

  // An API without a secret would answer anyone.
  const Json::Value& secret = root["web_server_secret"];
  if (!secret.isString() || secret.asString().empty()) {
    throw std::runtime_error("\"web_server_secret\" must be a non-empty text");
  }
  config.webServerSecret = secret.asString();

  // Must be read before "meek", whose check looks at config.ssh. Presence alone decides, so "ssh":
  // null is an error and not a way to switch the endpoint off.
  if (root.isMember("ssh")) config.ssh = SshMember(root["ssh"], folder);
  if (root.isMember("meek")) {
    // The tunnel it carries ends at the SSH endpoint.
    if (!config.ssh) throw std::runtime_error("\"meek\" needs \"ssh\"");
    config.meek = MeekMember(root["meek"], folder);
  }

  const Json::Value& handshake = root["handshake"];
  if (!handshake.isNull() && !handshake.isObject()) {
    throw std::runtime_error("\"handshake\" must be an object");
  }
  // When "handshake" is absent or null, isMember is false for every name and config.handshake
  // stays the empty object it starts as. The values are copied without a check of their types.
  for (const char* member : kHandshakeMembers) {
    if (handshake.isMember(member)) config.handshake[member] = handshake[member];
  }
  return config;
}
