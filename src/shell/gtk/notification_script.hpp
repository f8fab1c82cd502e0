#pragma once
// The service page's Notification where the engine refuses it one (see
// shell/page_notifications.hpp): a user script in the page's own world, in
// the top frame of the service's origin only, from the document's start.
//
// It is the web API as a page that was granted sees it: permission
// "granted", requestPermission() answering "granted" (promise and callback),
// the constructor with the title, body, tag, silent and data, close(), and
// the show, click, close and error events as on-properties and listeners.
// Each call goes to the program through the message handler below, with the
// run's token. Every frame can reach a message handler, so the token lives
// in this script's closure only: nothing the page can read holds it, and the
// handler and the functions the script calls later are taken at the start,
// before any page script runs.

#include "shell/message_bridge.hpp"

#include <string>
#include <string_view>

namespace qm::shell::gtk {

inline constexpr const char* notification_handler = "quillmereNotifications";

inline constexpr std::string_view notification_script_head = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.quillmereNotifications;
  if (!handler || window.top !== window) return;
  const token = )JS";

inline constexpr std::string_view notification_script_tail = R"JS(;
  const post = handler.postMessage.bind(handler);
  const later = setTimeout;
  const types = ['show', 'click', 'close', 'error'];
  const on = new WeakMap();            // a notification's on-properties
  const shown = new Map();             // the desktop's id -> the notification it shows
  let listening = false;
  let happened;                        // (notification, event): what the desktop did with it

  // The desktop's clicks and closes, for as long as the page lives.
  const listen = () => post({ token, op: 'listen' }).then((events) => {
    for (let i = 0; i < events.length; i++) {
      const notification = shown.get(events[i].id);
      if (notification) happened(notification, events[i].event);
    }
    listen();
  }, () => later(listen, 1000));

  class Notification extends EventTarget {
    #title; #body; #tag; #silent; #data; #id = 0; #closed = false;

    constructor(title, options) {
      super();
      if (arguments.length < 1) throw new TypeError("Notification needs a title");
      const o = options == null ? {} : options;
      this.#title = String(title);
      this.#body = o.body === undefined ? '' : String(o.body);
      this.#tag = o.tag === undefined ? '' : String(o.tag);
      this.#silent = o.silent === undefined || o.silent === null ? null : Boolean(o.silent);
      this.#data = o.data === undefined ? null : o.data;
      on.set(this, {});
      for (const type of types)
        this.addEventListener(type, (event) => {
          const handler = on.get(this)[type];
          if (typeof handler === 'function') handler.call(this, event);
        });
      post({ token, op: 'show', title: this.#title, body: this.#body, tag: this.#tag, silent: this.#silent === true })
        .then((id) => {
          if (this.#closed) { post({ token, op: 'close', id }); return; }
          // A notification with the same tag takes the earlier one's place.
          const earlier = shown.get(id);
          if (earlier) earlier.#replaced();
          this.#id = id;
          shown.set(id, this);
          if (!listening) { listening = true; listen(); }
          this.#fire('show');
        }, () => { this.#closed = true; this.#fire('error'); });
    }

    static get permission() { return 'granted'; }
    static get maxActions() { return 0; }
    static requestPermission(callback) {
      if (typeof callback === 'function') later(() => callback('granted'), 0);
      return new Promise((resolve) => resolve('granted'));
    }

    get title() { return this.#title; }
    get body() { return this.#body; }
    get tag() { return this.#tag; }
    get silent() { return this.#silent; }
    get data() { return this.#data; }
    get dir() { return 'auto'; }
    get lang() { return ''; }
    get icon() { return ''; }

    close() {
      if (this.#closed) return;
      this.#closed = true;
      if (this.#id) { shown.delete(this.#id); post({ token, op: 'close', id: this.#id }); }
      later(() => this.#fire('close'), 0);
    }

    // A click on it, or the notification gone from the desktop.
    static {
      happened = (notification, event) => {
        if (notification.#closed) return;
        if (event === 'close') { notification.#closed = true; shown.delete(notification.#id); }
        notification.#fire(event);
      };
    }

    #replaced() { this.#closed = true; this.#id = 0; }
    #fire(type) { this.dispatchEvent(new Event(type, { cancelable: type === 'click' })); }
  }
  for (const type of types)
    Object.defineProperty(Notification.prototype, 'on' + type, {
      get() { return on.get(this)[type] || null; },
      set(handler) { on.get(this)[type] = typeof handler === 'function' ? handler : null; },
      enumerable: true, configurable: true,
    });
  Object.defineProperty(Notification.prototype, Symbol.toStringTag, { value: 'Notification' });
  Object.defineProperty(window, 'Notification', { value: Notification, writable: true, configurable: true });
})();)JS";

// The script, with this run's token.
inline std::string notification_script(std::string_view token) {
    std::string script(notification_script_head);
    script.append(script_string(token)).append(notification_script_tail);
    return script;
}

} // namespace qm::shell::gtk
