// A fake clock for engines without one of their own: injected as the first
// script of the page, it replaces the timers, Date and performance.now, with
// time standing still at t0 until the test moves it. The same operations as
// Playwright's clock: runFor (every timer due on the way, in order, with the
// page's promises settled between two timers) and fastForward (a jump that
// fires each due timer at most once).
export function fakeClock(t0) {
  const RealDate = Date;
  const channel = new MessageChannel();
  const waiting = [];
  channel.port1.onmessage = () => waiting.shift()();
  // A real task later, so every promise reaction queued so far has run.
  const settle = () => new Promise((resolve) => { waiting.push(resolve); channel.port2.postMessage(0); });
  const started = performance.now();

  let now = t0;
  let nextId = 1;
  const timers = new Map();

  function add(fn, delay, args, repeat) {
    const id = nextId++;
    const ms = Math.max(0, Number(delay) || 0);
    timers.set(id, { id, at: now + ms, fn, args, every: repeat ? Math.max(1, ms) : 0 });
    return id;
  }

  function fire(timer) {
    if (timer.every) timer.at += timer.every; else timers.delete(timer.id);
    try {
      if (typeof timer.fn === 'function') timer.fn(...timer.args);
    } catch (error) {
      // Reported as the page's own uncaught error would be.
      setTimeoutReal(() => { throw error; });
    }
  }

  function due(limit) {
    let first = null;
    for (const timer of timers.values()) {
      if (timer.at <= limit && (!first || timer.at < first.at || (timer.at === first.at && timer.id < first.id))) {
        first = timer;
      }
    }
    return first;
  }

  const setTimeoutReal = window.setTimeout.bind(window);
  window.setTimeout = (fn, delay, ...args) => add(fn, delay, args, false);
  window.setInterval = (fn, delay, ...args) => add(fn, delay, args, true);
  window.clearTimeout = (id) => { timers.delete(id); };
  window.clearInterval = (id) => { timers.delete(id); };

  function FakeDate(...args) {
    if (!new.target) return new RealDate(now).toString();
    return args.length ? new RealDate(...args) : new RealDate(now);
  }
  FakeDate.prototype = RealDate.prototype;
  FakeDate.now = () => now;
  FakeDate.parse = RealDate.parse;
  FakeDate.UTC = RealDate.UTC;
  window.Date = FakeDate;
  Object.defineProperty(performance, 'now', { value: () => started + (now - t0), configurable: true });

  Object.defineProperty(window, '__clock', {
    enumerable: false,
    value: {
      async runFor(ms) {
        const target = now + ms;
        await settle();
        for (let timer = due(target); timer; timer = due(target)) {
          now = Math.max(now, timer.at);
          fire(timer);
          await settle();
        }
        now = target;
        await settle();
      },
      async fastForward(ms) {
        now += ms;
        const ready = [...timers.values()].filter((t) => t.at <= now).sort((a, b) => a.at - b.at || a.id - b.id);
        for (const timer of ready) {
          if (timer.every) timer.at = now;
          fire(timer);
        }
        await settle();
      },
    },
  });
}
