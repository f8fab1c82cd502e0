// The connecting page's states driven by tor_status results: starting,
// connecting, connected; the bar's width rule; the 500 ms poll rhythm.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  usePages, texts, rgb, ok, defer,
} from './lib/harness.mjs';

const open = usePages();

test('starting: "Starting Tor…", bar at 2 %, no buttons, first call in flight', async (t) => {
  const p = await open(t, { replies: [defer()] });
  const v = await p.view();
  assert.equal(v.text, texts.starting);
  assert.equal(v.color, rgb.dim);
  assert.equal(v.pct, 2);
  assert.equal(v.acts, false);
  assert.equal(v.actsHeight, 0);
  const calls = await p.calls();
  assert.deepEqual(calls, [{ via: 'bridge', command: 'tor_status', args: {}, t: 0 }]);
  await p.shot('01-starting');
  assert.deepEqual(await p.pageErrors(), []);
});

// One result each; the first poll runs at once, so the view is checked at T0.
const results = [
  { progress: 0, status: '', width: '2%', pct: 2, text: '0% \u00b7 connecting', shot: '02-progress-0' },
  { progress: 1, status: 'Starting', width: '2%', pct: 2, text: '1% \u00b7 Starting' },
  { progress: 2, status: 'Connecting to a relay', width: '2%', pct: 2, text: '2% \u00b7 Connecting to a relay' },
  { progress: 3, status: 'x', width: '3%', pct: 3, text: '3% \u00b7 x' },
  { progress: 30, status: '', width: '30%', pct: 30, text: '30% \u00b7 connecting' },
  { progress: 55, status: 'Loading relay descriptors', width: '55%', pct: 55, text: '55% \u00b7 Loading relay descriptors', shot: '03-connecting-55' },
  { progress: 99, status: 'Circuit established', width: '99%', pct: 99, text: '99% \u00b7 Circuit established' },
  { progress: 100, status: 'Done', width: '100%', pct: 100, text: texts.connected, shot: '04-connected-100' },
  { progress: 100, status: '', width: '100%', pct: 100, text: texts.connected },
  { progress: 150, status: 'Done', width: '150%', pct: 150, text: texts.connected, shot: '05-over-100' },
  { progress: 255, status: '', width: '255%', pct: 255, text: texts.connected },
  // the status text is shown as it stands, never as markup
  { progress: 42, status: '<b>Handshake</b> & "done"', width: '42%', pct: 42, text: '42% \u00b7 <b>Handshake</b> & "done"' },
];

for (const c of results) {
  test(`result progress ${c.progress}, status ${JSON.stringify(c.status)}: bar ${c.width}, "${c.text}"`, async (t) => {
    const p = await open(t, { replies: [ok(c.progress, c.status)] });
    const v = await p.view();
    assert.equal(v.width, c.width);
    assert.equal(v.pct, c.pct);
    assert.equal(v.text, c.text);
    assert.equal(v.color, rgb.dim);
    assert.equal(v.acts, false);
    assert.equal(await p.count('#st b'), 0);
    if (c.shot) await p.shot(c.shot);
    assert.deepEqual(await p.pageErrors(), []);
  });
}

test('progress above 100: the fill is wider than the track, and the track clips it', async (t) => {
  const p = await open(t, { replies: [ok(150, 'Done')] });
  await p.settleBar();
  const m = await p.evaluate(() => {
    const bar = document.getElementById('bar');
    const fill = document.getElementById('fill');
    const b = bar.getBoundingClientRect();
    const f = fill.getBoundingClientRect();
    // what is painted at a point right of the track, on the fill's line
    const beyond = document.elementFromPoint(b.right + 3, f.top + f.height / 2);
    return {
      overflow: getComputedStyle(bar).overflow,
      fillWidth: f.width, trackInside: bar.clientWidth, trackRight: b.right, fillRight: f.right,
      beyondIsFill: beyond === fill,
    };
  });
  assert.equal(m.overflow, 'hidden');
  assert.ok(m.fillWidth > m.trackInside * 1.49, `fill ${m.fillWidth} vs track ${m.trackInside}`);
  assert.ok(m.fillRight > m.trackRight);
  assert.equal(m.beyondIsFill, false);
});

