// Opens the built page in headless Chromium as the program does: the initial
// data in the fragment, every navigation captured and cancelled the way the
// native side intercepts commands. WebKitGTK keeps only the last navigation of
// a JavaScript task and stops a page that navigates while it parses, so the
// harness records those as violations, which every test checks at the end.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import assert from 'node:assert/strict';

const here = dirname(fileURLToPath(import.meta.url));
export const repository = resolve(here, '..', '..');
export const screenshotDir = process.env.TOV_PAGE_SCREENSHOTS || join(repository, 'build', 'page-screenshots');

// The built page: from the build tree when the caller names it, else built here.
function pageDirectory() {
  if (process.env.TOV_PAGE_DIST) return resolve(process.env.TOV_PAGE_DIST);
  const out = mkdtempSync(join(tmpdir(), 'tov-page-'));
  execFileSync(process.execPath, [join(repository, 'ui', 'page', 'build.mjs'), '--out', out], { stdio: 'inherit' });
  return out;
}

let distCache = null;
export function dist() {
  distCache ||= pageDirectory();
  return distCache;
}

export const DEFAULT_SETTINGS = {
  SplitTunnel: 0, DisableTimeouts: 0, VPN: 0, LocalHttpProxyPort: 0, LocalSocksProxyPort: 0,
  UpstreamProxyHostname: '', UpstreamProxyUsername: '', UpstreamProxyPassword: '', UpstreamProxyDomain: '',
  UpstreamProxyPort: 0, SkipUpstreamProxy: 0, EgressRegion: '', SystrayMinimize: 0,
};

export const CONFIG = {
  ClientVersion: '3.0.17', Language: 'en', Banner: 'banner.png', Version: '3.0.17',
  InfoURL: 'https://tovrane.invalid/en/index.html', NewVersionEmail: 'get@tovrane.invalid',
  NewVersionURL: 'https://tovrane.invalid/en/download.html', FaqURL: 'https://tovrane.invalid/en/faq.html',
  DataCollectionInfoURL: 'https://tovrane.invalid/en/privacy.html', DpiScaling: 1, Debug: false,
};

export function initialData({ settings = {}, cookies = {}, config = {} } = {}) {
  return {
    Settings: { ...DEFAULT_SETTINGS, ...settings, defaults: { ...DEFAULT_SETTINGS } },
    Cookies: JSON.stringify(cookies),
    Config: { ...CONFIG, ...config },
  };
}

let browserPromise = null;
export function browser() {
  browserPromise ||= chromium.launch({
    executablePath: process.env.TOV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu'],
  });
  return browserPromise;
}

export async function closeBrowser() {
  if (browserPromise) await (await browserPromise).close();
  browserPromise = null;
}

// Runs in the page before its own scripts. A task ends with a microtask
// checkpoint, so a second navigation before the flag's microtask has run was
// made in the same task as the first. (Timers would not do: a timer due
// earlier can run between the two, and tasks are then taken for one.)
function captureNavigations() {
  let taskOpen = false;
  navigation.addEventListener('navigate', event => {
    const record = { url: event.destination.url, loading: document.readyState === 'loading', sameTask: taskOpen };
    if (!taskOpen) {
      taskOpen = true;
      queueMicrotask(() => { taskOpen = false; });
    }
    event.preventDefault();
    window.__tovNavigate(record);
  });
}

export class PageSession {
  constructor(tab, context) {
    this.tab = tab;
    this.context = context;
    this.navigations = [];
    this.violations = [];
    this.errors = [];
    this.dialogs = [];
  }

  static async open({ data = initialData(), fragment, viewport = { width: 780, height: 600 }, waitReady = true,
    fakeClock = false, beforeLoad = null, onTab = null } = {}) {
    // Reduced motion turns Bootstrap's transitions off, so tests need not wait for them.
    const context = await (await browser()).newContext({ viewport, reducedMotion: 'reduce' });
    const tab = await context.newPage();
    const session = new PageSession(tab, context);
    await tab.exposeBinding('__tovNavigate', (_source, record) => session.record(record));
    await tab.addInitScript(captureNavigations);
    if (fakeClock) await tab.clock.install();
    if (beforeLoad) await tab.addInitScript(beforeLoad);
    if (onTab) onTab(tab);
    tab.on('pageerror', error => session.errors.push(String(error)));
    tab.on('dialog', dialog => { session.dialogs.push(dialog.message()); dialog.dismiss().catch(() => {}); });
    const hash = fragment ?? encodeURIComponent(JSON.stringify(data));
    await tab.goto(pathToFileURL(join(dist(), 'main.html')).href + (hash === '' ? '' : '#' + hash));
    if (waitReady) await session.waitForCommand('tov:ready');
    return session;
  }

  record(record) {
    this.navigations.push(record.url);
    if (record.sameTask) this.violations.push('two navigations in one task, the second: ' + record.url);
    if (record.loading) this.violations.push('navigation while the document was loading: ' + record.url);
  }

  // The "tov:" commands in order, with their payloads decoded.
  commands(prefix = 'tov:') {
    return this.navigations.filter(url => url.startsWith(prefix)).map(url => decodeURIComponent(url));
  }

  // Payloads of one command, parsed as JSON.
  payloads(command) {
    return this.commands(command).map(url => JSON.parse(url.slice(command.length)));
  }

  async waitForCommand(prefix, count = 1) {
    await waitFor(() => this.commands(prefix).length >= count, `${count} × ${prefix}`);
  }

  // Calls one of the five functions with a JSON text, as the native side does.
  async call(name, value) {
    const json = typeof value === 'string' ? value : JSON.stringify(value);
    const found = await this.tab.evaluate(([fn, arg]) => {
      if (typeof window[fn] !== 'function') return false;
      window[fn](arg);
      return true;
    }, [name, json]);
    assert.ok(found, `the page defines ${name}`);
  }

  async setState(state, extra = {}) {
    await this.call('HtmlCtrlInterface_SetState', { state, ...extra });
    await this.tab.waitForFunction(s => document.querySelector('.tov-state-panel.active')?.dataset.state === s, state);
  }

  async screenshot(name) {
    mkdirSync(screenshotDir, { recursive: true });
    await this.tab.screenshot({ path: join(screenshotDir, name + '.png') });
  }

  // The checks that every test ends with.
  async close() {
    try {
      assert.deepEqual(this.violations, [], 'commands leave one per task, never while loading');
      assert.deepEqual(this.errors, [], 'no script error');
      assert.deepEqual(this.navigations.filter(url => !url.startsWith('tov:') && !isOutsideLink(url)), [],
        'no navigation but commands and outside links');
    } finally {
      await this.context.close();
    }
  }
}

function isOutsideLink(url) {
  return /^(https?:|mailto:)/.test(url);
}

export async function waitFor(predicate, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise(r => setTimeout(r, 10));
  }
}
