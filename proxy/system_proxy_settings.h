#pragma once
// Pointing the system's Internet proxy settings at the local proxies while a
// connection is up, and putting the user's own settings back afterwards.
//
// Two copies live in the registry so that a run that ends without restoring (a
// crash, a killed process) is repaired at the next start: "NativeProxyInfo", the
// user's own settings captured at start-up, and "TovraneProxyInfo", the settings
// this client applied, present only while they are applied. The same saved copy
// also tells which proxy the user's default connection used.
//
// Apply and Revert run on the thread that owns the transport connection,
// DoStartupSystemProxyWork on the main thread before any connection starts, the
// getters on any thread; the callers keep these calls apart in time.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/internet_settings.h"

inline constexpr const char* kNativeProxyInfoValue = "NativeProxyInfo";
inline constexpr const char* kTovraneProxyInfoValue = "TovraneProxyInfo";

// Where the page learns of proxy problems; the UI implements it.
class IProxyNoticeSink {
 public:
  virtual ~IProxyNoticeSink() = default;
  // Queues a notice for the page. May be called from any thread.
  virtual void AddNotice(const std::string& noticeType, const std::string& data) = 0;
};

// What the operations below reach outside themselves through. Neither is owned;
// both outlive every call made with them.
struct SystemProxyServices {
  platform::IInternetSettings* settings = &platform::SystemInternetSettings();
  // Without a sink the notices are dropped; their log lines remain.
  IProxyNoticeSink* notices = nullptr;
};

// One connection's settings.
struct ConnectionProxyInfo {
  // A phone-book entry's name; empty for the default (LAN) connection.
  std::wstring connectionName;
  std::uint32_t flags = 0;
  // Filled only in the records of GetSanitizedNativeProxyInfo.
  std::wstring flagsText;
  std::wstring proxy;
  std::wstring bypass;
};

// A proxy text taken apart; empty hosts and 0 ports where absent.
struct ProxyHostPorts {
  std::wstring httpHost;
  int httpPort = 0;
  std::wstring httpsHost;
  int httpsPort = 0;
  std::wstring socksHost;
  int socksPort = 0;
};

// The local ports of one connection attempt, and whether the system settings
// point at them. The transport and the local proxy record the ports on their
// worker threads before the owner calls Apply (their start hands over).
class SystemProxySettings {
 public:
  explicit SystemProxySettings(SystemProxyServices services = {});
  SystemProxySettings(const SystemProxySettings&) = delete;
  SystemProxySettings& operator=(const SystemProxySettings&) = delete;
  virtual ~SystemProxySettings() = default;

  void SetHttpProxyPort(int port) { httpPort_ = port; }
  void SetHttpsProxyPort(int port) { httpsPort_ = port; }
  void SetSocksProxyPort(int port) { socksPort_ = port; }
  int GetHttpProxyPort() const { return httpPort_; }
  int GetHttpsProxyPort() const { return httpsPort_; }
  int GetSocksProxyPort() const { return socksPort_; }
  bool IsApplied() const { return applied_; }

  // "http=127.0.0.1:<port>;https=127.0.0.1:<port>;socks=127.0.0.1:<port>", with
  // the entries of ports that are 0 left out.
  std::wstring GetProxyText() const;

  // Points every connection at the local ports, after recording what is applied
  // as "TovraneProxyInfo". With allowSkip and the "SkipProxySettings" setting,
  // records but changes nothing. False when no port is set or anything fails.
  bool Apply(bool allowSkip);

  // Puts "NativeProxyInfo" back if Apply changed (or may have changed) anything,
  // and clears "TovraneProxyInfo". Harmless when nothing is applied.
  bool Revert();

 private:
  SystemProxyServices services_;
  bool applied_ = false;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  int socksPort_ = 0;
};

// Repairs settings that an earlier run left applied, then captures the current
// settings as the user's own ("NativeProxyInfo").
void DoStartupSystemProxyWork(const SystemProxyServices& services = {});

enum class LeftOverProxyRepair { NothingLeft, Restored, Failed };
// The repair part of the start-up work: when "TovraneProxyInfo" shows that a run
// ended without reverting, puts the user's own settings back and clears it.
// The saved copy of the user's settings is not touched.
LeftOverProxyRepair RepairLeftOverSystemProxySettings(const SystemProxyServices& services = {});

// The current settings of every connection: the phone-book entries in the
// phone book's order, then the default connection.
bool GetCurrentSystemConnectionsProxyInfo(std::vector<ConnectionProxyInfo>& list,
                                          const SystemProxyServices& services = {});

// Sets the records in order and reads each back. A named connection that does
// not read back as set is a warning notice; the default connection not reading
// back, or any record failing to be set, fails at once.
bool SetCurrentSystemConnectionsProxy(const std::vector<ConnectionProxyInfo>& list,
                                      const SystemProxyServices& services = {});

bool SetConnectionProxy(const ConnectionProxyInfo& info, const SystemProxyServices& services = {});
bool GetConnectionProxy(const std::wstring& connectionName, ConnectionProxyInfo& info,
                        const SystemProxyServices& services = {});

// The saved list in the value; empty when missing, empty or unreadable (an
// unreadable value is also cleared).
void ReadRegistryProxyInfo(const std::string& valueName, std::vector<ConnectionProxyInfo>& list);
// False (with a log line) when the store refuses it.
bool WriteRegistryProxyInfo(const std::string& valueName, const std::vector<ConnectionProxyInfo>& list);

// The proxy of the default connection in "NativeProxyInfo", taken apart.
ProxyHostPorts GetNativeDefaultProxyInfo();
// The bypass list of the default connection in "NativeProxyInfo" ("" when none):
// the hosts the user reaches without that proxy, entries separated by ";".
std::wstring GetNativeDefaultProxyBypass();
// "host:port" of the default connection's HTTPS proxy in "NativeProxyInfo" or
// "TovraneProxyInfo"; empty when there is none.
std::wstring GetNativeDefaultHttpsProxy();
std::wstring GetTovraneDefaultHttpsProxy();

// "NativeProxyInfo" with names, hosts and bypass entries replaced by placeholders,
// and the flags spelled out, for diagnostics.
std::vector<ConnectionProxyInfo> GetSanitizedNativeProxyInfo();
