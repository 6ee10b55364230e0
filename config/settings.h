#pragma once
// The user's settings. Every getter reads the store on each call (nothing is
// cached), so a value saved by FromJson is seen by the next call; a missing,
// wrongly typed or unreadable value gives the default.
//
// Every function here may be called from any thread.

#include <json/value.h>

#include <string>

class Settings {
 public:
  Settings() = delete;

  // Creates "SkipBrowser", "SkipProxySettings" and "SkipAutoConnect" as 0 where
  // they are missing. Called once, when the connection manager is built.
  static void Initialize();

  static bool SplitTunnel();
  static bool DisableTimeouts();
  // "VPN" or "CoreTransport": any stored text other than exactly "VPN" is the latter.
  static std::wstring Transport();
  // 0 means: choose a free port. Stored values of 65536 and above read as 0.
  static unsigned int LocalHttpProxyPort();
  static unsigned int LocalSocksProxyPort();

  // The whole upstream proxy value, "[[domain\]user:password@]host", in plain text.
  static std::string UpstreamProxyFullHostname();
  // Its parts, split at the first "@", ":" and backslash.
  static std::string UpstreamProxyHostname();
  static std::string UpstreamProxyUsername();
  static std::string UpstreamProxyPassword();
  static std::string UpstreamProxyDomain();
  // Stored values of 65536 and above read as 0.
  static unsigned int UpstreamProxyPort();
  static bool SkipUpstreamProxy();
  // Always "https".
  static std::string UpstreamProxyType();

  static std::string EgressRegion();
  static bool SystrayMinimize();
  static std::string UICookies();
  static std::string UIWindowPlacement();

  // The settings for the page: the thirteen page keys and "defaults", an object of
  // the same keys holding their defaults.
  static Json::Value ToJson();

  // Stores the settings the page sent (a missing key stores its default) and
  // tells whether the change needs the connection to be made again. False, with
  // nothing stored, when the text is not JSON; false when a key holds a value of
  // the wrong kind, with the keys before it stored.
  static bool FromJson(const std::string& json, bool& reconnectRequired);
};
