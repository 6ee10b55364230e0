// The Connection tab: the panel of each state, its button, the state word, the
// slow-connection banner and the region chooser.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageSession, initialData, closeBrowser } from './harness.mjs';

after(closeBrowser);

const CONNECTED = { transport: 'CoreTransport', socksPort: 1080, socksPortAuto: true, httpPort: 8080, httpPortAuto: false };

async function shown(session) {
  return session.tab.evaluate(() => ({
    panel: document.querySelector('.tov-state-panel.active').dataset.state,
    panels: document.querySelectorAll('.tov-state-panel.active').length,
    message: document.querySelector('.tov-state-panel.active .tov-state-msg').textContent,
    button: document.querySelector('.tov-state-panel.active .tov-state-button').textContent,
    buttonDisabled: document.querySelector('.tov-state-panel.active .tov-state-button').disabled,
    tab: document.getElementById('nav-connection-label').textContent,
    logo: document.getElementById('logo').getAttribute('src'),
  }));
}

test('each state shows its panel, tab label and logo, and its button sends what the state allows', async () => {
  const session = await PageSession.open();
  const cases = [
    { state: 'stopped', message: 'Not connected', button: 'Connect', tab: 'Disconnected', logo: 'logo-bw.png', sends: 'tov:start' },
    { state: 'starting', message: 'Connecting…', button: 'Cancel', tab: 'Connecting', logo: 'logo-bw.png', sends: 'tov:stop' },
    { state: 'connected', message: 'Connected. You have open access to the Internet.', button: 'Disconnect', tab: 'Connected', logo: 'logo.png', sends: 'tov:stop' },
    { state: 'stopping', message: 'Disconnecting…', button: 'Please wait', tab: 'Disconnecting', logo: 'logo-bw.png', sends: null },
  ];
  try {
    for (const c of cases) {
      await session.setState(c.state, c.state === 'connected' ? CONNECTED : c.state === 'starting' ? { transport: 'VPN' } : {});
      const view = await shown(session);
      assert.deepEqual(view, { panel: c.state, panels: 1, message: c.message, button: c.button,
        buttonDisabled: c.sends === null, tab: c.tab, logo: c.logo }, c.state);
      const before = session.commands().length;
      await session.tab.evaluate(() => document.querySelector('.tov-state-panel.active .tov-state-button').click());
      if (c.sends) await session.waitForCommand(c.sends, session.commands(c.sends).length + 1);
      await session.tab.waitForTimeout(50);
      assert.deepEqual(session.commands().slice(before), c.sends ? [c.sends] : [], c.state);
    }
  } finally {
    await session.close();
  }
});

test('start is not sent while starting or connected, stop not while stopping or stopped', async () => {
  const session = await PageSession.open();
  try {
    for (const [state, fn] of [['starting', 'Start'], ['connected', 'Start'], ['stopping', 'Stop'], ['stopped', 'Stop']]) {
      await session.setState(state, state === 'connected' ? CONNECTED : {});
      await session.tab.evaluate(f => window['HtmlCtrlInterface_' + f](), fn);
    }
    await session.tab.waitForTimeout(50);
    assert.deepEqual(session.commands().filter(c => c === 'tov:start' || c === 'tov:stop'), []);
  } finally {
    await session.close();
  }
});

test('of two state reports within 100 ms only the second takes effect', async () => {
  const session = await PageSession.open({ fakeClock: true });
  const clock = session.tab.clock;
  try {
    // Records every state the panels ever show.
    await session.tab.evaluate(() => {
      window.seenStates = [];
      new MutationObserver(() => window.seenStates.push(document.querySelector('.tov-state-panel.active').dataset.state))
        .observe(document.getElementById('state-panels'), { subtree: true, attributes: true, attributeFilter: ['class'] });
    });
    // Time stands still between the calls, so the gap is exactly what the test says.
    await clock.pauseAt(await session.tab.evaluate(() => Date.now() + 1000));
    await session.call('HtmlCtrlInterface_SetState', { state: 'starting', transport: 'CoreTransport' });
    await clock.runFor(99);
    await session.call('HtmlCtrlInterface_SetState', { state: 'stopping' });
    await clock.runFor(99);
    assert.deepEqual(await session.tab.evaluate(() => window.seenStates), []);
    await clock.runFor(2);
    assert.deepEqual(await session.tab.evaluate(() => window.seenStates.at(-1)), 'stopping');
    assert.ok(!(await session.tab.evaluate(() => window.seenStates)).includes('starting'));
    await clock.resume();
  } finally {
    await session.close();
  }
});

test('the state word pulses while starting and stopping, and stops pulsing once connected', async () => {
  const session = await PageSession.open({ fakeClock: true });
  const pulses = () => session.tab.evaluate(() => document.querySelector('.tov-state-panel.active .tov-state-msg').classList.contains('tov-pulse'));
  try {
    await session.setState('starting', { transport: 'CoreTransport' });
    const first = await pulses();
    await session.tab.clock.runFor(1000);
    const second = await pulses();
    await session.tab.clock.runFor(1000);
    assert.deepEqual([first, second, await pulses()], [false, true, false]);
    await session.setState('connected', CONNECTED);
    await session.tab.clock.runFor(3000);
    assert.equal(await pulses(), false);
  } finally {
    await session.close();
  }
});

test('after 60 s without a connection the banner gives way to the long-connecting message, and comes back', async () => {
  const session = await PageSession.open({ fakeClock: true });
  const view = () => session.tab.evaluate(() => ({
    sponsor: !document.getElementById('sponsor').classList.contains('d-none'),
    slow: !document.getElementById('long-connecting').classList.contains('d-none'),
    links: [...document.querySelectorAll('#long-connecting a')].map(a => a.getAttribute('href')),
  }));
  try {
    await session.setState('starting', { transport: 'CoreTransport' });
    await session.tab.clock.runFor(59000);
    assert.equal((await view()).slow, false);
    // A later report of the same kind does not restart the minute.
    await session.setState('stopping');
    await session.tab.clock.runFor(1500);
    assert.deepEqual(await view(), { sponsor: false, slow: true,
      links: ['https://tovrane.invalid/en/download.html', 'mailto:get@tovrane.invalid'] });
    await session.setState('connected', CONNECTED);
    assert.deepEqual((await view()).slow, false);
    assert.deepEqual((await view()).sponsor, true);
  } finally {
    await session.close();
  }
});

test('a banner click sends tov:bannerclick; the logo links to the information page', async () => {
  const session = await PageSession.open();
  try {
    await session.tab.click('#banner-link');
    await session.waitForCommand('tov:bannerclick');
    assert.equal(await session.tab.getAttribute('#logo-link', 'href'), 'https://tovrane.invalid/en/index.html');
  } finally {
    await session.close();
  }
});

test('the region chooser offers the available regions and applies a choice at once', async () => {
  const session = await PageSession.open({ data: initialData({ cookies: { AvailableEgressRegions: ['JP', 'DE'] } }) });
  try {
    await session.tab.click('#region-chooser-button');
    const offered = await session.tab.$$eval('#region-chooser-menu li:not(.d-none) .dropdown-item', items => items.map(i => i.dataset.region));
    assert.deepEqual(offered, ['BEST', 'DE', 'JP']);
    await session.tab.click('#region-chooser-menu [data-region="JP"]');
    await session.waitForCommand('tov:savesettings?');
    assert.equal(session.payloads('tov:savesettings?')[0].EgressRegion, 'JP');
    assert.match(await session.tab.textContent('#region-chooser-button'), /Japan/);
  } finally {
    await session.close();
  }
});
