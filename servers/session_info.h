#pragma once
// What the client knows about the current tunnel session: the server entry it
// connected to, a client session ID drawn for the session, and what the server's
// handshake response supplied.
//
// A copyable value with no lock of its own: its owner (a transport, or the
// connection manager under its mutex) guards it.

#include <regex>
#include <string>
#include <vector>

#include "common/server_entry.h"

// A traffic-statistics bucketing rule: a case-insensitive ECMAScript pattern,
// compiled once, and the text that replaces what it matches.
struct RegexReplace {
  std::regex regex;
  std::string replace;
};

class SessionInfo {
 public:
  // Starts cleared.
  SessionInfo() = default;

  // A default server entry, every text and list empty, the SSH ports and the local
  // proxy ports 0, the reconnect lifetime -1.
  void Clear();

  // Clears, stores the entry and draws a new client session ID (16 bytes from the
  // system's strong random source, as 32 upper-case hex digits).
  void Set(const ServerEntry& serverEntry);

  // Processes the first line that begins "Config: ". True when there is none or it
  // was processed; false otherwise (logged).
  bool ParseHandshakeResponse(const std::string& response);

  // Replaces the handshake-supplied fields with those of the JSON text. The server
  // entry and the client session ID are kept. False (logged) when the text does not
  // parse or a member is unusable; fields filled before that keep their values.
  bool ProcessConfig(const std::string& configJson);

  bool HasServerEntry() const;

  // The stored entry with this session's SSH values laid over it (ports when
  // greater than 0, texts when non-empty). Throws std::runtime_error
  // "SessionInfo::GetServerEntry(): !HasServerEntry()" when no entry is set.
  ServerEntry GetServerEntry() const;

  // Appends the URL (UTF-8) unless an equal text is already there. Throws
  // std::range_error for text that is not UTF-8.
  void AddHomepage(const std::string& utf8Url);

  // Replaces the home pages, for example with the list rotated after one was opened.
  void SetHomepages(std::vector<std::wstring> homepages);

  void SetLocalHttpProxyPort(int port);
  void SetLocalHttpsProxyPort(int port);
  void SetLocalSocksProxyPort(int port);
  void SetLocalProxyPorts(int httpPort, int httpsPort, int socksPort);

  const std::string& GetClientSessionID() const { return clientSessionID_; }
  const std::string& GetUpgradeVersion() const { return upgradeClientVersion_; }
  const std::vector<std::wstring>& GetHomepages() const { return homepages_; }
  const std::vector<std::string>& GetEncodedServerList() const { return encodedServerList_; }

  const std::string& GetServerAddress() const { return serverEntry_.ipAddress; }
  const std::string& GetServerRegion() const { return serverEntry_.region; }
  int GetWebServerPort() const { return serverEntry_.webServerPort; }
  const std::string& GetWebServerSecret() const { return serverEntry_.webServerSecret; }
  const std::string& GetWebServerCertificate() const { return serverEntry_.webServerCertificate; }

  const std::string& GetL2TPIpsecPSK() const { return l2tpIpsecPsk_; }
  int GetSSHPort() const { return sshPort_; }
  const std::string& GetSSHUsername() const { return sshUsername_; }
  const std::string& GetSSHPassword() const { return sshPassword_; }
  const std::string& GetSSHHostKey() const { return sshHostKey_; }
  const std::string& GetSSHSessionID() const { return sshSessionID_; }
  int GetSSHObfuscatedPort() const { return sshObfuscatedPort_; }
  const std::string& GetSSHObfuscatedKey() const { return sshObfuscatedKey_; }

  const std::vector<RegexReplace>& GetPageViewRegexes() const { return pageViewRegexes_; }
  const std::vector<RegexReplace>& GetHttpsRequestRegexes() const { return httpsRequestRegexes_; }
  int GetPreemptiveReconnectLifetimeMilliseconds() const {
    return preemptiveReconnectLifetimeMilliseconds_;
  }

  int GetLocalHttpProxyPort() const { return localHttpProxyPort_; }
  int GetLocalHttpsProxyPort() const { return localHttpsProxyPort_; }
  int GetLocalSocksProxyPort() const { return localSocksProxyPort_; }

 private:
  void ResetHandshakeFields();

  // The member initialisers are the cleared state.

  ServerEntry serverEntry_;
  std::string clientSessionID_;
  std::string upgradeClientVersion_;
  std::string l2tpIpsecPsk_;
  int sshPort_ = 0;
  std::string sshUsername_;
  std::string sshPassword_;
  std::string sshHostKey_;
  std::string sshSessionID_;
  int sshObfuscatedPort_ = 0;
  std::string sshObfuscatedKey_;
  std::vector<std::wstring> homepages_;
  std::vector<std::string> encodedServerList_;
  std::vector<RegexReplace> pageViewRegexes_;
  std::vector<RegexReplace> httpsRequestRegexes_;
  int preemptiveReconnectLifetimeMilliseconds_ = -1;
  int localHttpProxyPort_ = 0;
  int localHttpsProxyPort_ = 0;
  int localSocksProxyPort_ = 0;
};
