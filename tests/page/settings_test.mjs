// The Settings tab: validation, Apply and Reset, the unapplied-changes prompt,
// the disabling rules, refreshes and the notices about settings problems.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageSession, initialData, closeBrowser, DEFAULT_SETTINGS } from './harness.mjs';

after(closeBrowser);

// A fake clock lets a test pass the form's 100 ms typing pause exactly.
async function openSettings(options = {}) {
  const session = await PageSession.open({ fakeClock: true, ...options });
  await session.tab.click('#tab-settings');
  await session.tab.waitForSelector('#pane-settings.active');
  return session;
}

// Fills fields by id (text, or true/false for check boxes) as typing or a click
// would, also in closed sections, and waits for the re-check.
async function fill(session, fields) {
  await session.tab.evaluate(entries => {
    for (const [id, value] of entries) {
      const field = document.getElementById(id);
      if (typeof value === 'boolean') {
        if (field.checked !== value) field.click();
      } else {
        field.value = value;
        field.dispatchEvent(new Event('input', { bubbles: true }));
      }
    }
  }, Object.entries(fields));
  await session.tab.clock.runFor(150);
}

async function formState(session) {
  return session.tab.evaluate(() => ({
    invalid: [...document.querySelectorAll('#pane-settings .is-invalid')].map(e => e.id).sort(),
    messages: [...document.querySelectorAll('#pane-settings [data-error].d-block')].map(e => e.dataset.error).sort(),
    alert: !document.getElementById('settings-error-alert').classList.contains('d-none'),
    apply: !document.getElementById('settings-apply').disabled,
  }));
}

async function openSection(session, name) {
  await session.tab.click(`[data-bs-target="#section-${name}"]`);
  await session.tab.waitForSelector(`#section-${name}.show`);
}

test('validation rules for ports and the upstream proxy', async () => {
  const cases = [
    { name: 'a valid local port', fields: { LocalHttpProxyPort: '8080' }, invalid: [], messages: [] },
    { name: 'port 0 typed', fields: { LocalHttpProxyPort: '0' }, invalid: ['LocalHttpProxyPort'], messages: ['local-port-value'] },
    { name: 'port above 65535', fields: { LocalSocksProxyPort: '65536' }, invalid: ['LocalSocksProxyPort'], messages: ['local-port-value'] },
    { name: 'port with letters', fields: { LocalSocksProxyPort: '80a' }, invalid: ['LocalSocksProxyPort'], messages: ['local-port-value'] },
    { name: 'the same local port twice', fields: { LocalHttpProxyPort: '9000', LocalSocksProxyPort: '9000' },
      invalid: ['LocalHttpProxyPort', 'LocalSocksProxyPort'], messages: ['local-port-unique'] },
    { name: 'the same port with one field empty', fields: { LocalHttpProxyPort: '9000', LocalSocksProxyPort: '' }, invalid: [], messages: [] },
    { name: 'host without port', fields: { UpstreamProxyHostname: 'proxy.lan' },
      invalid: ['UpstreamProxyHostname', 'UpstreamProxyPort'], messages: ['upstream-hostname-port'] },
    { name: 'host and port', fields: { UpstreamProxyHostname: 'proxy.lan', UpstreamProxyPort: '3128' }, invalid: [], messages: [] },
    { name: 'bad upstream port', fields: { UpstreamProxyHostname: 'proxy.lan', UpstreamProxyPort: '99999' },
      invalid: ['UpstreamProxyPort'], messages: ['upstream-port-value'] },
    { name: 'user name without password', fields: { UpstreamProxyHostname: 'proxy.lan', UpstreamProxyPort: '3128', UpstreamProxyUsername: 'ann' },
      invalid: ['UpstreamProxyPassword', 'UpstreamProxyUsername'], messages: ['upstream-username-password'] },
    { name: 'credentials without host and port', fields: { UpstreamProxyUsername: 'ann', UpstreamProxyPassword: 'pw' },
      invalid: ['UpstreamProxyHostname', 'UpstreamProxyPort'], messages: ['upstream-auth-without-host'] },
    { name: 'a domain without credentials, host and port set',
      fields: { UpstreamProxyHostname: 'proxy.lan', UpstreamProxyPort: '3128', UpstreamProxyDomain: 'CORP' },
      invalid: ['UpstreamProxyDomain', 'UpstreamProxyPassword', 'UpstreamProxyUsername'], messages: ['upstream-domain-without-auth'] },
    { name: 'everything set', fields: { UpstreamProxyHostname: 'proxy.lan', UpstreamProxyPort: '3128', UpstreamProxyUsername: 'ann',
      UpstreamProxyPassword: 'pw', UpstreamProxyDomain: 'CORP' }, invalid: [], messages: [] },
    { name: 'skipping the proxy lifts every rule but the port text',
      fields: { SkipUpstreamProxy: true, UpstreamProxyDomain: 'CORP' }, invalid: [], messages: [] },
    { name: 'skipping the proxy keeps the port text rule',
      fields: { SkipUpstreamProxy: true, UpstreamProxyPort: 'x' }, invalid: ['UpstreamProxyPort'], messages: ['upstream-port-value'] },
  ];
  const session = await openSettings();
  try {
    for (const c of cases) {
      // Back to the stored (empty) settings before each case.
      await fill(session, { SkipUpstreamProxy: false, LocalHttpProxyPort: '', LocalSocksProxyPort: '', UpstreamProxyHostname: '',
        UpstreamProxyPort: '', UpstreamProxyUsername: '', UpstreamProxyPassword: '', UpstreamProxyDomain: '' });
      if (c.fields.SkipUpstreamProxy) {
        await fill(session, Object.fromEntries(Object.entries(c.fields).filter(([k]) => k === 'UpstreamProxyPort' || k === 'UpstreamProxyDomain')));
        await fill(session, { SkipUpstreamProxy: true });
      } else {
        await fill(session, c.fields);
      }
      const state = await formState(session);
      const valid = c.invalid.length === 0;
      assert.deepEqual(state, { invalid: c.invalid, messages: c.messages, alert: !valid, apply: valid }, c.name);
    }
  } finally {
    await session.close();
  }
});

