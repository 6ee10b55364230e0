#pragma once
// What the client knows about the current tunnel session: the server entry it
// connected to, a client session ID drawn for the session, and what the server's
// handshake response supplied.
//
// A copyable value with no lock of its own: its owner (a transport, or the
// connection manager under its mutex) guards it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/server_entry.h"

namespace re2 {
class RE2;
}

// A traffic-statistics bucketing rule from the handshake: a case-insensitive
// pattern and the text that replaces what it matches. The pattern is compiled by
// a linear-time engine without recursion, so no rule a server sends can make a
// match run long or overflow the stack. Copies share the compiled pattern, which
// never changes; every method may be called from any thread.
class RegexReplace {
 public:
  // Longer patterns are refused before they are compiled: a bucketing rule needs
  // a small fraction of this, and the bound keeps one rule's compile short.
  static constexpr size_t kMaxPatternBytes = 16 * 1024;

  // Compiles the pattern, which is read byte by byte, as is the text matched
  // against it. Throws std::invalid_argument with the reason for a pattern longer
  // than kMaxPatternBytes or one the engine refuses; among those are the forms
  // that only backtracking can match (back-references, look-arounds) and patterns
  // whose compiled form would exceed the engine's memory budget.
  RegexReplace(const std::string& pattern, std::string replacement);

  // True when the pattern matches the whole text.
  bool FullMatch(std::string_view text) const;

  // The text with every match, found from left to right as a global ECMAScript
  // replace finds them, replaced by the replacement read as ECMAScript reads it:
  // "$1" to "$99" stand for the groups there are, "$&" for the match, "$`" and
  // "$'" for the text before and after it, "$$" for "$"; anything else stands for
  // itself.
  std::string ReplaceAll(std::string_view text) const;

 private:
  std::shared_ptr<const re2::RE2> regex_;
  std::string replacement_;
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
  int GetPreemptiveReconnectLifetimeMilliseconds() const { return preemptiveReconnectLifetimeMilliseconds_; }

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
