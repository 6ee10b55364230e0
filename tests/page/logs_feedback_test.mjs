// Logs, the feedback form, and outside text that carries markup.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageSession, closeBrowser } from './harness.mjs';

after(closeBrowser);

const rows = session => session.tab.$$eval('#logs-body tr', list => list.map(r => ({ cls: r.className, text: r.querySelector('.tov-log-message')?.textContent })));

test('logs are newest first, kept to 50 per priority, debug rows behind their check box', async () => {
  const session = await PageSession.open();
  try {
    assert.equal(await session.tab.$$eval('#logs-body tr', l => l.length), 1, 'the placeholder');
    for (let i = 1; i <= 51; i++) await session.call('HtmlCtrlInterface_AddLog', { message: 'normal ' + i, priority: 1 });
    await session.call('HtmlCtrlInterface_AddLog', { message: 'debug 1', priority: 0 });
    await session.call('HtmlCtrlInterface_AddLog', { message: 'high 1', priority: 2 });
    await session.tab.waitForFunction(() => document.querySelectorAll('#logs-body tr').length === 52);
    const list = await rows(session);
    assert.deepEqual(list.slice(0, 3), [{ cls: 'priority-2', text: 'high 1' }, { cls: 'priority-0', text: 'debug 1' }, { cls: 'priority-1', text: 'normal 51' }]);
    assert.equal(list.at(-1).text, 'normal 2', 'the 51st line removed the oldest of its priority');
    assert.equal(list.filter(r => r.cls === 'priority-1').length, 50);
    assert.equal(await session.tab.$('#logs-placeholder'), null);

    await session.tab.click('#tab-logs');
    assert.equal(await session.tab.isVisible('#logs-body tr.priority-0'), false);
    await session.tab.check('#logs-show-debug-check');
    assert.equal(await session.tab.isVisible('#logs-body tr.priority-0'), true);
    for (let i = 2; i <= 51; i++) await session.call('HtmlCtrlInterface_AddLog', { message: 'debug ' + i, priority: 0 });
    await session.tab.waitForFunction(() => document.querySelectorAll('#logs-body tr.priority-0').length === 50
      && document.querySelector('#logs-body tr.priority-0').textContent.includes('debug 51'));
    assert.equal((await rows(session)).filter(r => r.cls === 'priority-1').length, 50, 'other priorities untouched');
  } finally {
    await session.close();
  }
});

test('log lines and notice data with markup and a script are shown as text and nothing runs', async () => {
  const session = await PageSession.open();
  const markup = '<b>bold</b><img src=x onerror="window.ran=1"><script>window.ran=2</script>';
  try {
    await session.call('HtmlCtrlInterface_AddLog', { message: markup, priority: 1 });
    await session.call('HtmlCtrlInterface_AddNotice', { noticeType: 'SystemProxySettings::SetProxyWarning', data: markup });
    await session.setState('starting', { transport: 'CoreTransport' });
    await session.tab.waitForFunction(() => document.querySelectorAll('#logs-body tr').length === 2);
    const texts = (await rows(session)).map(r => r.text);
    assert.equal(texts[1], markup);
    assert.ok(texts[0].includes(markup), texts[0]);
    assert.deepEqual(await session.tab.evaluate(() => ({
      elements: document.querySelectorAll('#logs-body b, #logs-body img, #logs-body script').length,
      ran: window.ran ?? null,
    })), { elements: 0, ran: null });
  } finally {
    await session.close();
  }
});

test('an upstream error message with markup shows as text in the box', async () => {
  const session = await PageSession.open({ fakeClock: true });
  const markup = '<img src=x onerror="window.ran=1"><script>window.ran=2</script>';
  try {
    await session.setState('starting', { transport: 'CoreTransport' });
    await session.call('HtmlCtrlInterface_AddNotice', { noticeType: 'UpstreamProxyError', data: { message: markup } });
    await session.tab.clock.runFor(60500);
    await session.tab.waitForSelector('#tov-modal.show');
    assert.equal(await session.tab.textContent('#tov-modal-tech-text'), markup);
    assert.deepEqual(await session.tab.evaluate(() => [document.querySelectorAll('#tov-modal img, #tov-modal script').length, window.ran ?? null]), [0, null]);
  } finally {
    await session.close();
  }
});

test('feedback is sent as JSON with the survey choice or an empty list, and the form starts afresh', async () => {
  const session = await PageSession.open();
  const cases = [
    { choice: 'sad', comments: 'Slow at night — «ü» & 100%', email: 'a@b.invalid', diagnostic: false,
      responses: [{ title: 'Overall satisfaction', question: '24f5c290039e5b0a2fd17bfcdb8d3108', answer: 1 }] },
    { choice: null, comments: '', email: '', diagnostic: true, responses: [] },
    { choice: 'happy', comments: 'ok', email: '', diagnostic: true, firstChoice: 'sad',
      responses: [{ title: 'Overall satisfaction', question: '24f5c290039e5b0a2fd17bfcdb8d3108', answer: 0 }] },
  ];
  try {
    for (const [i, c] of cases.entries()) {
      await session.tab.click('#tab-feedback');
      if (c.firstChoice) await session.tab.click(`[data-choice="${c.firstChoice}"]`);
      if (c.choice) await session.tab.click(`[data-choice="${c.choice}"]`);
      await session.tab.fill('#feedback-comments', c.comments);
      await session.tab.fill('#feedback-email', c.email);
      await session.tab.setChecked('#feedback-diagnostic', c.diagnostic);
      await session.tab.click('#feedback-submit');
      await session.waitForCommand('tov:sendfeedback?', i + 1);
      assert.deepEqual(session.payloads('tov:sendfeedback?')[i],
        { responses: c.responses, feedback: c.comments, email: c.email, sendDiagnosticInfo: c.diagnostic });
      await session.tab.waitForSelector('#pane-connection.active');
      assert.match(await session.tab.textContent('#corner-alerts'), /Thank you/);
      assert.deepEqual(await session.tab.evaluate(() => ({
        comments: document.getElementById('feedback-comments').value,
        email: document.getElementById('feedback-email').value,
        diagnostic: document.getElementById('feedback-diagnostic').checked,
        chosen: document.querySelectorAll('.tov-survey-choice.active').length,
      })), { comments: '', email: '', diagnostic: true, chosen: 0 });
    }
  } finally {
    await session.close();
  }
});
