// Harness for the connecting page tests, in one of two engines chosen by
// QM_PAGE_ENGINE: `chromium` (the default; Debian's chromium through
// playwright-core, standing for the Windows engine too) or `webkit`
// (WebKitGTK 4.1, the Linux program's engine, through WebKitWebDriver and
// MiniBrowser). Every test file runs unchanged in both: a test sees only the
// page-under-test methods below.
//
// The page is served at a stand-in local origin, with a scripted fake
// command bridge and a fake clock installed before the page's script runs.
//
// Time: every page starts with its clock paused at T0, so no page timer
// fires unless a test moves the clock (run / jump). The fake bridge records
// each call with `t`, the fake clock's milliseconds since T0.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { before, after } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..', '..');
export const pagePath = path.join(repoRoot, 'dist', 'index.html');
export const pageFileUrl = pathToFileURL(pagePath).href;
export const engine = process.env.QM_PAGE_ENGINE || 'chromium';
if (!['chromium', 'webkit'].includes(engine)) throw new Error(`QM_PAGE_ENGINE: no engine ${engine}`);
export const artifactsDir = path.join(repoRoot, 'tests', 'page', 'artifacts', engine);

// The stand-in for the shell's local asset origin.
export const PAGE_URL = 'http://quillmere.test/index.html';
export const T0 = Date.UTC(2024, 0, 1, 12, 0, 0); // the paused clock's time when the page opens
export const VIEWPORT = { width: 1180, height: 760 }; // the window's inner size

export const texts = {
  title: 'Quillmere \u00b7 Connecting to Tor',
  heading: 'Connecting to Tor',
  lead: 'Quillmere opens through our .onion address, so your IP and location stay hidden. The first time takes up to a minute.',
  starting: 'Starting Tor\u2026',
  connected: 'Connected. Opening Quillmere\u2026',
  noBridge: 'Could not talk to the app.',
  retry: 'Try again',
  web: 'Use the normal web instead',
  fine: 'You can switch any time from the tray icon: "Connect through Tor".',
};

export const rgb = {
  page: 'rgb(11, 10, 18)',        // #0b0a12
  card: 'rgb(20, 18, 31)',        // #14121f
  line: 'rgb(42, 38, 64)',        // #2a2640
  text: 'rgb(238, 234, 248)',     // #eeeaf8
  muted: 'rgb(167, 161, 189)',    // #a7a1bd
  dim: 'rgb(119, 113, 142)',      // #77718e
  accent: 'rgb(167, 139, 250)',   // #a78bfa
  accent2: 'rgb(45, 212, 191)',   // #2dd4bf
  error: 'rgb(251, 113, 133)',    // #fb7185
  mid: 'rgb(124, 108, 245)',      // #7c6cf5
  track: 'rgb(15, 13, 24)',       // #0f0d18
  button: 'rgb(27, 24, 41)',      // #1b1829
};

export function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        if (fs.statSync(candidate).isFile()) return candidate;
      } catch { /* not here */ }
    }
  }
  return null;
}

// Runs in the page before any of its scripts. `cfg`:
//   source:  'bridge' | 'global' | 'both' | 'none'
//   queues:  { command: [entry, ...] }, consumed in call order per command
//   fallback:{ command: entry } used when a command's queue is empty
//   t0:      the fake clock's start
// An entry is one of
//   { result: value }            resolve at once (or after `delay` fake ms)
//   { reject: 'text' }           reject at once (or after `delay` fake ms)
//   { hang: true }               never settle
//   { defer: true }              settle later from the test: __fake.settle(i, entry)
//   { throws: 'text' }           throw synchronously from invoke
export function fakeBridge(cfg) {
  const state = {
    calls: [],
    queues: cfg.queues,
    fallback: cfg.fallback,
    deferred: [],
    settle(index, entry) {
      const d = state.deferred[index];
      if ('reject' in entry) d.reject(entry.reject); else d.resolve(entry.result);
    },
    push(command, ...entries) {
      (state.queues[command] = state.queues[command] || []).push(...entries);
    },
    // What the program tells the page unasked: the bridge's listen().
    listeners: {},
    tell(event, value) {
      (state.listeners[event] || []).forEach((fn) => fn(JSON.parse(JSON.stringify(value))));
    },
  };
  Object.defineProperty(window, '__fake', { value: state, enumerable: false });

  function reply(entry) {
    if (entry.throws !== undefined) throw new Error(entry.throws);
    if (entry.hang) return new Promise(() => {});
    if (entry.defer) {
      return new Promise((resolve, reject) => { state.deferred.push({ resolve, reject }); });
    }
    return new Promise((resolve, reject) => {
      const settle = () => ('reject' in entry ? reject(entry.reject) : resolve(entry.result));
      if (entry.delay) setTimeout(settle, entry.delay); else settle();
    });
  }

  function makeInvoke(via) {
    return function invoke(command, args) {
      state.calls.push({
        via,
        command,
        args: args === undefined ? '<undefined>' : JSON.parse(JSON.stringify(args)),
        t: Date.now() - cfg.t0,
      });
      const queue = state.queues[command] || [];
      const entry = queue.length ? queue.shift() : (state.fallback[command] || { hang: true });
      return reply(entry);
    };
  }

  if (cfg.source === 'bridge' || cfg.source === 'both') {
    // Like the real bridge: a frozen, non-enumerable object.
    Object.defineProperty(window, '__QUILLMERE_BRIDGE__', {
      value: Object.freeze({
        invoke: makeInvoke('bridge'),
        listen(event, fn) { (state.listeners[event] = state.listeners[event] || []).push(fn); },
      }),
      enumerable: false,
    });
  }
  if (cfg.source === 'global' || cfg.source === 'both') {
    window.__QUILLMERE__ = { core: { invoke: makeInvoke('global') } };
  }
}