test('connecting: each result redraws, progress may go down, a poll every 500 ms', async (t) => {
  const p = await open(t, {
    replies: [ok(5, 'Connecting to a relay'), ok(10, 'Handshaking'), ok(55, 'Loading'), ok(40, 'Loading again'), ok(0, '')],
  });
  const steps = [
    ['5%', '5% \u00b7 Connecting to a relay'],
    ['10%', '10% \u00b7 Handshaking'],
    ['55%', '55% \u00b7 Loading'],
    ['40%', '40% \u00b7 Loading again'],
    ['2%', '0% \u00b7 connecting'],
  ];
  for (let i = 0; i < steps.length; i += 1) {
    if (i > 0) {
      await p.run(499);
      assert.equal((await p.calls()).length, i, `no call before ${500 * i} ms`);
      assert.equal((await p.view()).width, steps[i - 1][0]);
      await p.run(1);
    }
    const v = await p.view();
    assert.equal(v.width, steps[i][0]);
    assert.equal(v.text, steps[i][1]);
  }
  const calls = await p.calls();
  assert.deepEqual(calls.map((c) => c.t), [0, 500, 1000, 1500, 2000]);
  assert.ok(calls.every((c) => c.command === 'tor_status' && c.via === 'bridge'));
  assert.ok(calls.every((c) => JSON.stringify(c.args) === '{}'));
});

test('connected: polling goes on every 500 ms after 100 %, and the page may go back to connecting', async (t) => {
  const p = await open(t, { replies: [ok(100, 'Done'), ok(100, 'Done'), ok(100, 'Done'), ok(80, 'Retrying')] });
  assert.equal((await p.view()).text, texts.connected);
  await p.run(1000);
  assert.equal((await p.view()).text, texts.connected);
  await p.run(500);
  const v = await p.view();
  assert.equal(v.text, '80% \u00b7 Retrying');
  assert.equal(v.width, '80%');
  assert.deepEqual((await p.calls()).map((c) => c.t), [0, 500, 1000, 1500]);
});

test('at most two status calls per second over a minute of instant answers', async (t) => {
  const p = await open(t, { fallback: { tor_status: ok(50, 'Loading') } });
  await p.run(60000);
  const calls = await p.calls('tor_status');
  assert.equal(calls.length, 121); // at 0, 500, ..., 60000
  for (let i = 1; i < calls.length; i += 1) assert.equal(calls[i].t - calls[i - 1].t, 500);
});

test('the bar width change is animated over 0.4 s', async (t) => {
  const p = await open(t, { replies: [ok(60, 'Loading')] });
  const s = await p.evaluate(() => {
    const cs = getComputedStyle(document.getElementById('fill'));
    return { property: cs.transitionProperty, duration: cs.transitionDuration };
  });
  assert.equal(s.property, 'width');
  assert.equal(s.duration, '0.4s');
});

test('identical replies leave the page alone; a change touches only what changed', async (t) => {
  const p = await open(t, {
    replies: [ok(40, 'Loading'), ok(40, 'Loading'), ok(40, 'Loading'), ok(40, 'Handshaking'), ok(41, 'Handshaking'), ok(41, 'Handshaking')],
  });
  // The first reply is drawn; from here on every mutation of the document is counted.
  await p.evaluate(() => {
    window.__mutations = [];
    new MutationObserver((records) => {
      for (const r of records) window.__mutations.push(`${r.type}:${r.target.id || r.target.parentNode.id}`);
    }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const after = async (ms) => {
    await p.run(ms);
    return p.evaluate(() => window.__mutations.splice(0));
  };
  assert.deepEqual(await after(1000), [], 'two identical replies');
  assert.deepEqual(await after(500), ['childList:st'], 'a new step, the same width');
  // The bar's value (aria-valuenow) changes with the width.
  assert.deepEqual(await after(500), ['attributes:fill', 'attributes:bar', 'childList:st'], 'a new width and line');
  assert.deepEqual(await after(500), [], 'identical again');
  const v = await p.view();
  assert.equal(v.text, '41% \u00b7 Handshaking');
  assert.equal(v.width, '41%');
  assert.deepEqual((await p.calls()).map((c) => c.t), [0, 500, 1000, 1500, 2000, 2500]);
});

// The bar reports its value to assistive technology, within 0-100, as the
// status line does in words.
for (const [progress, want] of [[0, '0'], [2, '2'], [55, '55'], [99.6, '100'], [100, '100'], [150, '100'],
                                [-5, '0'], ['x', '0']]) {
  test(`result progress ${JSON.stringify(progress)}: the bar's aria-valuenow is ${want}`, async (t) => {
    const p = await open(t, { replies: [ok(progress, 'Working')] });
    await p.view();
    const a = await p.evaluate(() => {
      const bar = document.getElementById('bar');
      return ['aria-valuemin', 'aria-valuemax', 'aria-valuenow'].map((n) => bar.getAttribute(n));
    });
    assert.deepEqual(a, ['0', '100', want]);
    assert.deepEqual(await p.pageErrors(), []);
  });
}
