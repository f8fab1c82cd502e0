// Bridges on the connecting page: the early "looks blocked" state and its
// ways on, hints from Tor's warnings, the notice after Tor ended on its own,
// and the bridge panel, which saves nothing before the program has checked
// the pasted lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, texts, rgb, ok } from './lib/harness.mjs';

const open = usePages();

const blocked = (extra = {}) => ({ result: { failed: '', progress: 5, status: 'Connecting to a relay', notice: 'blocked', ...extra } });

// What the bridge parts of the page show, in one look.
async function bridgeView(p) {
  return p.evaluate(() => {
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).display !== 'none';
    const $ = (id) => document.getElementById(id);
    return {
      hint: shown($('hint')) ? $('hint').textContent : null,
      bacts: shown($('bacts')),
      bridge: shown($('bridge')) ? $('bridge').textContent : null,
      snow: shown($('snow')),
      panel: shown($('bpanel')),
      retryText: $('retry').textContent,
    };
  });
}

async function type(p, text) {
  await p.evaluate((t) => {
    const area = document.getElementById('blines');
    area.value = t;
    area.dispatchEvent(new Event('input'));
  }, text);
}

async function panelView(p) {
  return p.evaluate(() => {
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).display !== 'none';
    const picked = document.querySelector('input[name="bset"]:checked');
    return {
      picked: picked ? picked.value : '',
      lines: shown(document.getElementById('blines')),
      errors: [...document.querySelectorAll('#berrs li')].map((li) => li.textContent),
      save: !document.getElementById('bsave').disabled,
      none: shown(document.getElementById('bnone')),
      date: shown(document.getElementById('bdate')) ? document.getElementById('bdate').textContent : null,
      acts: shown(document.getElementById('acts')),
    };
  });
}

const settings = (set = 'none', lines = []) => ({ result: { date: '2026-11-30', lines, set } });

test('without bridges, a block says so in the error colour and offers a bridge or the normal web; it clears when Tor goes on', async (t) => {
  const p = await open(t, { replies: [blocked()], fallback: { tor_status: ok(20, 'Loading relay descriptors') } });
  let v = await p.view();
  assert.equal(v.text, 'Tor looks blocked on this network.');
  assert.equal(v.color, rgb.error);
  assert.equal(v.acts, true);
  assert.equal(v.retry, false);
  assert.equal(v.web, true);
  let b = await bridgeView(p);
  assert.equal(b.bacts, true);
  assert.equal(b.bridge, 'Connect with a bridge');
  assert.equal(b.snow, false);
  await p.shot('20-looks-blocked');
  // Polling goes on: the stall (or a late bootstrap) still comes through.
  await p.run(500);
  assert.equal((await p.calls('tor_status')).length, 2);
  v = await p.view();
  assert.equal(v.text, '20% \u00b7 Loading relay descriptors');
  assert.equal(v.color, rgb.dim);
  b = await bridgeView(p);
  assert.equal(b.bacts, false);
  assert.deepEqual(await p.pageErrors(), []);
});

test('with the built-in obfs4 failing, Snowflake is offered next and one press saves it', async (t) => {
  const p = await open(t, { replies: [blocked({ bridges: 'obfs4', hint: 'The obfs4 bridge program stopped (status 1).' })], fallback: { tor_status: blocked({ bridges: 'obfs4' }), save_bridges: { result: null } } });
  const v = await p.view();
  assert.equal(v.text, 'Tor could not connect through the bridge.');
  const b = await bridgeView(p);
  assert.equal(b.snow, true);
  assert.equal(b.bridge, 'Choose another bridge');
  assert.equal(b.hint, 'The obfs4 bridge program stopped (status 1).');
  await p.click('#snow');
  const saves = await p.calls('save_bridges');
  assert.deepEqual(saves.map((c) => c.args), [{ set: 'snowflake' }]);
});

test('a hint from Tor\'s warnings is shown under the status line, and goes when it is gone', async (t) => {
  const clock = 'Your computer\'s clock is off (ahead by 2 hours, 0 minutes). Tor needs the right time, date and time zone: correct them, then try again.';
  const p = await open(t, { replies: [{ result: { failed: '', progress: 10, status: 'Connected to a relay', hint: clock } }], fallback: { tor_status: ok(12, 'x') } });
  assert.equal((await bridgeView(p)).hint, clock);
  assert.equal((await p.view()).text, '10% \u00b7 Connected to a relay');
  await p.run(500);
  assert.equal((await bridgeView(p)).hint, null);
});

test('Tor stopped after connecting: the notice with "Reconnect", which starts Tor mode again', async (t) => {
  const p = await open(t, { replies: [{ result: { failed: 'Tor stopped unexpectedly.', progress: 100, status: 'Done', notice: 'stopped' } }] });
  const v = await p.view();
  assert.equal(v.text, 'Tor stopped unexpectedly.');
  assert.equal(v.color, rgb.error);
  assert.equal(v.retry, true);
  assert.equal(v.web, true);
  assert.equal((await bridgeView(p)).retryText, 'Reconnect');
  await p.shot('21-tor-stopped');
  await p.click('#retry');
  assert.deepEqual((await p.calls('switch_mode')).map((c) => c.args), [{ tor: true }]);
});

