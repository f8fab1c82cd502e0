// The page needs no network: no request other than the page itself, in any
// state, whether served from the stand-in local origin or opened from file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  usePages, PAGE_URL, pageFileUrl, ok, rejected,
} from './lib/harness.mjs';

const open = usePages();

const runs = [
  {
    name: 'through connecting, connected, over 100, a rejection and a failure',
    options: { replies: [ok(0, ''), ok(55, 'Loading'), rejected(), ok(100, 'Done'), ok(180, 'Done'), ok(3, 'x', 'Tor did not start (x).')] },
    url: PAGE_URL,
  },
  { name: 'without an invoke function', options: { source: 'none' }, url: PAGE_URL },
  { name: 'with the global API object', options: { source: 'global', fallback: { tor_status: ok(20, 'a') } }, url: PAGE_URL },
  { name: 'opened from its file', options: { url: 'file', fallback: { tor_status: ok(20, 'a') } }, url: pageFileUrl },
];

for (const r of runs) {
  test(`no external requests: ${r.name}`, async (t) => {
    const p = await open(t, r.options);
    await p.run(10000);
    await p.run(15000);
    await p.hover('#web');
    await p.click('#web');
    await p.run(1000);
    const resources = (await p.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name)))
      .filter((u) => !p.browserOwnRequests.includes(u));
    assert.deepEqual(p.requests, [r.url], 'the page itself is the only request');
    assert.deepEqual(p.foreignRequests(), []);
    assert.deepEqual(resources, []);
    assert.deepEqual(await p.pageErrors(), []);
  });
}