test('Apply sends the form as settings and goes to the Connection tab; ports left empty are 0', async () => {
  const session = await openSettings({ data: initialData({ cookies: { AvailableEgressRegions: ['NL'] } }) });
  try {
    await openSection(session, 'local-proxy-ports');
    await fill(session, { LocalHttpProxyPort: '8080' });
    await openSection(session, 'split-tunnel');
    await fill(session, { SplitTunnel: true });
    await openSection(session, 'egress-region');
    await session.tab.click('#EgressRegion [data-region="NL"]');
    await session.tab.click('#settings-apply');
    await session.waitForCommand('tov:savesettings?');
    assert.deepEqual(session.payloads('tov:savesettings?')[0],
      { ...DEFAULT_SETTINGS, LocalHttpProxyPort: 8080, SplitTunnel: 1, EgressRegion: 'NL' });
    await session.tab.waitForSelector('#pane-connection.active');
    assert.equal(await session.tab.isDisabled('#settings-apply'), true);
  } finally {
    await session.close();
  }
});

test('a form equal to the settings cannot be applied; Reset enables Apply and leaving then prompts', async () => {
  const stored = { SplitTunnel: 1, LocalSocksProxyPort: 1080 };
  const session = await openSettings({ data: initialData({ settings: stored }) });
  try {
    assert.equal(await session.tab.inputValue('#LocalSocksProxyPort'), '1080');
    await openSection(session, 'split-tunnel');
    await fill(session, { SplitTunnel: false });
    assert.equal((await formState(session)).apply, true);
    await fill(session, { SplitTunnel: true });
    assert.equal((await formState(session)).apply, false, 'back to the stored value');

    await session.tab.click('#settings-reset');
    assert.equal(await session.tab.inputValue('#LocalSocksProxyPort'), '');
    assert.equal((await formState(session)).apply, true);
    await session.tab.click('#tab-about');
    await session.tab.waitForSelector('#tov-modal.show');
    assert.equal(await session.tab.textContent('#tov-modal-title'), 'Apply your changes?');
    assert.equal(await session.tab.isVisible('#pane-settings.active'), true, 'the tab stays');

    // Discard: the stored settings come back and the tab changes.
    await session.tab.click('#tov-modal-footer button:has-text("Discard changes")');
    await session.tab.waitForSelector('#pane-about.active');
    assert.equal(await session.tab.inputValue('#LocalSocksProxyPort'), '1080');
    assert.equal(session.commands('tov:savesettings?').length, 0);

    // Apply: the form is sent, then the chosen tab shows.
    await session.tab.click('#tab-settings');
    await session.tab.click('#settings-reset');
    await session.tab.click('#tab-logs');
    await session.tab.click('#tov-modal-footer button:has-text("Apply changes")');
    await session.waitForCommand('tov:savesettings?');
    assert.deepEqual(session.payloads('tov:savesettings?')[0], DEFAULT_SETTINGS);
    await session.tab.waitForSelector('#pane-logs.active');
  } finally {
    await session.close();
  }
});