test('the panel picks the built-in obfs4 when none is set and saves it in one press', async (t) => {
  const p = await open(t, { replies: [blocked()], fallback: { tor_status: blocked(), bridge_settings: settings(), save_bridges: { result: null } } });
  await p.click('#bridge');
  const v = await panelView(p);
  assert.deepEqual(v, { picked: 'obfs4', lines: false, errors: [], save: true, none: false, date: 'The built-in bridges were published on 2026-11-30.', acts: false });
  assert.equal((await bridgeView(p)).panel, true);
  await p.shot('22-bridge-panel');
  await p.click('#bsave');
  assert.deepEqual((await p.calls('save_bridges')).map((c) => c.args), [{ set: 'obfs4' }]);
  await p.click('#bback');
  assert.equal((await bridgeView(p)).panel, false);
  assert.equal((await p.view()).acts, true);
});

test('pasted lines: each error beside its line number before anything is saved, then the checked text is saved', async (t) => {
  const p = await open(t, { replies: [blocked()], fallback: { tor_status: blocked(), bridge_settings: settings(), save_bridges: { result: null } } });
  await p.click('#bridge');
  await p.click('input[value="own"]');
  let v = await panelView(p);
  assert.equal(v.lines, true);
  assert.equal(v.save, false, 'nothing to save before lines are checked');
  await p.evaluate(() => window.__fake.push('check_bridges', { result: { bridges: 1, errors: [{ error: 'The address 192.0.2.1 has no port: write it as 192.0.2.1:443.', line: 3 }] } }));
  await type(p, 'obfs4 …\n\nobfs4 192.0.2.1 …');
  await p.run(300);
  v = await panelView(p);
  assert.deepEqual(v.errors, ['Line 3: The address 192.0.2.1 has no port: write it as 192.0.2.1:443.']);
  assert.equal(v.save, false);
  await p.shot('23-bridge-panel-errors');
  assert.equal((await p.calls('save_bridges')).length, 0);
  // Fixed: checked again, then saved as it stands.
  await p.evaluate(() => {
    window.__fake.push('check_bridges', { result: { bridges: 2, errors: [] } }, { result: { bridges: 2, errors: [] } });
  });
  await type(p, 'obfs4 a\nobfs4 b');
  await p.run(300);
  v = await panelView(p);
  assert.deepEqual(v.errors, []);
  assert.equal(v.save, true);
  await p.click('#bsave');
  const checks = await p.calls('check_bridges');
  assert.deepEqual(checks.map((c) => c.args), [{ text: 'obfs4 …\n\nobfs4 192.0.2.1 …' }, { text: 'obfs4 a\nobfs4 b' }, { text: 'obfs4 a\nobfs4 b' }]);
  assert.deepEqual((await p.calls('save_bridges')).map((c) => c.args), [{ set: 'own', text: 'obfs4 a\nobfs4 b' }]);
});

test('an empty paste is refused with a word, and a rejected save shows its reason', async (t) => {
  const p = await open(t, { replies: [blocked()], fallback: { tor_status: blocked(), bridge_settings: settings(), check_bridges: { result: { bridges: 0, errors: [] } }, save_bridges: { reject: 'the settings could not be written' } } });
  await p.click('#bridge');
  await p.click('input[value="own"]');
  await type(p, '   ');
  await p.run(300);
  assert.deepEqual((await panelView(p)).errors, ['Paste at least one bridge line.']);
  await p.click('input[value="snowflake"]');
  await p.click('#bsave');
  assert.deepEqual((await panelView(p)).errors, ['the settings could not be written']);
});

test('with bridges set, the panel shows them and offers "Connect without a bridge"', async (t) => {
  const p = await open(t, { replies: [blocked({ bridges: 'own' })], fallback: { tor_status: blocked({ bridges: 'own' }), bridge_settings: settings('own', ['obfs4 x', 'obfs4 y']), check_bridges: { result: { bridges: 2, errors: [] } }, save_bridges: { result: null } } });
  await p.click('#bridge');
  await p.run(0);
  const v = await panelView(p);
  assert.equal(v.picked, 'own');
  assert.equal(v.none, true);
  assert.equal(await p.evaluate(() => document.getElementById('blines').value), 'obfs4 x\nobfs4 y');
  await p.click('#bnone');
  assert.deepEqual((await p.calls('save_bridges')).map((c) => c.args), [{ set: 'none' }]);
});

test('a failure with bridges set offers another bridge beside both buttons', async (t) => {
  const p = await open(t, { replies: [{ result: { failed: 'None of your bridge lines can be used: The obfs4 bridge has no cert=.', progress: 0, status: '', bridges: 'own' } }] });
  const v = await p.view();
  assert.equal(v.color, rgb.error);
  assert.equal(v.retry, true);
  assert.equal(v.web, true);
  const b = await bridgeView(p);
  assert.equal(b.bridge, 'Choose another bridge');
  assert.equal(b.retryText, texts.retry);
});
