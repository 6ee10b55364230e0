// The page in WebKitGTK under a virtual display: that engine keeps only the
// last navigation of a task, so this is where the command queue proves itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { dist, initialData } from './harness.mjs';

const probe = join(dirname(fileURLToPath(import.meta.url)), 'webkit_probe.py');

function runProbe(data, calls) {
  const output = execFileSync('xvfb-run', ['-a', '/usr/bin/python3', probe, dist(), JSON.stringify(data), JSON.stringify(calls)], {
    encoding: 'utf8', timeout: 60000, env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'disabled:' },
  });
  return JSON.parse(output.trim().split('\n').at(-1));
}

test('in WebKitGTK every command arrives, in order, and the script functions work', async () => {
  const markup = '<b>bold</b><script>window.ran = 1</script>';
  const result = runProbe(initialData({ cookies: { language: 'fa' } }), [
    ['HtmlCtrlInterface_SetState', '{"state":"starting","transport":"CoreTransport"}'],
    ['HtmlCtrlInterface_SetState', JSON.stringify({ state: 'connected', transport: 'CoreTransport', socksPort: 1080,
      socksPortAuto: true, httpPort: 8080, httpPortAuto: true })],
    ['HtmlCtrlInterface_AddLog', JSON.stringify({ message: markup, priority: 1 })],
  ]);
  assert.equal(result.timeout, undefined, 'the page sent tov:ready and answered');
  const keys = result.commands.filter(c => c.startsWith('tov:stringtable?')).map(c => JSON.parse(c.slice(16)).key);
  assert.deepEqual(result.commands.map(c => c.replace(/\?.*/s, '?')),
    ['tov:setcookies?', ...keys.map(() => 'tov:stringtable?'), 'tov:ready']);
  assert.ok(keys.length >= 10 && keys.every(k => k.startsWith('appbackend#')), keys.join(','));
  assert.deepEqual(result.shown, { state: 'connected', tab: 'وصل', logs: [markup], logMarkup: 0, dir: 'rtl' });
});
