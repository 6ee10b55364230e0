#pragma once
// The contract between the client and the tunnel-core program it runs: the
// command line, the members of the configuration file, the notices the program
// prints (one JSON object a line) and its exit codes. Both sides name them only
// through this header, so neither can drift from the other. The names are char
// arrays because jsoncpp takes those as member keys directly.

namespace coreprotocol {

// The command line: the program, then each option followed by its file.
inline constexpr char kConfigOption[] = "--config";
// Not given in the URL-proxy run.
inline constexpr char kServerListOption[] = "--serverList";

// Members of the configuration file, one compact JSON object.
inline constexpr char kClientPlatformKey[] = "ClientPlatform";
inline constexpr char kClientVersionKey[] = "ClientVersion";
inline constexpr char kPropagationChannelIdKey[] = "PropagationChannelId";
inline constexpr char kSponsorIdKey[] = "SponsorId";
inline constexpr char kRemoteServerListUrlsKey[] = "RemoteServerListURLs";
inline constexpr char kObfuscatedServerListRootUrlsKey[] = "ObfuscatedServerListRootURLs";
inline constexpr char kRemoteServerListSignaturePublicKeyKey[] = "RemoteServerListSignaturePublicKey";
inline constexpr char kDataStoreDirectoryKey[] = "DataStoreDirectory";
inline constexpr char kUseIndistinguishableTlsKey[] = "UseIndistinguishableTLS";
inline constexpr char kDeviceRegionKey[] = "DeviceRegion";
inline constexpr char kEmitDiagnosticNoticesKey[] = "EmitDiagnosticNotices";
inline constexpr char kUpgradeDownloadUrlsKey[] = "UpgradeDownloadURLs";
inline constexpr char kUpgradeDownloadClientVersionHeaderKey[] = "UpgradeDownloadClientVersionHeader";
inline constexpr char kUpstreamProxyUrlKey[] = "UpstreamProxyUrl";
// The user's own list of hosts reached without that proxy, as the desktop's
// proxy settings hold it (entries separated by ";"); only with the proxy.
inline constexpr char kUpstreamProxyBypassKey[] = "UpstreamProxyBypass";
inline constexpr char kSplitTunnelRoutesUrlFormatKey[] = "SplitTunnelRoutesUrlFormat";
inline constexpr char kSplitTunnelRoutesSignaturePublicKeyKey[] = "SplitTunnelRoutesSignaturePublicKey";
inline constexpr char kSplitTunnelDnsServerKey[] = "SplitTunnelDnsServer";
// The time-outs, in seconds; 0 means none.
inline constexpr char kTunnelConnectTimeoutKey[] = "TunnelConnectTimeoutSeconds";
inline constexpr char kTunnelPortForwardDialTimeoutKey[] = "TunnelPortForwardDialTimeoutSeconds";
inline constexpr char kTunnelSshKeepAliveProbeTimeoutKey[] = "TunnelSshKeepAliveProbeTimeoutSeconds";
inline constexpr char kTunnelSshKeepAlivePeriodicTimeoutKey[] = "TunnelSshKeepAlivePeriodicTimeoutSeconds";
inline constexpr char kFetchRemoteServerListTimeoutKey[] = "FetchRemoteServerListTimeoutSeconds";
inline constexpr char kApiServerTimeoutKey[] = "TovraneApiServerTimeoutSeconds";
inline constexpr char kFetchRoutesTimeoutKey[] = "FetchRoutesTimeoutSeconds";
inline constexpr char kHttpProxyOriginServerTimeoutKey[] = "HttpProxyOriginServerTimeoutSeconds";
inline constexpr char kEstablishTunnelTimeoutKey[] = "EstablishTunnelTimeoutSeconds";
inline constexpr char kDisableApiKey[] = "DisableApi";
inline constexpr char kDisableRemoteServerListFetcherKey[] = "DisableRemoteServerListFetcher";
// One hex server entry line; an entry without an address asks for the URL proxy alone.
inline constexpr char kTargetServerEntryKey[] = "TargetServerEntry";
inline constexpr char kEgressRegionKey[] = "EgressRegion";
// 0: the program chooses a free port.
inline constexpr char kLocalHttpProxyPortKey[] = "LocalHttpProxyPort";
inline constexpr char kLocalSocksProxyPortKey[] = "LocalSocksProxyPort";
// With the ports above at 0: the port of the last run, tried first; when it is
// taken the program chooses another instead of failing.
inline constexpr char kPreferredLocalHttpProxyPortKey[] = "PreferredLocalHttpProxyPort";
inline constexpr char kPreferredLocalSocksProxyPortKey[] = "PreferredLocalSocksProxyPort";
inline constexpr char kRemoteServerListDownloadFilenameKey[] = "RemoteServerListDownloadFilename";
inline constexpr char kObfuscatedServerListDownloadDirectoryKey[] = "ObfuscatedServerListDownloadDirectory";
inline constexpr char kUpgradeDownloadFilenameKey[] = "UpgradeDownloadFilename";

// A notice: {"data": {...}, "noticeType": "...", "timestamp": "..."}.
inline constexpr char kNoticeTypeMember[] = "noticeType";
inline constexpr char kTimestampMember[] = "timestamp";
inline constexpr char kDataMember[] = "data";

// The notice types, each with the members of its data.
// "count": 1 once the tunnel is up, 0 when it is lost; with 1, "serverAddress":
// the address of the server the tunnel reaches (never more of its entry: the
// notices reach the page and the diagnostics), so the client can address that
// server's web API.
inline constexpr char kTunnelsNotice[] = "Tunnels";
inline constexpr char kCountMember[] = "count";
inline constexpr char kServerAddressMember[] = "serverAddress";
// "port": where the local proxy listens on 127.0.0.1, or the configured port
// that could not be had.
inline constexpr char kListeningSocksProxyPortNotice[] = "ListeningSocksProxyPort";
inline constexpr char kListeningHttpProxyPortNotice[] = "ListeningHttpProxyPort";
inline constexpr char kSocksProxyPortInUseNotice[] = "SocksProxyPortInUse";
inline constexpr char kHttpProxyPortInUseNotice[] = "HttpProxyPortInUse";
inline constexpr char kPortMember[] = "port";
// "url": a home page to open.
inline constexpr char kHomepageNotice[] = "Homepage";
inline constexpr char kUrlMember[] = "url";
// "protocol": the tunnel protocol ("SSH", "OSSH", ...) of the session just made.
inline constexpr char kActiveTunnelNotice[] = "ActiveTunnel";
inline constexpr char kProtocolMember[] = "protocol";
// "filename": where a signed upgrade package was written.
inline constexpr char kClientUpgradeDownloadedNotice[] = "ClientUpgradeDownloaded";
inline constexpr char kFilenameMember[] = "filename";
// Information the client logs: "address", "region", "message", "regions".
inline constexpr char kUntunneledNotice[] = "Untunneled";
inline constexpr char kAddressMember[] = "address";
inline constexpr char kSplitTunnelRegionNotice[] = "SplitTunnelRegion";
inline constexpr char kRegionMember[] = "region";
inline constexpr char kUpstreamProxyErrorNotice[] = "UpstreamProxyError";
inline constexpr char kMessageMember[] = "message";
inline constexpr char kAvailableEgressRegionsNotice[] = "AvailableEgressRegions";
inline constexpr char kRegionsMember[] = "regions";
// "message": progress for people reading the output, which the page is not shown.
inline constexpr char kInfoNotice[] = "Info";
// "message": the failure that ends the program.
inline constexpr char kErrorNotice[] = "Error";

// In the URL-proxy run the HTTP proxy answers this path followed by a
// URL-encoded absolute URL by fetching that URL.
inline constexpr char kUrlProxyPathPrefix[] = "/direct/";

// Exit codes of the program.
inline constexpr int kExitStopped = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitBadConfiguration = 2;
inline constexpr int kExitPortInUse = 3;

}  // namespace coreprotocol