// What a test may do with an open page. Each engine supplies evaluate(fn,
// arg), run(ms), jump(ms), click(sel), hover(sel), mouseAway(), title(),
// screenshot(file), close() and requests (every URL the page asked for).
export class PageBase {
  // Loads that the test browser makes by itself, not the page.
  browserOwnRequests = [];

  // Moves the fake clock on by `ms`, firing every timer due on the way: run(ms).
  // Jumps the fake clock by `ms`, firing due timers at most once: jump(ms).

  async calls(command) {
    const all = await this.evaluate(() => (window.__fake ? window.__fake.calls : []));
    return command ? all.filter((c) => c.command === command) : all;
  }

  async push(...entries) {
    await this.evaluate((e) => window.__fake.push('tor_status', ...e), entries);
  }

  // The program tells the page `value` for `event` (tor_status: a record).
  async tell(event, value) {
    await this.evaluate(([e, v]) => window.__fake.tell(e, v), [event, value]);
  }

  async settle(index, entry) {
    await this.evaluate(([i, e]) => window.__fake.settle(i, e), [index, entry]);
  }

  async count(selector) {
    return this.evaluate((sel) => document.querySelectorAll(sel).length, selector);
  }

  // What the user sees, in one look.
  async view() {
    return this.evaluate(() => {
      const fill = document.getElementById('fill');
      const bar = document.getElementById('bar');
      for (const a of fill.getAnimations()) a.finish();
      const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).display !== 'none';
      const st = document.getElementById('st');
      const acts = document.getElementById('acts');
      return {
        text: st.textContent,
        color: getComputedStyle(st).color,
        width: fill.style.width || '',
        // the fill's drawn width as a percentage of the track's inside
        pct: Math.round((fill.getBoundingClientRect().width / bar.clientWidth) * 1000) / 10,
        acts: shown(acts),
        retry: shown(document.getElementById('retry')),
        web: shown(document.getElementById('web')),
        actsHeight: acts.getBoundingClientRect().height,
      };
    });
  }

  // Ends the bar's width transition at once, so sizes can be measured.
  async settleBar() {
    await this.evaluate(() => {
      for (const a of document.getElementById('fill').getAnimations()) a.finish();
    });
  }

  async shot(name) {
    fs.mkdirSync(artifactsDir, { recursive: true });
    await this.screenshot(path.join(artifactsDir, `${name}.png`));
  }

  // Every request made while the page was open, other than the page itself.
  foreignRequests() {
    return this.requests.filter((u) => u !== PAGE_URL && u !== pageFileUrl);
  }
}

export const ok = (progress, status = '', failed = '') => ({ result: { failed, progress, status } });
export const rejected = (text = 'bridge error') => ({ reject: text });
export const hang = () => ({ hang: true });
export const defer = () => ({ defer: true });

// One browser for a test file. Returns open(t, options): a page under test
// that is closed when the test t ends. Options:
//   source, replies (tor_status entries), switchReplies, fallback (per command),
//   viewport, url ('route' or 'file'), extraInit (function run before the page),
//   reducedMotion ('reduce': the desktop asks for less motion)
export function usePages() {
  let browser;
  before(async () => {
    const driver = await import(engine === 'webkit' ? './webkit.mjs' : './chromium.mjs');
    browser = await driver.launchBrowser();
  });
  after(async () => { if (browser) await browser.close(); });
  return async (t, options = {}) => {
    const p = await browser.open(bridgeConfig(options), options);
    t.after(() => p.close());
    return p;
  };
}

// The fake bridge's configuration for one page.
function bridgeConfig(options) {
  const { source = 'bridge', replies = [], switchReplies = [], fallback = {} } = options;
  return {
    source,
    queues: { tor_status: replies, switch_mode: switchReplies },
    fallback: { switch_mode: { result: null }, ...fallback },
    t0: T0,
  };
}