test('an invalid form explained by the error box, then its first problem shown and focused', async () => {
  // Stored settings that break a rule (a host name without a port) meet a region choice, which applies at once.
  const session = await PageSession.open({ data: initialData({ settings: { UpstreamProxyHostname: 'proxy.lan' },
    cookies: { AvailableEgressRegions: ['DE'] } }) });
  try {
    await session.tab.click('#region-chooser-button');
    await session.tab.click('#region-chooser-menu [data-region="DE"]');
    await session.tab.waitForFunction(() => document.getElementById('tov-modal-title').textContent === 'Please check your settings'
      && document.getElementById('tov-modal').classList.contains('show'));
    await session.tab.click('#tov-modal-footer button');
    await session.tab.waitForFunction(() => document.activeElement && document.activeElement.id === 'UpstreamProxyHostname', null, { timeout: 4000 });
    assert.equal(await session.tab.isVisible('#section-upstream-proxy.show'), true);
    assert.equal(await session.tab.evaluate(() => document.querySelectorAll('.accordion-collapse.show').length), 1);
    assert.equal(session.commands('tov:savesettings?').length, 0);
  } finally {
    await session.close();
  }
});

test('VPN mode disables every section but the tray and transport ones and hides the region chooser; skipping the upstream proxy disables its fields', async () => {
  const session = await openSettings();
  const disabled = () => session.tab.evaluate(() =>
    [...document.querySelectorAll('#pane-settings input, #pane-settings .tov-region')].filter(e => e.disabled).map(e => e.id || e.dataset.region));
  try {
    await openSection(session, 'transport-mode');
    await fill(session, { VPN: true });
    assert.deepEqual((await disabled()).sort(), ['BEST', 'CA', 'DE', 'DisableTimeouts', 'ES', 'GB', 'IN', 'JP', 'LocalHttpProxyPort', 'LocalSocksProxyPort', 'NL', 'SG', 'SkipUpstreamProxy',
      'SplitTunnel', 'US', 'UpstreamProxyDomain', 'UpstreamProxyHostname', 'UpstreamProxyPassword', 'UpstreamProxyPort', 'UpstreamProxyUsername']);
    assert.equal(await session.tab.isVisible('#settings-vpn-alert'), true);
    assert.equal(await session.tab.evaluate(() => document.getElementById('region-chooser').classList.contains('d-none')), true);
    await fill(session, { VPN: false });
    assert.deepEqual(await disabled(), []);
    await openSection(session, 'upstream-proxy');
    await fill(session, { SkipUpstreamProxy: true });
    assert.deepEqual((await disabled()).sort(), ['UpstreamProxyHostname', 'UpstreamProxyPassword', 'UpstreamProxyPort', 'UpstreamProxyUsername']);
  } finally {
    await session.close();
  }
});

