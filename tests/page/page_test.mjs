// Start-up, the language list and switching, links, About and DPI scaling.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageSession, initialData, closeBrowser, waitFor } from './harness.mjs';

after(closeBrowser);

test('start-up sends the string table, then tov:ready; settings texts with % and quotes arrive intact', async () => {
  const settings = { UpstreamProxyHostname: 'pro"xy%20.lan', UpstreamProxyPort: 3128, UpstreamProxyUsername: "o'neil",
    UpstreamProxyPassword: '100%"&<x>' };
  const session = await PageSession.open({ data: initialData({ settings }) });
  try {
    const commands = session.commands();
    assert.equal(commands.at(-1), 'tov:ready');
    assert.equal(commands.filter(c => c === 'tov:ready').length, 1);
    const table = session.payloads('tov:stringtable?');
    assert.ok(table.length > 0 && table.every(e => e.locale === 'en' && e.key.startsWith('appbackend#')));
    for (const [id, value] of Object.entries(settings)) assert.equal(await session.tab.inputValue('#' + id), String(value), id);
    assert.equal(await session.tab.$('#tab-debug'), null, 'no Debug tab without Debug');
    assert.deepEqual(await session.tab.$$eval('#nav .nav-link', l => l.map(e => e.id)),
      ['tab-connection', 'tab-settings', 'tab-feedback', 'tab-about', 'tab-logs', 'tab-language']);
  } finally {
    await session.close();
  }
});

test('a fragment that is not JSON stops the script with the error alert', async () => {
  const session = await PageSession.open({ fragment: encodeURIComponent('{"Settings":'), waitReady: false });
  try {
    await waitFor(() => session.dialogs.length > 0, 'the error alert');
    assert.equal(session.dialogs.length, 1);
    assert.match(session.dialogs[0], /^Window caught error on line \d+: .+\nPlease report this error\.$/s);
    assert.deepEqual(session.commands(), []);
    session.errors = [];
  } finally {
    await session.close();
  }
});

test('without a fragment the page runs on its own and navigates nowhere', async () => {
  const logged = [];
  const session = await PageSession.open({ fragment: '', waitReady: false,
    onTab: tab => tab.on('console', message => logged.push(message.text())) });
  try {
    await waitFor(() => logged.includes('command: tov:ready'), 'tov:ready on the console');
    await session.tab.click('#state-panels .tov-state-panel.active .tov-state-button');
    await waitFor(() => logged.includes('command: tov:start'), 'tov:start on the console');
    assert.deepEqual(session.navigations, []);
    assert.notEqual(await session.tab.$('#tab-debug'), null, 'the sample data is in debug mode');
  } finally {
    await session.close();
  }
});

test('the language list: the guide first, then by code; development locales only in debug mode', async () => {
  for (const debug of [false, true]) {
    const session = await PageSession.open({ data: initialData({ config: { Debug: debug } }) });
    try {
      const codes = await session.tab.$$eval('#language-list .tov-language', l => l.map(e => e.dataset.locale));
      const expected = ['en', 'fa', 'zh', 'zh_TW', 'ar', 'de', ...(debug ? ['devltr', 'devrtl'] : []), 'el', 'es', 'fi', 'fr',
        'hr', 'id', 'ko', 'nb', 'nl', 'pt_BR', 'pt_PT', 'ru', 'tk', 'tr', 'vi'];
      assert.deepEqual(codes, expected, 'debug ' + debug);
      assert.equal(codes.length, debug ? 23 : 21);
      assert.equal(await session.tab.textContent('#language-list [data-locale="de"]'), 'Deutsch');
    } finally {
      await session.close();
    }
  }
});

test('switching language translates, turns the direction, stores the cookie and resends the string table', async () => {
  const session = await PageSession.open();
  const view = () => session.tab.evaluate(() => ({
    lang: document.documentElement.lang,
    dir: document.documentElement.dir,
    settingsTab: document.querySelector('#tab-settings span').textContent,
    rtlStyles: document.getElementById('bootstrap-rtl').media,
  }));
  try {
    const before = session.commands('tov:stringtable?').length;
    await session.tab.click('#tab-language');
    await session.tab.click('#language-list [data-locale="fa"]');
    await session.waitForCommand('tov:stringtable?', before * 2);
    assert.deepEqual(await view(), { lang: 'fa', dir: 'rtl', settingsTab: 'تنظیمات', rtlStyles: 'all' });
    const table = session.payloads('tov:stringtable?').slice(before);
    assert.ok(table.every(e => e.locale === 'fa'));
    assert.equal(table.find(e => e.key === 'appbackend#state-connected-title').string.length > 0, true);
    assert.equal(session.payloads('tov:setcookies?').at(-1).language, 'fa');
    await session.tab.waitForSelector('.tov-corner-alert');

    await session.tab.click('#language-list [data-locale="de"]');
    await session.waitForCommand('tov:stringtable?', before * 3);
    assert.deepEqual(await view(), { lang: 'de', dir: 'ltr', settingsTab: 'Einstellungen', rtlStyles: 'not all' });
    assert.equal(await session.tab.$$eval('.tov-corner-alert', l => l.length), 1, 'the language alert shows once per page life');
  } finally {
    await session.close();
  }
});

