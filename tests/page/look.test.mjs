// The document itself and its look, checked against the page's style table
// through computed styles.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  usePages, pagePath, texts, rgb, defer, ok,
} from './lib/harness.mjs';

const open = usePages();

const FONT = 'system-ui, -apple-system, "Segoe UI", Roboto, Ubuntu, sans-serif';
const GRADIENT = `linear-gradient(120deg, ${rgb.accent}, ${rgb.mid} 50%, ${rgb.accent2})`;

test('the file: UTF-8, lang en, inline style and script at the end, no CSP, no external resources', () => {
  const bytes = fs.readFileSync(pagePath);
  const html = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  assert.match(html, /^<!doctype html>/i);
  assert.match(html, /<html lang="en">/);
  assert.match(html, /<meta charset="utf-8">/i);
  assert.ok(html.includes('Starting Tor\u2026'), 'U+2026 stored as the character itself');
  assert.ok(html.includes('Quillmere \u00b7 Connecting to Tor'), 'U+00B7 stored as the character itself');
  assert.doesNotMatch(html, /Content-Security-Policy/i);
  assert.doesNotMatch(html, /<link\b|<img\b|<iframe\b|<object\b|<embed\b|@import|url\(|\ssrc=|\shref=/i);
  assert.doesNotMatch(html, /https?:\/\//i);
  assert.equal((html.match(/<style>/g) || []).length, 1);
  assert.equal((html.match(/<script>/g) || []).length, 1);
  assert.match(html, /<\/script>\s*<\/body>\s*<\/html>\s*$/);
});

test('title, texts and element order inside one card', async (t) => {
  const p = await open(t, { replies: [defer()] });
  assert.equal(await p.title(), texts.title);
  const d = await p.evaluate(() => {
    const card = document.querySelector('.card');
    const ids = ['orb', 'h1', '.lead', 'bar', 'st', 'acts', '.fine'];
    const els = ids.map((s) => (s.startsWith('.') || s === 'h1' ? document.querySelector(s) : document.getElementById(s)));
    const inOrder = els.every((el, i) => i === 0 || (els[i - 1].compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING));
    const acts = document.getElementById('acts');
    return {
      lang: document.documentElement.lang,
      charset: document.characterSet,
      allInCard: els.every((el) => el && card.contains(el)),
      inOrder,
      h1: document.querySelector('h1').textContent,
      lead: document.querySelector('.lead').textContent,
      st: document.getElementById('st').textContent,
      buttons: [...acts.querySelectorAll('button')].map((b) => [b.id, b.textContent]),
      fill: !!document.querySelector('#bar > #fill'),
      fine: document.querySelector('.fine').textContent,
      actsHiddenAttr: acts.hasAttribute('hidden'),
      cspMeta: document.querySelectorAll('meta[http-equiv]').length,
      externals: document.querySelectorAll('link, img, iframe, object, embed, script[src], [src], [href]').length,
      lastInBody: document.body.lastElementChild.tagName,
    };
  });
  assert.deepEqual(d, {
    lang: 'en',
    charset: 'UTF-8',
    allInCard: true,
    inOrder: true,
    h1: texts.heading,
    lead: texts.lead,
    st: texts.starting,
    buttons: [['retry', texts.retry], ['web', texts.web]],
    fill: true,
    fine: texts.fine,
    actsHiddenAttr: true,
    cspMeta: 0,
    externals: 0,
    lastInBody: 'SCRIPT',
  });
});

// [what, selector, property, expected]; '#web' stands for every button.
const styleTable = [
  ['page background', 'body', 'background-color', rgb.page],
  ['page text', 'body', 'color', rgb.text],
  ['page margin', 'body', 'margin', '0px'],
  ['page spacing', 'body', 'padding', '24px'],
  ['page centring', 'body', 'display', 'flex'],
  ['page centring', 'body', 'align-items', 'center'],
  ['page centring', 'body', 'justify-content', 'center'],
  ['page height', 'body', 'min-height', '760px'],
  ['font stack', 'body', 'font-family', FONT],
  ['font size', 'body', 'font-size', '15px'],
  ['line height', 'body', 'line-height', '23.25px'],
  ['border-box', 'body', 'box-sizing', 'border-box'],
  ['border-box', '.card', 'box-sizing', 'border-box'],
  ['border-box', '#fill', 'box-sizing', 'border-box'],
  ['card width', '.card', 'width', '440px'],
  ['card colour', '.card', 'background-color', rgb.card],
  ['card border', '.card', 'border', `1px solid ${rgb.line}`],
  ['card radius', '.card', 'border-radius', '20px'],
  ['card spacing', '.card', 'padding', '30px 26px'],
  ['card text', '.card', 'text-align', 'center'],
  ['emblem size', '#orb', 'width', '64px'],
  ['emblem size', '#orb', 'height', '64px'],
  ['emblem circle', '#orb', 'border-radius', '50%'],
  ['emblem space', '#orb', 'margin-bottom', '18px'],
  ['emblem glow', '#orb', 'box-shadow', 'rgba(167, 139, 250, 0.4) 0px 0px 40px 0px'],
  ['pulse name', '#orb', 'animation-name', 'pulse'],
  ['pulse cycle', '#orb', 'animation-duration', '2.4s'],
  ['pulse easing', '#orb', 'animation-timing-function', 'ease-in-out'],
  ['pulse endless', '#orb', 'animation-iteration-count', 'infinite'],
  ['heading size', 'h1', 'font-size', '20px'],
  ['heading space', 'h1', 'margin-bottom', '6px'],
  ['heading top', 'h1', 'margin-top', '0px'],
  ['paragraph muted', '.lead', 'color', rgb.muted],
  ['paragraph space', '.lead', 'margin-bottom', '18px'],
  ['track height', '#bar', 'height', '8px'],
  ['track colour', '#bar', 'background-color', rgb.track],
  ['track border', '#bar', 'border', `1px solid ${rgb.line}`],
  ['track clips', '#bar', 'overflow', 'hidden'],
  ['fill height', '#fill', 'height', '6px'],
  ['fill gradient', '#fill', 'background-image', GRADIENT],
  ['fill animated', '#fill', 'transition', 'width 0.4s'],
  ['status size', '#st', 'font-size', '13px'],
  ['status dim', '#st', 'color', rgb.dim],
  ['status above', '#st', 'margin-top', '10px'],
  ['status below', '#st', 'margin-bottom', '20px'],
  ['status height', '#st', 'min-height', '20px'],
  ['row', '#acts', 'display', 'flex'],
  ['row', '#acts', 'flex-direction', 'row'],
  ['row gap', '#acts', 'column-gap', '10px'],
  ['row gap', '#acts', 'row-gap', '10px'],
  ['row centred', '#acts', 'justify-content', 'center'],
  ['row wraps', '#acts', 'flex-wrap', 'wrap'],
  ['button border', '#web', 'border', `1px solid ${rgb.line}`],
  ['button background', '#web', 'background-color', rgb.button],
  ['button text', '#web', 'color', rgb.text],
  ['button spacing', '#web', 'padding', '10px 16px'],
  ['button font', '#web', 'font-family', FONT],
  ['button font', '#web', 'font-size', '15px'],
  ['button weight', '#web', 'font-weight', '600'],
  ['button cursor', '#web', 'cursor', 'pointer'],
  ['primary gradient', '#retry', 'background-image', GRADIENT],
  ['primary no border', '#retry', 'border-top-style', 'none'],
  ['primary no border', '#retry', 'border-top-width', '0px'],
  ['primary text', '#retry', 'color', rgb.page],
  ['primary weight', '#retry', 'font-weight', '600'],
  ['primary cursor', '#retry', 'cursor', 'pointer'],
  ['fine print size', '.fine', 'font-size', '12.5px'],
  ['fine print dim', '.fine', 'color', rgb.dim],
  ['fine print space', '.fine', 'margin-top', '18px'],
];

test('the style table, through computed styles', async (t) => {
  // no bridge: the action row with both buttons is on screen
  const p = await open(t, { source: 'none' });
  const actual = await p.evaluate((rows) => {
    // the pulse runs on real time: hold it at its start, where it shows the base style
    for (const a of document.getElementById('orb').getAnimations()) { a.pause(); a.currentTime = 0; }
    return rows.map(([, sel, prop]) => getComputedStyle(document.querySelector(sel)).getPropertyValue(prop));
  }, styleTable);
  const failures = styleTable
    .map((row, i) => ({ what: row[0], sel: row[1], prop: row[2], expected: row[3], actual: actual[i] }))
    .filter((r) => r.actual !== r.expected);
  assert.deepEqual(failures, []);
});

test('pills and round ends: button and track radii are at least half their height', async (t) => {
  const p = await open(t, { source: 'none' });
  const m = await p.evaluate(() => ['#retry', '#web', '#bar'].map((sel) => {
    const el = document.querySelector(sel);
    return [sel, parseFloat(getComputedStyle(el).borderTopLeftRadius), el.getBoundingClientRect().height];
  }));
  for (const [sel, radius, height] of m) assert.ok(radius >= height / 2, `${sel}: radius ${radius} for height ${height}`);
});

test('the emblem: radial gradient at 35 % / 35 % with the four stops', async (t) => {
  const p = await open(t, { replies: [defer()] });
  const bg = await p.evaluate(() => getComputedStyle(document.getElementById('orb')).backgroundImage);
  assert.match(bg, /^radial-gradient\(/);
  assert.match(bg, /at 35% 35%/);
  const stops = [...bg.matchAll(/(rgb\([^)]*\)) (\d+)%/g)].map((m) => `${m[1]} ${m[2]}%`);
  assert.deepEqual(stops, [
    'rgb(233, 227, 255) 0%', 'rgb(233, 227, 255) 12%',
    `${rgb.accent} 13%`, `${rgb.accent} 38%`,
    'rgb(91, 75, 214) 39%', 'rgb(91, 75, 214) 62%',
    `${rgb.accent2} 63%`,
  ]);
});

test('the pulse at mid-cycle: scale 0.92, glow 18 px at about 27 % opacity', async (t) => {
  const p = await open(t, { replies: [defer()] });
  const m = await p.evaluate(() => {
    const orb = document.getElementById('orb');
    const [animation] = orb.getAnimations();
    animation.pause();
    const at = (ms) => {
      animation.currentTime = ms;
      const cs = getComputedStyle(orb);
      return { transform: cs.transform, shadow: cs.boxShadow };
    };
    return { start: at(0), mid: at(1200), cycle: at(2400), name: animation.animationName };
  });
  assert.equal(m.name, 'pulse');
  assert.deepEqual(m.mid, { transform: 'matrix(0.92, 0, 0, 0.92, 0, 0)', shadow: 'rgba(167, 139, 250, 0.267) 0px 0px 18px 0px' });
  assert.deepEqual(m.start, { transform: 'matrix(1, 0, 0, 1, 0, 0)', shadow: 'rgba(167, 139, 250, 0.4) 0px 0px 40px 0px' });
  assert.deepEqual(m.cycle, m.start);
});

test('hover gives a button\'s border the accent colour', async (t) => {
  const p = await open(t, { source: 'none' });
  await p.hover('#web');
  assert.equal(await p.evaluate(() => getComputedStyle(document.getElementById('web')).borderTopColor), rgb.accent);
  await p.shot('12-hover-web');
  await p.mouseAway();
  assert.equal(await p.evaluate(() => getComputedStyle(document.getElementById('web')).borderTopColor), rgb.line);
});

test('the failure colour is the error colour #fb7185', async (t) => {
  const p = await open(t, { replies: [ok(0, '', 'Tor did not start (x).')] });
  assert.equal((await p.view()).color, rgb.error);
});

test('the card sits in the middle of the window', async (t) => {
  const p = await open(t, { replies: [defer()] });
  const r = await p.evaluate(() => {
    const c = document.querySelector('.card').getBoundingClientRect();
    return { x: c.left + c.width / 2, y: c.top + c.height / 2, w: innerWidth, h: innerHeight, width: c.width };
  });
  assert.ok(Math.abs(r.x - r.w / 2) < 1);
  assert.ok(Math.abs(r.y - r.h / 2) < 1);
  assert.equal(r.width, 440);
});

test('a narrow window: the card takes the full width inside the 24 px, the action row wraps', async (t) => {
  const p = await open(t, { source: 'none', viewport: { width: 400, height: 700 } });
  const r = await p.evaluate(() => {
    const c = document.querySelector('.card').getBoundingClientRect();
    const a = document.getElementById('retry').getBoundingClientRect();
    const b = document.getElementById('web').getBoundingClientRect();
    return { left: c.left, width: c.width, retryTop: a.top, webTop: b.top, gap: b.top - a.bottom, scroll: document.documentElement.scrollWidth };
  });
  assert.equal(r.left, 24);
  assert.equal(r.width, 400 - 48);
  assert.ok(r.webTop > r.retryTop, 'wrapped onto a second line');
  assert.equal(r.gap, 10);
  assert.equal(r.scroll, 400, 'no horizontal overflow');
  await p.shot('13-narrow');
});

test('side by side when there is room: both buttons on one line, 10 px apart, row centred', async (t) => {
  const p = await open(t, { source: 'none' });
  const r = await p.evaluate(() => {
    const measure = () => {
      const c = document.querySelector('.card');
      const a = document.getElementById('retry').getBoundingClientRect();
      const b = document.getElementById('web').getBoundingClientRect();
      const cr = c.getBoundingClientRect();
      return {
        fits: a.width + 10 + b.width <= c.clientWidth - 52,
        sameLine: a.top === b.top,
        gap: b.left - a.right,
        mid: (a.left + b.right) / 2,
        cardMid: cr.left + cr.width / 2,
        heights: [a.height, b.height],
      };
    };
    // As shipped: side by side exactly when the two fit on one line (with
    // Segoe UI they do; wide fallback fonts may wrap them).
    const shipped = measure();
    // With a shorter label they certainly fit.
    const web = document.getElementById('web');
    const label = web.textContent;
    web.textContent = 'Web';
    const short = measure();
    web.textContent = label;
    return { shipped, short };
  });
  assert.equal(r.shipped.sameLine, r.shipped.fits);
  assert.equal(r.short.fits, true);
  assert.equal(r.short.sameLine, true);
  assert.equal(r.short.gap, 10);
  assert.ok(Math.abs(r.short.mid - r.short.cardMid) < 1);
  assert.equal(r.short.heights[0], r.short.heights[1], 'one row, one height');
});

test('hidden elements take no room, whatever their display style', async (t) => {
  const p = await open(t, { replies: [defer()] });
  const r = await p.evaluate(() => {
    const card = document.querySelector('.card');
    const acts = document.getElementById('acts');
    const before = card.getBoundingClientRect().height;
    acts.style.display = 'flex';
    const forced = card.getBoundingClientRect().height;
    const rects = acts.getClientRects().length;
    acts.style.display = '';
    acts.hidden = false;
    const shown = card.getBoundingClientRect().height;
    return { before, forced, rects, shown };
  });
  assert.equal(r.forced, r.before);
  assert.equal(r.rects, 0);
  assert.ok(r.shown > r.before + 30, `shown ${r.shown} vs hidden ${r.before}`);
});

test('the page also works opened from its file', async (t) => {
  const p = await open(t, { url: 'file', replies: [ok(55, 'Loading relay descriptors')] });
  assert.equal(await p.title(), texts.title);
  const v = await p.view();
  assert.equal(v.text, '55% \u00b7 Loading relay descriptors');
  assert.equal(v.width, '55%');
});

test('reduced motion asked for: the emblem holds still in its resting look', async (t) => {
  const p = await open(t, { replies: [defer()], reducedMotion: 'reduce' });
  const m = await p.evaluate(() => {
    const orb = document.getElementById('orb');
    const cs = getComputedStyle(orb);
    return { animations: orb.getAnimations().length, transform: cs.transform, shadow: cs.boxShadow };
  });
  assert.deepEqual(m, { animations: 0, transform: 'none', shadow: 'rgba(167, 139, 250, 0.4) 0px 0px 40px 0px' });
});
