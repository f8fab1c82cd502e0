// The chromium engine of the page harness: Debian's chromium driven by
// playwright-core, the page served at the stand-in origin through a route,
// and Playwright's fake clock.

import fs from 'node:fs';
import { chromium } from 'playwright-core';
import {
  PAGE_URL, T0, VIEWPORT, PageBase, fakeBridge, findOnPath, pagePath, pageFileUrl,
} from './harness.mjs';

const INSTALL_MARGIN = 60000;

function chromiumPath() {
  const found = process.env.QM_CHROMIUM || findOnPath(['chromium', 'chromium-browser']);
  if (!found) {
    throw new Error('no chromium on PATH: install it (apt-get install -y chromium) or set QM_CHROMIUM');
  }
  return found;
}

// A plain launch: Playwright gives every launch a fresh temporary user data
// dir of its own (and removes it on close), and adds --no-sandbox for root.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-gpu',
      '--disable-quic',
    ],
  });
  return {
    open: (cfg, options) => openPage(browser, cfg, options),
    close: () => browser.close(),
  };
}

async function openPage(browser, cfg, { viewport = VIEWPORT, url = 'route', extraInit = null, reducedMotion = 'no-preference' }) {
  const context = await browser.newContext({ viewport, colorScheme: 'dark', locale: 'en-US', reducedMotion });
  const requests = [];
  context.on('request', (request) => requests.push(request.url()));
  const html = fs.readFileSync(pagePath);
  await context.route('**/*', (route) => {
    const u = route.request().url();
    if (u === PAGE_URL) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html });
    }
    if (u === pageFileUrl) return route.continue();
    return route.abort();
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  // install() lets time flow until pauseAt(); the margin keeps a slow,
  // loaded machine from having passed the pause point already.
  await page.clock.install({ time: T0 - INSTALL_MARGIN });
  await page.clock.pauseAt(T0);
  await page.addInitScript(fakeBridge, cfg);
  if (extraInit) await page.addInitScript(extraInit);
  await page.goto(url === 'file' ? pageFileUrl : PAGE_URL);
  return new ChromiumPage(context, page, requests, errors);
}

class ChromiumPage extends PageBase {
  constructor(context, page, requests, errors) {
    super();
    this.context = context;
    this.page = page;
    this.requests = requests;
    this.errors = errors; // uncaught page errors and console errors
  }

  async close() { await this.context.close(); }

  async evaluate(fn, arg) { return this.page.evaluate(fn, arg); }

  async run(ms) { await this.page.clock.runFor(ms); }

  async jump(ms) { await this.page.clock.fastForward(ms); }

  async click(selector) { await this.page.click(selector); }

  async hover(selector) { await this.page.hover(selector); }

  async mouseAway() { await this.page.mouse.move(0, 0); }

  async title() { return this.page.title(); }

  async pageErrors() { return [...this.errors]; }

  async screenshot(file) { await this.page.screenshot({ path: file, animations: 'disabled' }); }
}
