// Where the page finds its invoke function, how it polls through it
// (rejections, hanging and slow calls), and the buttons' switch_mode calls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  usePages, texts, rgb, ok, rejected, hang, defer,
} from './lib/harness.mjs';

const open = usePages();

// A spy that stands in for an invoke function which only turns up after the
// page's script has run: the page must not pick it up.
function lateInvoke() {
  window.__late = [];
  document.addEventListener('DOMContentLoaded', () => {
    const invoke = (command, args) => { window.__late.push({ command, args }); return new Promise(() => {}); };
    window.__QUILLMERE__ = { core: { invoke } };
    Object.defineProperty(window, '__QUILLMERE_BRIDGE__', { value: { invoke }, configurable: true });
  });
}

test('no invoke function: "Could not talk to the app." in the ordinary colour, both buttons, no calls; after 20 s only the web button, which does nothing', async (t) => {
  const p = await open(t, { source: 'none', extraInit: lateInvoke });
  let v = await p.view();
  assert.equal(v.text, texts.noBridge);
  assert.equal(v.color, rgb.dim);
  assert.equal(v.pct, 2);
  assert.equal(v.acts, true);
  assert.equal(v.retry, true);
  assert.equal(v.web, true);
  await p.shot('10-no-bridge');
  await p.click('#retry');
  await p.run(19999);
  assert.equal((await p.view()).retry, true);
  await p.run(1);
  v = await p.view();
  assert.equal(v.text, texts.noBridge);
  assert.equal(v.retry, false);
  assert.equal(v.web, true);
  await p.shot('11-no-bridge-after-20s');
  await p.click('#web');
  await p.run(60000);
  assert.deepEqual(await p.evaluate(() => window.__late), []);
  assert.deepEqual(await p.calls(), []);
  assert.deepEqual(await p.view(), v);
  assert.deepEqual(await p.pageErrors(), []);
});

test('a bridge object without an invoke function counts as absent', async (t) => {
  const p = await open(t, {
    source: 'none',
    extraInit: () => { window.__QUILLMERE_BRIDGE__ = { invoke: 'not a function' }; },
  });
  assert.equal((await p.view()).text, texts.noBridge);
  assert.deepEqual(await p.pageErrors(), []);
});

test('fallback: without the bridge the global API object\'s core.invoke is used for polls and buttons', async (t) => {
  const p = await open(t, { source: 'global', replies: [ok(25, 'Handshaking'), ok(26, 'Handshaking')] });
  let v = await p.view();
  assert.equal(v.text, '25% \u00b7 Handshaking');
  await p.run(500);
  v = await p.view();
  assert.equal(v.text, '26% \u00b7 Handshaking');
  await p.run(20000);
  await p.click('#web');
  const calls = await p.calls();
  assert.ok(calls.length >= 3);
  assert.ok(calls.every((c) => c.via === 'global'));
  assert.deepEqual(calls.at(-1), { via: 'global', command: 'switch_mode', args: { tor: false }, t: 20500 });
});

test('with both present the bridge is used and the global API object never', async (t) => {
  const p = await open(t, { source: 'both', replies: [ok(10, 'a'), ok(11, 'b')] });
  await p.run(500);
  await p.run(20000);
  await p.click('#web');
  const calls = await p.calls();
  assert.ok(calls.length >= 3);
  assert.ok(calls.every((c) => c.via === 'bridge'));
});

test('a bridge that turns up after start is never used (the function is found once)', async (t) => {
  const p = await open(t, { source: 'none', extraInit: lateInvoke });
  await p.run(5000);
  assert.deepEqual(await p.evaluate(() => window.__late), []);
});

