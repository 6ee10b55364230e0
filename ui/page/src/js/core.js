// The page's foundation: the error alert, the initial data from the URL
// fragment, and the queue through which every command leaves.

window.onerror = function (message, source, line) {
  window.alert('Window caught error on line ' + line + ': ' + message + '\nPlease report this error.');
};

// Used when the page is opened on its own (no fragment), for working on it in a browser.
const SAMPLE_DATA = {
  Settings: {
    SplitTunnel: 0, DisableTimeouts: 0, VPN: 0, LocalHttpProxyPort: 0, LocalSocksProxyPort: 0,
    UpstreamProxyHostname: '', UpstreamProxyUsername: '', UpstreamProxyPassword: '', UpstreamProxyDomain: '',
    UpstreamProxyPort: 0, SkipUpstreamProxy: 0, EgressRegion: '', SystrayMinimize: 0,
    defaults: {
      SplitTunnel: 0, DisableTimeouts: 0, VPN: 0, LocalHttpProxyPort: 0, LocalSocksProxyPort: 0,
      UpstreamProxyHostname: '', UpstreamProxyUsername: '', UpstreamProxyPassword: '', UpstreamProxyDomain: '',
      UpstreamProxyPort: 0, SkipUpstreamProxy: 0, EgressRegion: '', SystrayMinimize: 0,
    },
  },
  Cookies: '{"AvailableEgressRegions":["CA","DE","GB","JP","US"]}',
  Config: {
    ClientVersion: '0', Language: 'en', Banner: 'banner.png', Version: '0',
    InfoURL: 'https://example.org/en/index.html', NewVersionEmail: 'get@example.org',
    NewVersionURL: 'https://example.org/en/download.html', FaqURL: 'https://example.org/en/faq.html',
    DataCollectionInfoURL: 'https://example.org/en/privacy.html', DpiScaling: 1, Debug: true,
  },
};

function readInitialData() {
  const fragment = window.location.hash;
  if (fragment.length > 1) {
    // A fragment that is not JSON throws here, and the error alert reports it.
    return { data: JSON.parse(decodeURIComponent(fragment.slice(1))), standalone: false };
  }
  return { data: SAMPLE_DATA, standalone: true };
}

const initial = readInitialData();
const page = {
  standalone: initial.standalone,
  config: initial.data.Config || {},
  settings: initial.data.Settings || {},
  cookies: parseCookies(initial.data.Cookies),
  lastState: 'stopped',
  rtl: false,
};

function parseCookies(text) {
  if (!text) return {};
  try {
    const cookies = JSON.parse(text);
    return cookies && typeof cookies === 'object' && !Array.isArray(cookies) ? cookies : {};
  } catch (e) {
    // Stored preferences that no longer parse are only preferences: start afresh.
    return {};
  }
}

// WebKitGTK delivers only the last navigation of a JavaScript task and stops a
// page that navigates while it is still parsing. So commands wait for the
// document and then leave one per timer turn.
const commands = {
  queue: [],
  draining: false,

  send(url) {
    debugLog({ command: url.length > 200 ? url.slice(0, 200) + '…' : url });
    this.queue.push(url);
    this.schedule();
  },

  schedule() {
    if (this.draining || this.queue.length === 0) return;
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', () => this.schedule(), { once: true });
      return;
    }
    this.draining = true;
    setTimeout(() => this.drainOne(), 0);
  },

  drainOne() {
    const url = this.queue.shift();
    if (page.standalone) console.log('command:', url);
    else window.location.href = url;
    this.draining = false;
    this.schedule();
  },
};

function HtmlCtrlInterface_AppReady() { commands.send('tov:ready'); }
function HtmlCtrlInterface_Start() {
  if (page.lastState !== 'starting' && page.lastState !== 'connected') commands.send('tov:start');
}
function HtmlCtrlInterface_Stop() {
  if (page.lastState !== 'stopping' && page.lastState !== 'stopped') commands.send('tov:stop');
}
function HtmlCtrlInterface_SaveSettings(json) { commands.send('tov:savesettings?' + encodeURIComponent(json)); }
function HtmlCtrlInterface_SendFeedback(json) { commands.send('tov:sendfeedback?' + encodeURIComponent(json)); }
function HtmlCtrlInterface_SetCookies(json) { commands.send('tov:setcookies?' + encodeURIComponent(json)); }
function HtmlCtrlInterface_BannerClick() { commands.send('tov:bannerclick'); }
function HtmlCtrlInterface_AddStringTableItem(locale, table) {
  for (const [key, string] of Object.entries(table)) {
    commands.send('tov:stringtable?' + encodeURIComponent(JSON.stringify({ locale, key, string })));
  }
}

function setCookie(name, value) {
  page.cookies[name] = value;
  HtmlCtrlInterface_SetCookies(JSON.stringify(page.cookies));
}

// The page's own diagnostics, shown among the logs only in debug mode.
function debugLog(detail) {
  if (page.config.Debug) addLogRow('DEBUG: ' + JSON.stringify(detail), 0);
}

function $(id) { return document.getElementById(id); }