test('a refresh merges into the settings, shows them, and tells whether it reconnects', async () => {
  const session = await openSettings();
  const alerts = () => session.tab.$$eval('.tov-corner-alert', list => list.map(a => a.textContent));
  try {
    await session.call('HtmlCtrlInterface_RefreshSettings', { settings: { UpstreamProxyHostname: 'proxy.lan', UpstreamProxyPort: 3128 },
      success: true, reconnectRequired: true });
    await session.tab.waitForFunction(() => document.getElementById('UpstreamProxyPort').value === '3128');
    assert.equal(await session.tab.inputValue('#UpstreamProxyHostname'), 'proxy.lan');
    assert.equal(await session.tab.inputValue('#LocalHttpProxyPort'), '', 'members not given are kept');
    assert.deepEqual(await alerts(), ['Settings saved. Reconnecting to apply them…']);
    await session.call('HtmlCtrlInterface_RefreshSettings', { settings: { LocalHttpProxyPort: 0 }, success: true, reconnectRequired: false });
    await session.tab.waitForFunction(() => document.querySelectorAll('.tov-corner-alert').length === 2);
    assert.deepEqual((await alerts())[1], 'Settings saved.');
    await session.call('HtmlCtrlInterface_RefreshSettings', { settings: {}, success: false, reconnectRequired: false });
    await session.tab.waitForTimeout(50);
    assert.equal((await alerts()).length, 2, 'a failed save shows no alert');
    assert.equal(await session.tab.inputValue('#UpstreamProxyHostname'), 'proxy.lan');
    assert.equal((await formState(session)).apply, false);
  } finally {
    await session.close();
  }
});

test('a region that is no longer available brings up the region box and opens the region section', async () => {
  const cases = [
    { name: 'by notice', cookies: { AvailableEgressRegions: ['US', 'GB'] }, settings: { EgressRegion: 'GB' },
      act: s => s.call('HtmlCtrlInterface_AddNotice', { noticeType: 'AvailableEgressRegions', data: { regions: ['US'] } }) },
    { name: 'by refresh', cookies: { AvailableEgressRegions: ['US'] }, settings: {},
      act: s => s.call('HtmlCtrlInterface_RefreshSettings', { settings: { EgressRegion: 'SG' }, success: true, reconnectRequired: false }) },
  ];
  for (const c of cases) {
    const session = await PageSession.open({ data: initialData({ cookies: c.cookies, settings: c.settings }) });
    try {
      assert.equal(await session.tab.isVisible('#tov-modal.show'), false, c.name);
      await c.act(session);
      await session.tab.waitForSelector('#tov-modal.show');
      assert.equal(await session.tab.textContent('#tov-modal-title'), 'Region not available', c.name);
      await session.tab.click('#tov-modal-footer button');
      await session.tab.waitForSelector('#section-egress-region.show');
      assert.deepEqual((await formState(session)).messages, ['region-invalid'], c.name);
      if (c.name === 'by notice') {
        const cookies = session.payloads('tov:setcookies?').at(-1);
        assert.deepEqual(cookies.AvailableEgressRegions, ['US']);
        const offered = await session.tab.$$eval('#EgressRegion .tov-region:not(.d-none)', l => l.map(e => e.dataset.region));
        assert.deepEqual(offered, ['BEST', 'US']);
      }
    } finally {
      await session.close();
    }
  }
});

test('a saved region that is not available, or not in the list at all, is caught at start and kept', async () => {
  const cases = [{ region: 'JP', available: [], shown: 'Japan' }, { region: 'FR', available: ['FR'], shown: 'FR' }];
  for (const c of cases) {
    const session = await PageSession.open({ data: initialData({ settings: { EgressRegion: c.region },
      cookies: { AvailableEgressRegions: c.available } }) });
    try {
      await session.tab.waitForSelector('#tov-modal.show');
      assert.equal(await session.tab.textContent('#tov-modal-title'), 'Region not available', c.region);
      assert.equal(await session.tab.textContent('#region-chooser-button'), c.shown, c.region);
      assert.equal(session.commands('tov:savesettings?').length, 0, c.region);
    } finally {
      await session.close();
    }
  }
});

test('a port in use brings up the port box and focuses the matching field', async () => {
  for (const [noticeType, field, body] of [['HttpProxyPortInUse', 'LocalHttpProxyPort', 'HTTP'], ['SocksProxyPortInUse', 'LocalSocksProxyPort', 'SOCKS']]) {
    const session = await PageSession.open();
    try {
      await session.call('HtmlCtrlInterface_AddNotice', { noticeType, data: {} });
      await session.tab.waitForSelector('#tov-modal.show');
      assert.equal(await session.tab.textContent('#tov-modal-title'), 'Port already in use');
      assert.match(await session.tab.textContent('#tov-modal-body'), new RegExp(body));
      await session.tab.click('#tov-modal-footer button');
      await session.tab.waitForFunction(id => document.activeElement?.id === id, field, { timeout: 4000 });
      assert.equal(await session.tab.isVisible('#section-local-proxy-ports.show'), true);
    } finally {
      await session.close();
    }
  }
});

