// The five functions the native side calls, each with one JSON text, and the
// page's start-up.

function parseCall(name, json) {
  const value = typeof json === 'string' ? JSON.parse(json) : json;
  debugLog({ call: name, value });
  return value;
}

// All but the state report wait for the next turn of the event loop, so that a
// call never runs inside the native side's script evaluation.
function later(work) { setTimeout(work, 0); }

function HtmlCtrlInterface_SetState(json) {
  connection.report(parseCall('SetState', json));
}

function HtmlCtrlInterface_AddLog(json) {
  later(() => {
    const line = parseCall('AddLog', json);
    addLogRow(line.message, line.priority);
  });
}

function HtmlCtrlInterface_AddNotice(json) {
  later(() => {
    const notice = parseCall('AddNotice', json);
    if (notice && typeof notice === 'object') settings.onNotice(notice);
  });
}

function HtmlCtrlInterface_RefreshSettings(json) {
  later(() => {
    const result = parseCall('RefreshSettings', json);
    settings.refresh(result.settings);
    if (result.success) {
      showCornerAlert(i18n.t(result.reconnectRequired ? 'settings#applying-message' : 'settings#saved-message'));
    }
  });
}

function HtmlCtrlInterface_UpdateDpiScaling(json) {
  later(() => dpi.apply(parseCall('UpdateDpiScaling', json).dpiScaling));
}

// Development helpers, offered only in debug mode.
function initDebugTab() {
  const actions = {
    stopped: () => HtmlCtrlInterface_SetState('{"state":"stopped"}'),
    starting: () => HtmlCtrlInterface_SetState('{"state":"starting","transport":"CoreTransport"}'),
    connected: () => HtmlCtrlInterface_SetState(JSON.stringify({
      state: 'connected', transport: 'CoreTransport', socksPort: 1080, socksPortAuto: true, httpPort: 8080, httpPortAuto: true,
    })),
    stopping: () => HtmlCtrlInterface_SetState('{"state":"stopping"}'),
    'log line': () => HtmlCtrlInterface_AddLog('{"message":"A log line","priority":1}'),
    'port in use': () => HtmlCtrlInterface_AddNotice('{"noticeType":"HttpProxyPortInUse","data":{}}'),
    'proxy warning': () => HtmlCtrlInterface_AddNotice('{"noticeType":"SystemProxySettings::SetProxyWarning","data":"Wired"}'),
    'scale 1': () => HtmlCtrlInterface_UpdateDpiScaling('{"dpiScaling":1}'),
    'scale 2': () => HtmlCtrlInterface_UpdateDpiScaling('{"dpiScaling":2}'),
  };
  for (const [label, action] of Object.entries(actions)) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-sm btn-outline-secondary';
    button.textContent = label;
    button.addEventListener('click', action);
    $('debug-actions').appendChild(button);
  }
}

function start() {
  connection.init();
  if (!page.config.Debug) {
    $('tab-debug-item').remove();
    $('pane-debug').remove();
  } else {
    initDebugTab();
  }
  modal.init();
  settings.init();
  feedback.init();
  initLogs();
  buildLanguageList();
  document.addEventListener('tov:languagechange', () => {
    setDirectionStyles(page.rtl);
    rewriteLinks(document);
    settings.showRegions();
    sizeContent();
  });
  i18n.init(page.cookies.language || page.config.Language || 'en');
  i18n.switchTo(page.cookies.language || page.config.Language || 'en', false);
  settings.refresh(page.settings);
  connection.apply({ state: 'stopped' });
  dpi.apply(page.config.DpiScaling);
  window.addEventListener('resize', sizeContent);
  document.querySelectorAll('#nav .nav-link').forEach(tab => tab.addEventListener('shown.bs.tab', sizeContent));
  setTimeout(HtmlCtrlInterface_AppReady, 100);
}

document.addEventListener('DOMContentLoaded', start);
