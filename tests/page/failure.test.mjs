// The failed state and the one-shot 20-second timer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  usePages, texts, rgb, ok, defer,
} from './lib/harness.mjs';

const open = usePages();

// Failure texts as Parts 3.2 and 3.3 store them, and a few awkward ones; each
// must appear exactly as received.
const failures = [
  { name: 'missing Tor program', progress: 0, failed: 'Could not prepare Tor (No such file or directory (os error 2)).', pct: 2, shot: '06-failed-first' },
  { name: 'Tor did not start', progress: 0, failed: 'Tor did not start (The system cannot find the file specified. (os error 2)).', pct: 2 },
  { name: 'stall, with progress', progress: 37, failed: 'Tor is taking too long to connect. Your network may block Tor.', pct: 37 },
  { name: 'early end, status empty', progress: 5, failed: 'Tor stopped after 12s. ', pct: 5 },
  { name: 'failed together with 100 %', progress: 100, failed: 'Tor is taking too long to connect. Your network may block Tor.', pct: 100 },
  { name: 'markup and non-ASCII stay text', progress: 1, failed: '<img src=x> "quoted" & ünïcødé … · (x).', pct: 2 },
];

for (const c of failures) {
  test(`failure on the first result (${c.name}): text verbatim in the error colour, both buttons, polling stopped`, async (t) => {
    const p = await open(t, { replies: [ok(c.progress, 'Loading', c.failed)], fallback: { tor_status: ok(50, 'later') } });
    const v = await p.view();
    assert.equal(v.text, c.failed);
    assert.equal(v.color, rgb.error);
    assert.equal(v.pct, c.pct, 'the bar is set before the failure is shown');
    assert.equal(v.acts, true);
    assert.equal(v.retry, true);
    assert.equal(v.web, true);
    assert.equal(await p.count('#st *'), 0, 'no markup from the failure text');
    if (c.shot) await p.shot(c.shot);
    // final: nothing more is asked, the timer leaves "Try again" in place
    await p.run(60000);
    assert.equal((await p.calls('tor_status')).length, 1);
    const later = await p.view();
    assert.deepEqual(later, v);
    if (c.shot) await p.shot('07-failed-first-after-20s');
    assert.deepEqual(await p.pageErrors(), []);
  });
}

test('failure after the 20 s mark brings "Try again" back beside "Use the normal web instead"', async (t) => {
  const p = await open(t, { fallback: { tor_status: ok(20, 'Loading relay descriptors') } });
  await p.run(20000);
  let v = await p.view();
  assert.equal(v.text, '20% \u00b7 Loading relay descriptors');
  assert.equal(v.acts, true);
  assert.equal(v.retry, false);
  assert.equal(v.web, true);
  const before20 = (await p.calls('tor_status')).length;
  await p.push(ok(21, 'Loading', 'Tor is taking too long to connect. Your network may block Tor.'));
  await p.run(500);
  v = await p.view();
  assert.equal(v.text, 'Tor is taking too long to connect. Your network may block Tor.');
  assert.equal(v.color, rgb.error);
  assert.equal(v.width, '21%');
  assert.equal(v.acts, true);
  assert.equal(v.retry, true);
  assert.equal(v.web, true);
  await p.shot('08-failed-after-20s');
  // polling has stopped for good
  await p.run(30000);
  assert.equal((await p.calls('tor_status')).length, before20 + 1);
  assert.deepEqual(await p.view(), v);
});

test('the 20 s timer: nothing at 19 999 ms, then only "Use the normal web instead"; the percentage line keeps updating', async (t) => {
  const p = await open(t, { fallback: { tor_status: ok(40, 'Loading') } });
  await p.run(19999);
  let v = await p.view();
  assert.equal(v.acts, false);
  assert.equal(v.actsHeight, 0);
  await p.run(1);
  v = await p.view();
  assert.equal(v.acts, true);
  assert.equal(v.retry, false);
  assert.equal(v.web, true);
  assert.equal(v.text, '40% \u00b7 Loading');
  assert.equal(v.color, rgb.dim);
  await p.shot('09-after-20s');
  await p.push(ok(60, 'Almost there'));
  await p.run(500);
  v = await p.view();
  assert.equal(v.text, '60% \u00b7 Almost there');
  assert.equal(v.width, '60%');
  assert.equal(v.retry, false);
  assert.equal(v.web, true);
  // the timer fires once; a later connected state keeps the same buttons
  await p.push(ok(100, 'Done'));
  await p.run(500);
  v = await p.view();
  assert.equal(v.text, texts.connected);
  assert.equal(v.retry, false);
  assert.equal(v.web, true);
  await p.run(60000);
  v = await p.view();
  assert.equal(v.text, '40% \u00b7 Loading');
  assert.equal(v.retry, false);
  assert.equal(v.web, true);
});

test('the 20 s timer also fires while the first call still hangs ("Starting Tor…" stays)', async (t) => {
  const p = await open(t, { replies: [defer()] });
  await p.run(20000);
  const v = await p.view();
  assert.equal(v.text, texts.starting);
  assert.equal(v.pct, 2);
  assert.equal(v.retry, false);
  assert.equal(v.web, true);
  assert.equal((await p.calls()).length, 1);
});

test('the lone "Use the normal web instead" is centred in the card and the hidden "Try again" takes no room', async (t) => {
  const p = await open(t, { replies: [defer()] });
  await p.jump(20000);
  const m = await p.evaluate(() => {
    const card = document.querySelector('.card').getBoundingClientRect();
    const web = document.getElementById('web').getBoundingClientRect();
    const retry = document.getElementById('retry');
    return {
      cardMid: card.left + card.width / 2,
      webMid: web.left + web.width / 2,
      retryRects: retry.getClientRects().length,
    };
  });
  assert.equal(m.retryRects, 0);
  assert.ok(Math.abs(m.cardMid - m.webMid) < 1, `${m.webMid} vs ${m.cardMid}`);
});

test('after a failure, both buttons switch the mode: "Try again" with tor true, the other with tor false', async (t) => {
  const p = await open(t, { replies: [ok(0, '', 'Tor did not start (denied).')] });
  await p.click('#retry');
  await p.click('#web');
  const calls = await p.calls('switch_mode');
  assert.deepEqual(calls.map((c) => c.args), [{ tor: true }, { tor: false }]);
  assert.ok(calls.every((c) => c.via === 'bridge'));
  assert.equal((await p.view()).text, 'Tor did not start (denied).');
});