test('a rejected call leaves text and bar unchanged; the next call follows exactly 1000 ms later', async (t) => {
  const p = await open(t, { replies: [ok(40, 'Loading'), rejected('boom'), ok(45, 'Loading more')] });
  const first = await p.view();
  await p.run(500);
  assert.equal((await p.calls()).length, 2);
  assert.deepEqual(await p.view(), first);
  await p.run(999);
  assert.equal((await p.calls()).length, 2);
  assert.deepEqual(await p.view(), first);
  await p.run(1);
  const v = await p.view();
  assert.equal(v.text, '45% \u00b7 Loading more');
  assert.equal(v.width, '45%');
  assert.deepEqual((await p.calls()).map((c) => c.t), [0, 500, 1500]);
  assert.deepEqual(await p.pageErrors(), []);
});

test('rejections go on being retried every 1000 ms; "Starting Tor…" stays', async (t) => {
  const p = await open(t, { fallback: { tor_status: rejected('not yet') } });
  await p.run(10000);
  const calls = await p.calls();
  assert.deepEqual(calls.map((c) => c.t), [0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000]);
  const v = await p.view();
  assert.equal(v.text, texts.starting);
  assert.equal(v.pct, 2);
  assert.equal(v.color, rgb.dim);
  assert.deepEqual(await p.pageErrors(), []);
});

test('an invoke function that throws is treated like a rejected call', async (t) => {
  const p = await open(t, { replies: [ok(12, 'a'), { throws: 'sync failure' }, ok(13, 'b')] });
  await p.run(500);
  assert.equal((await p.view()).text, '12% \u00b7 a');
  await p.run(1000);
  assert.equal((await p.view()).text, '13% \u00b7 b');
  assert.deepEqual((await p.calls()).map((c) => c.t), [0, 500, 1500]);
});

test('a reply that is not a status object changes nothing and is retried after 1000 ms', async (t) => {
  const p = await open(t, { replies: [ok(33, 'x'), { result: null }, ok(34, 'y')] });
  await p.run(500);
  assert.equal((await p.view()).text, '33% \u00b7 x');
  await p.run(1000);
  assert.equal((await p.view()).text, '34% \u00b7 y');
  assert.deepEqual((await p.calls()).map((c) => c.t), [0, 500, 1500]);
});

test('at most one call in flight: a hanging call means no further call, ever', async (t) => {
  const p = await open(t, { replies: [ok(10, 'a'), hang()], fallback: { tor_status: ok(99, 'never asked') } });
  await p.run(120000);
  const calls = await p.calls();
  assert.deepEqual(calls.map((c) => c.t), [0, 500]);
  assert.equal((await p.view()).text, '10% \u00b7 a');
});

test('a slow answer delays the next poll: it comes 500 ms after the answer', async (t) => {
  const p = await open(t, { replies: [defer(), { ...ok(70, 'slow'), delay: 1700 }, ok(71, 'next')] });
  await p.run(3000);
  assert.equal((await p.calls()).length, 1);
  await p.settle(0, ok(60, 'late answer'));
  assert.equal((await p.view()).text, '60% \u00b7 late answer');
  await p.run(499);
  assert.equal((await p.calls()).length, 1);
  await p.run(1); // t = 3500: second call, answered 1700 ms later
  await p.run(1700);
  assert.equal((await p.view()).text, '70% \u00b7 slow');
  assert.equal((await p.calls()).length, 2);
  await p.run(500);
  assert.deepEqual((await p.calls()).map((c) => c.t), [0, 3500, 5700]);
  assert.equal((await p.view()).text, '71% \u00b7 next');
});

test('a late rejection of a deferred call schedules the next poll 1000 ms after it', async (t) => {
  const p = await open(t, { replies: [defer(), ok(5, 'x')] });
  await p.run(4000);
  await p.settle(0, rejected('late'));
  await p.run(999);
  assert.equal((await p.calls()).length, 1);
  await p.run(1);
  assert.deepEqual((await p.calls()).map((c) => c.t), [0, 5000]);
});

