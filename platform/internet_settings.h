#pragma once
// The per-connection Internet proxy options that browsers and most programs
// follow: one set for the default connection and one for each phone-book entry.
//
// Two back ends. A store in the registry database keeps every connection's
// options exactly as they were set. For the default connection the desktop's own
// proxy settings (GSettings "org.gnome.system.proxy") are changed along with the
// store whenever that schema is installed and a session bus is there; when the
// desktop then shows something other than what was last set (the user changed it,
// or the desktop refused the write), the desktop's settings are what a query
// reports. Texts are UTF-8.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The flag values of the Windows per-connection options, which stored proxy
// records keep.
inline constexpr std::uint32_t PROXY_TYPE_DIRECT = 1;
inline constexpr std::uint32_t PROXY_TYPE_PROXY = 2;
inline constexpr std::uint32_t PROXY_TYPE_AUTO_PROXY_URL = 4;
inline constexpr std::uint32_t PROXY_TYPE_AUTO_DETECT = 8;

struct ConnectionProxyOptions {
  std::uint32_t flags = PROXY_TYPE_DIRECT;
  // Either one "host:port" for every protocol, or "type=host:port" entries
  // separated by ";".
  std::string proxyServer;
  // Entries separated by ";"; "<local>" stands for names without a dot and the
  // loopback addresses.
  std::string proxyBypass;

  bool operator==(const ConnectionProxyOptions&) const = default;
};

// Where connections' proxy options are read and changed. Results are 0 or an
// error code (errno values or the registry store's codes).
class IInternetSettings {
 public:
  virtual ~IInternetSettings() = default;

  // The phone-book entries, in the order the phone book lists them.
  virtual int EnumPhoneBookEntries(std::vector<std::string>& names) = 0;
  // An empty name is the default connection. A connection never set reads as
  // PROXY_TYPE_DIRECT with empty texts.
  virtual int QueryConnectionProxy(const std::string& connectionName, ConnectionProxyOptions& options) = 0;
  // Changes the connection's options and waits until the change has been handed
  // to the desktop. A desktop may still refuse it silently: read back to know.
  virtual int SetConnectionProxy(const std::string& connectionName,
                                 const ConnectionProxyOptions& options) = 0;
};

// The system's settings (both back ends above). Phone-book entries are those of
// the dial service (ras.h). May be called from any
// thread; calls are serialised within the process.
IInternetSettings& SystemInternetSettings();

// True when the default connection is mirrored to the desktop's settings now
// (schema installed and a session bus present). May be called from any thread.
bool DesktopProxySettingsInUse();

}  // namespace platform
