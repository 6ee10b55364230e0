// Every locale as the page shows it: every text there, the string table sent,
// and every view laid out inside a 780 x 600 window, left to right and right
// to left, at scale 1 and 2. A screenshot of each locale is kept for the record.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { PageSession, initialData, closeBrowser, repository } from './harness.mjs';

after(closeBrowser);

const LOCALE_DIR = join(repository, 'ui', 'page', 'locales');
const CODES = readdirSync(LOCALE_DIR).filter(f => f.endsWith('.json')).map(f => f.slice(0, -5)).sort();
const EN = JSON.parse(readFileSync(join(LOCALE_DIR, 'en.json'), 'utf8')).translation;
const RTL = ['ar', 'fa', 'devrtl'];
const CONNECTED = { transport: 'CoreTransport', socksPort: 1080, socksPortAuto: true, httpPort: 8080, httpPortAuto: true };

// Elements that reach outside the window, or whose content is wider than their box.
function layoutProblems() {
  const problems = [];
  const width = innerWidth, height = innerHeight;
  const describe = el => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
    (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '') +
    ' "' + (el.textContent || '').trim().slice(0, 40) + '"';
  // What a pane lets one scroll to is not lost below the window.
  const inScroller = el => {
    for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
      if (['auto', 'scroll'].includes(getComputedStyle(up).overflowY)) return true;
    }
    return false;
  };
  for (const el of document.querySelectorAll('body *')) {
    if (el.closest('svg') || el.closest('.d-none')) continue;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || style.display === 'none' || el.closest('[aria-hidden="true"]')) continue;
    const box = el.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) continue;
    if (box.left < -1 || box.right > width + 1) problems.push('outside the window sideways: ' + describe(el));
    if (!inScroller(el) && box.bottom > height + 1) {
      problems.push('below the window: ' + describe(el));
    }
    // An open menu floats over the layout; its own place is checked above.
    const scrolls = ['auto', 'scroll'].includes(style.overflowX) || el.querySelector('.dropdown-menu.show');
    if (!scrolls && el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1) problems.push('content wider than its box: ' + describe(el));
  }
  return problems;
}

async function check(session, view) {
  const problems = await session.tab.evaluate(layoutProblems);
  assert.deepEqual(problems, [], view);
}

async function emptyTexts(session) {
  return session.tab.$$eval('[data-i18n], [data-i18n-html]', list => list
    .filter(e => e.textContent.trim() === '').map(e => e.getAttribute('data-i18n') || e.getAttribute('data-i18n-html')));
}

// Every view of the page in turn, each checked.
async function walkViews(session, code, shots) {
  const tab = session.tab;
  await check(session, code + ': stopped');
  if (shots) await session.screenshot(shots + '-stopped');
  await session.setState('connected', CONNECTED);
  await check(session, code + ': connected');
  if (shots) await session.screenshot(shots + '-connected');
  await session.setState('starting', { transport: 'CoreTransport' });
  await tab.clock.runFor(61000);
  await check(session, code + ': connecting for a minute');
  await tab.click('#region-chooser-button');
  await check(session, code + ': region chooser open');
  await tab.keyboard.press('Escape');

  await tab.click('#tab-settings');
  for (const section of await tab.$$eval('#settings-accordion .accordion-item', l => l.map(e => e.dataset.section))) {
    await tab.click(`[data-bs-target="#section-${section}"]`);
    await tab.waitForSelector(`#section-${section}.show`);
    await check(session, code + ': settings, ' + section);
  }
  // Every error message of the form at once, and VPN mode.
  await tab.evaluate(() => {
    const set = (id, v) => { const f = document.getElementById(id); f.value = v; f.dispatchEvent(new Event('input')); };
    set('LocalHttpProxyPort', '99999'); set('LocalSocksProxyPort', '99999'); set('UpstreamProxyUsername', 'u');
    set('UpstreamProxyDomain', 'd'); set('UpstreamProxyPort', 'x');
  });
  await tab.clock.runFor(150);
  await check(session, code + ': settings with errors');
  // The last section, transport mode, is the open one.
  await tab.click('#VPN');
  await check(session, code + ': settings in VPN mode');
  if (shots) await session.screenshot(shots + '-settings');
  await tab.click('#settings-reset');
  await tab.click('#tab-feedback');
  await tab.click('#tov-modal-footer .btn-outline-secondary');
  await tab.waitForSelector('#pane-feedback.active');
  await check(session, code + ': feedback');
  for (const name of ['about', 'logs', 'language']) {
    await tab.click('#tab-' + name);
    await tab.waitForSelector(`#pane-${name}.active`);
    await check(session, code + ': ' + name);
  }
  await session.call('HtmlCtrlInterface_AddNotice', { noticeType: 'UpstreamProxyError', data: { message: 'x'.repeat(300) } });
  await tab.clock.runFor(61000);
  await tab.waitForSelector('#tov-modal.show');
  await check(session, code + ': upstream proxy box');
}

for (const code of CODES) {
  test(`locale ${code}: every text, the string table, and every view inside 780 x 600`, async () => {
    const session = await PageSession.open({ fakeClock: true, data: initialData({
      cookies: { language: code, AvailableEgressRegions: ['CA', 'DE', 'ES', 'GB', 'IN', 'JP', 'NL', 'SG', 'US'] },
      config: { Debug: true, ClientVersion: '3.0.17' },
    }) });
    try {
      assert.equal(await session.tab.evaluate(() => document.documentElement.dir), RTL.includes(code) ? 'rtl' : 'ltr');
      assert.deepEqual(await emptyTexts(session), []);
      // Each English key resolves in the page, through English where a locale may lack it.
      const missing = await session.tab.evaluate(keys => keys.filter(k => !i18next.exists(k)), Object.keys(EN));
      assert.deepEqual(missing, []);
      const table = session.payloads('tov:stringtable?');
      const appKeys = Object.keys(EN).filter(k => k.startsWith('appbackend#'));
      assert.deepEqual(table.map(e => e.key), appKeys);
      assert.ok(table.every(e => e.locale === code && e.string.trim() !== ''), 'every tray text in ' + code);
      await walkViews(session, code, 'locale-' + code);
    } finally {
      await session.close();
    }
  });
}

// A window of 1560 x 1200 at scale 2 shows the 780 x 600 layout at twice the
// pixels; 780 x 600 at scale 2 is the smallest case, which must still keep
// everything reachable.
const SCALED = [['en', 1560, 1200], ['fa', 1560, 1200], ['en', 780, 600], ['fa', 780, 600]];
for (const [code, width, height] of SCALED) {
  test(`scale 2, ${code}, ${width} x ${height}: every view inside the window`, async () => {
    const session = await PageSession.open({ fakeClock: true, viewport: { width, height }, data: initialData({
      cookies: { language: code, AvailableEgressRegions: ['DE', 'US'] }, config: { DpiScaling: 2 },
    }) });
    try {
      const box = await session.tab.evaluate(() => document.getElementById('header').getBoundingClientRect().height);
      assert.ok(box > 100, 'the header is drawn twice as tall: ' + box);
      await walkViews(session, `${code} at scale 2, ${width} x ${height}`, `scale2-${code}-${width}x${height}`);
    } finally {
      await session.close();
    }
  });
}