test('links follow the locale: fa and zh have their own pages, the others the English ones', async () => {
  const cases = [
    { code: 'en', info: 'https://tovrane.invalid/index.html', download: 'https://tovrane.invalid/en/download.html' },
    { code: 'de', info: 'https://tovrane.invalid/index.html', download: 'https://tovrane.invalid/en/download.html' },
    { code: 'fa', info: 'https://tovrane.invalid/en/fa/index.html', download: 'https://tovrane.invalid/fa/download.html' },
    { code: 'zh', info: 'https://tovrane.invalid/en/zh/index.html', download: 'https://tovrane.invalid/zh/download.html' },
  ];
  for (const c of cases) {
    const session = await PageSession.open({ data: initialData({ cookies: { language: c.code } }) });
    try {
      const links = await session.tab.evaluate(() => ({
        info: document.getElementById('about-wordmark').href,
        download: document.querySelector('#pane-about a.DownloadLink').href,
        faq: document.querySelector('#pane-feedback a.FaqLink').href,
        privacy: document.querySelector('#pane-feedback a.DataCollectionLink').href,
        mail: document.querySelector('#pane-about a.EmailLink').href,
        mailText: document.querySelector('#pane-about a.EmailLink').textContent,
        version: document.querySelector('#pane-about .ClientVersion').textContent,
      }));
      const local = c.code === 'fa' || c.code === 'zh' ? c.code : 'en';
      assert.deepEqual(links, { info: c.info, download: c.download, faq: `https://tovrane.invalid/${local}/faq.html`,
        privacy: `https://tovrane.invalid/${local}/privacy.html`, mail: 'mailto:get@tovrane.invalid',
        mailText: 'get@tovrane.invalid', version: '3.0.17' }, c.code);
    } finally {
      await session.close();
    }
  }
});

test('the language comes from the cookie, else the system language, else English', async () => {
  const cases = [[{ language: 'nl' }, 'de', 'nl'], [{}, 'de', 'de'], [{}, 'xx', 'en'], [{}, '', 'en']];
  for (const [cookies, system, shown] of cases) {
    const session = await PageSession.open({ data: initialData({ cookies, config: { Language: system } }) });
    try {
      assert.equal(await session.tab.evaluate(() => document.documentElement.lang), shown);
    } finally {
      await session.close();
    }
  }
});

test('DPI scaling scales the whole page from the corner of the reading direction', async () => {
  const session = await PageSession.open();
  const view = () => session.tab.evaluate(() => ({
    transform: document.body.style.transform, origin: document.body.style.transformOrigin, width: document.body.style.width,
    header: document.getElementById('header').getBoundingClientRect().height,
  }));
  try {
    const header = (await view()).header;
    await session.call('HtmlCtrlInterface_UpdateDpiScaling', { dpiScaling: 1.5 });
    await session.tab.waitForFunction(() => document.body.style.transform !== '');
    const scaled = await view();
    assert.deepEqual({ ...scaled, header: undefined }, { transform: 'scale(1.5)', origin: 'left top', width: '66.7%', header: undefined });
    assert.ok(scaled.header >= header * 1.45, `the header grows with the scale: ${header} → ${scaled.header}`);
    await session.tab.click('#tab-language');
    await session.tab.click('#language-list [data-locale="ar"]');
    await session.tab.waitForFunction(() => document.documentElement.dir === 'rtl');
    assert.equal((await view()).origin, 'right top');
    await session.call('HtmlCtrlInterface_UpdateDpiScaling', { dpiScaling: 1 });
    await session.tab.waitForFunction(() => document.body.style.transform === '');
  } finally {
    await session.close();
  }
});

test('in debug mode the page logs its calls and commands as debug lines', async () => {
  const session = await PageSession.open({ data: initialData({ config: { Debug: true } }) });
  try {
    await session.call('HtmlCtrlInterface_AddLog', { message: 'plain line', priority: 1 });
    await session.tab.waitForFunction(() => [...document.querySelectorAll('#logs-body tr.priority-0')]
      .some(r => r.textContent.includes('DEBUG: {"call":"AddLog"')));
    const debugRows = await session.tab.$$eval('#logs-body tr.priority-0 .tov-log-message', l => l.map(e => e.textContent));
    assert.ok(debugRows.some(t => t.startsWith('DEBUG: {"command":"tov:ready"}')), debugRows.join('\n'));
    assert.equal(await session.tab.isVisible('#logs-show-debug'), false, 'on another tab');
    await session.tab.click('#tab-logs');
    assert.equal(await session.tab.isVisible('#logs-show-debug'), true, 'the check box shows once a debug line came');
  } finally {
    await session.close();
  }
});