test('buttons call switch_mode and do not wait: a hanging switch_mode blocks neither button nor polling', async (t) => {
  const p = await open(t, {
    replies: [ok(0, '', 'Tor did not start (x).')],
    fallback: { switch_mode: hang() },
  });
  await p.click('#retry');
  await p.click('#retry');
  await p.click('#web');
  const calls = await p.calls('switch_mode');
  assert.deepEqual(calls.map((c) => c.args), [{ tor: true }, { tor: true }, { tor: false }]);
  assert.equal((await p.view()).text, 'Tor did not start (x).');
});

test('the web button during polling: switch_mode tor false, polling goes on undisturbed', async (t) => {
  const p = await open(t, { fallback: { tor_status: ok(50, 'Loading'), switch_mode: hang() } });
  await p.run(20000);
  await p.click('#web');
  await p.run(1000);
  const calls = await p.calls();
  const sw = calls.filter((c) => c.command === 'switch_mode');
  assert.deepEqual(sw, [{ via: 'bridge', command: 'switch_mode', args: { tor: false }, t: 20000 }]);
  const polls = calls.filter((c) => c.command === 'tor_status').map((c) => c.t);
  assert.deepEqual(polls.slice(-3), [20000, 20500, 21000]);
});

test('switch_mode results and rejections are ignored: nothing on screen changes, no error escapes', async (t) => {
  const p = await open(t, {
    replies: [ok(0, '', 'Could not prepare Tor (x).')],
    switchReplies: [rejected('bad argument'), { result: { anything: 1 } }, { throws: 'sync' }],
  });
  const v = await p.view();
  await p.click('#retry');
  await p.click('#web');
  await p.click('#web');
  await p.run(2000);
  assert.equal((await p.calls('switch_mode')).length, 3);
  assert.deepEqual(await p.view(), v);
  assert.deepEqual(await p.pageErrors(), []);
});

test('what the program tells between polls is drawn at once, in order, and the polls keep their times', async (t) => {
  const p = await open(t, { fallback: { tor_status: ok(5, 'Connecting to a relay') } });
  assert.equal((await p.view()).text, '5% \u00b7 Connecting to a relay');
  // Four of Tor's steps inside one poll interval: each shows as it comes.
  const steps = [[10, 'Finishing handshake'], [75, 'Loaded enough directory info to build circuits'],
    [95, 'Establishing a Tor circuit'], [100, 'Done']];
  const shown = [];
  for (const [progress, status] of steps) {
    await p.tell('tor_status', ok(progress, status).result);
    const v = await p.view();
    shown.push([v.text, v.width]);
  }
  assert.deepEqual(shown, [
    ['10% \u00b7 Finishing handshake', '10%'],
    ['75% \u00b7 Loaded enough directory info to build circuits', '75%'],
    ['95% \u00b7 Establishing a Tor circuit', '95%'],
    [texts.connected, '100%'],
  ]);
  await p.run(1000);
  assert.deepEqual((await p.calls('tor_status')).map((c) => c.t), [0, 500, 1000]);
  // An unreadable record changes nothing and breaks nothing.
  await p.tell('tor_status', 'not a record');
  await p.tell('another_event', ok(40, 'x').result);
  assert.equal((await p.view()).text, '5% \u00b7 Connecting to a relay');
  assert.deepEqual(await p.pageErrors(), []);
});

test('a failure the program tells ends polling for good; later records change nothing', async (t) => {
  const p = await open(t, { fallback: { tor_status: ok(20, 'Loading') } });
  await p.tell('tor_status', { failed: 'Tor stopped after 3s. Loading', progress: 20, status: 'Loading' });
  const failed = await p.view();
  assert.equal(failed.text, 'Tor stopped after 3s. Loading');
  assert.equal(failed.color, rgb.error);
  assert.equal(failed.retry, true);
  await p.tell('tor_status', ok(100, 'Done').result);
  await p.run(3000);
  assert.deepEqual(await p.view(), failed);
  assert.deepEqual((await p.calls('tor_status')).map((c) => c.t), [0]);
});
