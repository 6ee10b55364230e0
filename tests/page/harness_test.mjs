// The harness itself: it must catch what WebKitGTK would lose.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageSession, closeBrowser } from './harness.mjs';

after(closeBrowser);

test('two navigations in one task are a violation, one per timer turn is not', async () => {
  const session = await PageSession.open();
  await session.tab.evaluate(() => { location.href = 'tov:one'; location.href = 'tov:two'; });
  await session.tab.evaluate(() => new Promise(done => {
    setTimeout(() => { location.href = 'tov:three'; setTimeout(() => { location.href = 'tov:four'; done(); }, 0); }, 0);
  }));
  await session.waitForCommand('tov:four');
  assert.deepEqual(session.violations, ['two navigations in one task, the second: tov:two']);
  session.violations = [];
  await session.close();
});

test('a navigation while the document loads is a violation', async () => {
  const session = await PageSession.open({
    waitReady: false,
    beforeLoad: () => { location.href = 'tov:early'; },
  });
  await session.waitForCommand('tov:early');
  assert.deepEqual(session.violations, ['navigation while the document was loading: tov:early']);
  session.violations = [];
  await session.close();
});
