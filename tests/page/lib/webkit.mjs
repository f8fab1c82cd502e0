// The webkit engine of the page harness: WebKitGTK 4.1's MiniBrowser driven
// by Debian's WebKitWebDriver through selenium-webdriver. The browser's only
// way out is a proxy of ours on loopback, which serves the page at the
// stand-in origin with the fake clock and the fake bridge injected as its
// first script, records every other request and answers it with nothing.
// Needs a display: the tier runs inside tests/e2e/isolated.sh.

import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { pathToFileURL } from 'node:url';
import { Builder, By, Origin } from 'selenium-webdriver';
import {
  PAGE_URL, T0, VIEWPORT, PageBase, fakeBridge, findOnPath, pagePath,
} from './harness.mjs';
import { fakeClock } from './fake-clock.mjs';

const MINIBROWSER_DIRS = ['/usr/lib/x86_64-linux-gnu', '/usr/lib/aarch64-linux-gnu', '/usr/lib'];

const BROWSER_CHROME_CSS = `headerbar *, toolbar *, entry, button, box > *:not(scrolledwindow) {
  min-width: 0; min-height: 0; padding: 0; margin: 0; font-size: 1px; -gtk-icon-transform: scale(0.05);
}
`;

function miniBrowserPath() {
  if (process.env.QM_MINIBROWSER) return process.env.QM_MINIBROWSER;
  for (const dir of MINIBROWSER_DIRS) {
    const candidate = path.join(dir, 'webkit2gtk-4.1', 'MiniBrowser');
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error('no MiniBrowser of webkit2gtk-4.1: install libwebkit2gtk-4.1-0 or set QM_MINIBROWSER');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForDriver(port, child) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${child.exitCode}`);
    try {
      const reply = await fetch(`http://127.0.0.1:${port}/status`);
      if (reply.ok) return;
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('WebKitWebDriver did not answer within 20 s');
}

// The page with the fake clock, the fake bridge and the test's own init
// script run first; the script element removes itself.
function injectedPage(cfg, extraInit) {
  const html = fs.readFileSync(pagePath, 'utf8');
  const init = [
    // Uncaught errors and console errors, as the chromium engine collects them.
    `(${collectErrors})();`,
    `(${fakeClock})(${T0});`,
    `(${fakeBridge})(${JSON.stringify(cfg)});`,
    extraInit ? `(${extraInit})();` : '',
    'document.currentScript.remove();',
  ].join('\n');
  const marker = '<meta charset="utf-8">';
  const at = html.toLowerCase().indexOf(marker);
  if (at < 0) throw new Error(`${pagePath} has no ${marker}`);
  const split = at + marker.length;
  return `${html.slice(0, split)}<script>${init}</script>${html.slice(split)}`;
}

function collectErrors() {
  const errors = [];
  Object.defineProperty(window, '__pageErrors', { value: errors, enumerable: false });
  window.addEventListener('error', (e) => errors.push(String(e.error || e.message)));
  window.addEventListener('unhandledrejection', (e) => errors.push(`unhandled rejection: ${e.reason}`));
  const consoleError = console.error.bind(console);
  console.error = (...args) => { errors.push(args.map(String).join(' ')); consoleError(...args); };
}

// One MiniBrowser for a test file, and a second one, started when a test
// first needs it, for a desktop that asks for less motion (GTK's animation
// setting off, which WebKitGTK reports as prefers-reduced-motion: reduce).
export async function launchBrowser() {
  const sessions = { normal: await startSession(false), reduce: null };
  return {
    async open(cfg, options) {
      let session = sessions.normal;
      if (options.reducedMotion === 'reduce') {
        sessions.reduce = sessions.reduce || await startSession(true);
        session = sessions.reduce;
      }
      const page = new WebKitPage(session);
      await page.load(cfg, options);
      return page;
    },
    async close() {
      for (const session of Object.values(sessions)) if (session) await session.close();
    },
  };
}

async function startSession(reducedMotion) {
  const driverPath = findOnPath(['WebKitWebDriver']);
  if (!driverPath) throw new Error('no WebKitWebDriver on PATH: install webkit2gtk-driver');
  if (!process.env.DISPLAY) throw new Error('the webkit engine needs a display: run through tests/e2e/isolated.sh');

  // The proxy: the page under test at PAGE_URL, nothing anywhere else.
  const state = { html: '', requests: [] };
  const proxy = http.createServer((req, res) => {
    const url = req.url.startsWith('/') ? `http://${req.headers.host}${req.url}` : req.url;
    // MiniBrowser's own window asks for the site's icon; the page never does.
    if (url === 'http://quillmere.test/favicon.ico') {
      res.writeHead(404).end();
      return;
    }
    state.requests.push(url);
    if (url === PAGE_URL) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(state.html);
    } else {
      res.destroy();
    }
  });
  proxy.on('connect', (req, socket) => { state.requests.push(`connect ${req.url}`); socket.destroy(); });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));

  // MiniBrowser's toolbar would keep its window wider than the narrow cases
  // need: a GTK style sheet of the browser's own (its web content is not
  // styled by GTK) shrinks its controls to nothing.
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-page-webkit-'));
  fs.mkdirSync(path.join(tmp, 'config', 'gtk-3.0'), { recursive: true });
  fs.writeFileSync(path.join(tmp, 'config', 'gtk-3.0', 'gtk.css'), BROWSER_CHROME_CSS);
  if (reducedMotion) {
    fs.writeFileSync(path.join(tmp, 'config', 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-enable-animations=false\n');
  }
  const port = await freePort();
  const child = spawn(driverPath, [`--port=${port}`], {
    stdio: ['ignore', 'ignore', 'inherit'],
    env: { ...process.env, XDG_CONFIG_HOME: path.join(tmp, 'config') },
  });
  let driver;
  try {
    await waitForDriver(port, child);
    driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({
      browserName: 'MiniBrowser',
      'webkitgtk:browserOptions': { binary: miniBrowserPath(), args: ['--automation'] },
      proxy: { proxyType: 'manual', httpProxy: `127.0.0.1:${proxy.address().port}`,
        sslProxy: `127.0.0.1:${proxy.address().port}` },
    }).build();
    // WebDriver's own script timer runs on the page's (fake) clock, so it must
    // lie beyond any time a test moves the clock on; node's test timeout
    // still ends a script that really hangs.
    await driver.manage().setTimeouts({ script: 2 ** 31 - 1, pageLoad: 30000 });
  } catch (error) {
    child.kill();
    proxy.close();
    fs.rmSync(tmp, { recursive: true, force: true });
    throw error;
  }

  return {
    driver,
    state,
    tmp,
    viewport: null,
    frame: null,
    async close() {
      await driver.quit().catch(() => {});
      child.kill();
      proxy.close();
      fs.rmSync(tmp, { recursive: true, force: true });
    },
  };
}

class WebKitPage extends PageBase {
  constructor(browser) {
    super();
    this.browser = browser;
    this.driver = browser.driver;
    this.requests = [];
    // MiniBrowser's window asks for the site's icon itself, and the page's
    // resource timing lists that load; the program's web view keeps no icons.
    this.browserOwnRequests = ['http://quillmere.test/favicon.ico'];
  }

  async load(cfg, { viewport = VIEWPORT, url = 'route', extraInit = null }) {
    const { driver, state } = this.browser;
    await driver.get('about:blank');
    await this.setViewport(viewport);
    const html = injectedPage(cfg, extraInit);
    state.requests = this.requests;
    let address = PAGE_URL;
    if (url === 'file') {
      // The same page from a file: a copy of it with the first script added.
      const file = path.join(this.browser.tmp, 'index.html');
      fs.writeFileSync(file, html);
      address = pathToFileURL(file).href;
      this.requests.push(pathToFileURL(pagePath).href);
    } else {
      state.html = html;
    }
    await driver.get(address);
    // The pointer stays where the last page left it: start away from the card.
    await this.mouseAway();
  }

  // The window is sized so that its web view has the given inner size.
  async setViewport({ width, height }) {
    const { driver } = this.browser;
    const key = `${width}x${height}`;
    if (this.browser.viewport === key) return;
    // The window is larger than its web view by the browser's own frame.
    const frame = this.browser.frame || { width: 0, height: 0 };
    let rect = { width: width + frame.width, height: height + frame.height };
    for (let i = 0; i < 5; i += 1) {
      await driver.manage().window().setRect(rect);
      // The web view takes its new size a moment after the window; a size
      // that stays off for a second is the browser's own toolbar and frame.
      let inner;
      for (let wait = 0; wait < 20; wait += 1) {
        inner = await driver.executeScript('return [innerWidth, innerHeight];');
        if (inner[0] === width && inner[1] === height) {
          this.browser.viewport = key;
          this.browser.frame = { width: rect.width - width, height: rect.height - height };
          return;
        }
        await new Promise((r) => setTimeout(r, 50));
      }
      rect = { width: rect.width + width - inner[0], height: rect.height + height - inner[1] };
    }
    throw new Error(`could not give the web view ${key}`);
  }

  async close() {
    await this.driver.get('about:blank');
  }

  async evaluate(fn, arg) {
    const script = `const done = arguments[arguments.length - 1];
      try {
        Promise.resolve((${fn})(arguments[0])).then(
          (v) => done({ value: v === undefined ? null : v }),
          (e) => done({ error: String((e && e.stack) || e) }));
      } catch (e) { done({ error: String((e && e.stack) || e) }); }`;
    const reply = await this.driver.executeAsyncScript(script, arg === undefined ? null : arg);
    if (reply.error !== undefined) throw new Error(`in the page: ${reply.error}`);
    return reply.value;
  }

  async run(ms) { await this.evaluate((t) => window.__clock.runFor(t), ms); }

  async jump(ms) { await this.evaluate((t) => window.__clock.fastForward(t), ms); }

  async click(selector) { await this.driver.findElement(By.css(selector)).click(); }

  async hover(selector) {
    const element = await this.driver.findElement(By.css(selector));
    await this.driver.actions().move({ origin: element }).perform();
  }

  async mouseAway() {
    await this.driver.actions().move({ x: 0, y: 0, origin: Origin.VIEWPORT }).perform();
  }

  async title() { return this.driver.getTitle(); }

  async pageErrors() { return this.evaluate(() => [...window.__pageErrors]); }

  // As with animations disabled: endless ones held at their start, others finished.
  async screenshot(file) {
    await this.evaluate(() => {
      for (const a of document.getAnimations()) {
        if (a.effect.getTiming().iterations === Infinity) { a.pause(); a.currentTime = 0; } else a.finish();
      }
      // The screenshot shows the last painted frame: wait for one with the page as it is now.
      return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    });
    fs.writeFileSync(file, Buffer.from(await this.driver.takeScreenshot(), 'base64'));
    await this.evaluate(() => {
      for (const a of document.getAnimations()) if (a.playState === 'paused') a.play();
    });
  }
}