test('two problems reported together show their boxes one after the other', async () => {
  const session = await PageSession.open();
  try {
    await session.call('HtmlCtrlInterface_AddNotice', { noticeType: 'HttpProxyPortInUse', data: {} });
    await session.call('HtmlCtrlInterface_AddNotice', { noticeType: 'SystemProxySettings::SetProxyError', data: '' });
    const bodies = [];
    for (let i = 0; i < 2; i++) {
      await session.tab.waitForSelector('#tov-modal.show');
      bodies.push(await session.tab.textContent('#tov-modal-title'));
      await session.tab.click('#tov-modal-footer button');
      await session.tab.waitForFunction(n => !document.getElementById('tov-modal').classList.contains('show') ||
        document.getElementById('tov-modal-title').textContent !== n, bodies[i]);
    }
    assert.deepEqual(bodies, ['Port already in use', 'Proxy settings not changed']);
  } finally {
    await session.close();
  }
});

test('an upstream proxy error shows its box after a minute, once per attempt, and never once connected', async () => {
  const session = await PageSession.open({ fakeClock: true, data: initialData({ settings: { UpstreamProxyHostname: 'proxy.lan', UpstreamProxyPort: 3128 } }) });
  const error = { noticeType: 'UpstreamProxyError', data: { message: 'CONNECT refused <b>403</b>' } };
  try {
    await session.setState('starting', { transport: 'CoreTransport' });
    await session.call('HtmlCtrlInterface_AddNotice', error);
    await session.tab.clock.runFor(30000);
    await session.call('HtmlCtrlInterface_AddNotice', error);
    await session.tab.clock.runFor(29000);
    assert.equal(await session.tab.isVisible('#tov-modal.show'), false, 'not before the minute');
    await session.tab.clock.runFor(1500);
    await session.tab.waitForSelector('#tov-modal.show');
    assert.equal(await session.tab.textContent('#tov-modal-title'), 'Upstream proxy problem');
    assert.match(await session.tab.textContent('#tov-modal-body'), /the upstream proxy you set/);
    assert.equal(await session.tab.textContent('#tov-modal-tech-preamble'), 'Technical details:');
    assert.equal(await session.tab.textContent('#tov-modal-tech-text'), 'CONNECT refused <b>403</b>');
    await session.tab.click('#tov-modal-footer button');
    await session.tab.clock.runFor(2000);
    await session.tab.waitForFunction(() => document.activeElement?.id === 'UpstreamProxyHostname');

    // The same attempt: no second box.
    await session.call('HtmlCtrlInterface_AddNotice', error);
    await session.tab.clock.runFor(61000);
    assert.equal(await session.tab.isVisible('#tov-modal.show'), false);

    // Connected by the time the minute ends: no box either.
    await session.setState('stopped');
    await session.setState('starting', { transport: 'CoreTransport' });
    await session.call('HtmlCtrlInterface_AddNotice', error);
    await session.setState('connected', { transport: 'CoreTransport', socksPort: 1, socksPortAuto: true, httpPort: 2, httpPortAuto: true });
    await session.tab.clock.runFor(61000);
    assert.equal(await session.tab.isVisible('#tov-modal.show'), false);
  } finally {
    await session.close();
  }
});

test('system proxy notices: an error box, and a warning as a log line of priority 2', async () => {
  const session = await PageSession.open();
  try {
    await session.call('HtmlCtrlInterface_AddNotice', { noticeType: 'SystemProxySettings::SetProxyError', data: 'ignored' });
    await session.tab.waitForSelector('#tov-modal.show');
    assert.equal(await session.tab.textContent('#tov-modal-title'), 'Proxy settings not changed');
    await session.call('HtmlCtrlInterface_AddNotice', { noticeType: 'SystemProxySettings::SetProxyWarning', data: 'Wired 1' });
    await session.call('HtmlCtrlInterface_AddNotice', { noticeType: 'SomethingElse', data: {} });
    await session.tab.waitForSelector('#logs-body tr.priority-2', { state: 'attached' });
    assert.match(await session.tab.textContent('#logs-body tr.priority-2 .tov-log-message'), /network connection "Wired 1" could not/);
  } finally {
    await session.close();
  }
});
