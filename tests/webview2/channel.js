// The page side of the stand-in, added before any script of the host's to
// every document (and frame): window.chrome.webview over the DevTools
// bindings __qmStandinPost and __qmStandinAsk, and the permission requests
// the runtime would raise (geolocation, camera, microphone, notifications),
// asked of the host before the browser's own code runs, where the browser
// would raise them at all.
(() => {
  const post = window.__qmStandinPost;
  const ask = window.__qmStandinAsk;
  if (!post || !ask || (window.chrome && window.chrome.webview)) return;
  const target = new EventTarget();
  const webview = Object.freeze({
    postMessage(message) { post(JSON.stringify(message === undefined ? null : message)); },
    addEventListener: (type, listener, options) => target.addEventListener(type, listener, options),
    removeEventListener: (type, listener, options) => target.removeEventListener(type, listener, options),
  });
  Object.defineProperty(window, '__qmStandinDeliver', {
    value: (data) => { target.dispatchEvent(new MessageEvent('message', { data, source: null })); },
  });
  if (!window.chrome) window.chrome = {};
  Object.defineProperty(window.chrome, 'webview', { value: webview, enumerable: true });

  const answers = new Map();
  let next = 1;
  Object.defineProperty(window, '__qmStandinAnswer', {
    value: (id, state) => { const resolve = answers.get(id); answers.delete(id); if (resolve) resolve(state); },
  });
  const request = (kind) => new Promise((resolve) => {
    const id = next++;
    answers.set(id, resolve);
    ask(JSON.stringify({ id, kind }));
  });
  const geolocation = navigator.geolocation;
  if (geolocation) {
    for (const name of ['getCurrentPosition', 'watchPosition']) {
      const original = geolocation[name].bind(geolocation);
      geolocation[name] = (success, failure, options) => {
        // Refused by Chromium itself outside a secure context, as notifications are (below).
        const asked = window.isSecureContext ? request('geolocation') : Promise.resolve('deny');
        asked.then((state) => {
          if (state === 'allow') original(success, failure, options);
          else if (failure) failure({ code: 1, message: 'User denied Geolocation' });
        });
        return 0;
      };
    }
  }
  const media = navigator.mediaDevices;
  if (media && media.getUserMedia) {
    const original = media.getUserMedia.bind(media);
    media.getUserMedia = (constraints) => {
      const kinds = [];
      if (constraints && constraints.video) kinds.push('camera');
      if (constraints && constraints.audio) kinds.push('microphone');
      return Promise.all(kinds.map(request)).then((states) => {
        if (states.every((state) => state === 'allow')) return original(constraints);
        throw new DOMException('Permission denied', 'NotAllowedError');
      });
    };
  }
  // The top document's title, as it changes (DocumentTitleChanged).
  const title = window.__qmStandinTitle;
  if (title && window === window.top) {
    let last = null;
    const report = () => {
      if (document.title !== last) {
        last = document.title;
        title(last);
      }
    };
    new MutationObserver(report).observe(document, { subtree: true, childList: true, characterData: true });
  }
  // A document that is no secure context (plain http off loopback) may not
  // ask for notifications: Chromium answers "denied" itself and the host's
  // PermissionRequested is never raised ("Deprecating Powerful Features on
  // Insecure Origins", chromium.org; the Notifications standard since
  // whatwg/notifications#93). A browser switch that counts the origin as
  // secure changes isSecureContext, and so this answer.
  if (window.Notification && Notification.requestPermission) {
    Notification.requestPermission = () =>
      window.isSecureContext
        ? request('notifications').then((state) => (state === 'allow' ? 'granted' : 'denied'))
        : Promise.resolve('denied');
  }
})();
