/*
 * Holds, as one C++ string, the JavaScript through which page code calls the core and hears its
 * events. A call with JSON arguments is posted on the message channel under a numeric id and waits
 * in a pending map; a call with bytes goes out as a fetch POST under /__invoke/, and its response
 * settles the promise directly. For the first kind the window later evaluates settle or
 * settleBytes with that id, and emit for an event. The maps and counters live in the script's
 * closure, so a new document starts with empty maps and ids from 1 again.
 */
#pragma once
// The page side of the bridge, injected into the main frame of the private origin before
// any page script runs. "@KEY@" is replaced by the launch's bridge key, which only this
// script holds: a message without it is refused. The key never reaches an object or a
// function that page code can replace or observe.

namespace tavvel_lib::shell::gtk {

// A C++ raw string with the delimiter JS: the script must not contain that closing sequence
// itself. `message` pastes the key between JSON quotes without escaping, so the key has to stay
// plain characters, as the hex digits of random_key are. An answer removes its entry from
// `pending` before it settles the promise, so a second answer for the same id does nothing. Each
// `listen` posts one listen command, and its unlisten function posts the matching command the
// first time only, because a second mapDelete finds nothing; the window relies on these pairs for
// its count of listeners.
inline constexpr const char* kBridgeScript = R"JS((() => {
  "use strict";
  const key = "@KEY@";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavvel;
  if (!channel || window.__TAVVEL__) return;

  // Everything the key passes through is taken now, before any page script runs: page code
  // may later replace globals, patch prototypes or add getters and setters to
  // Object.prototype, and none of that may see the key. `uncurry(f, self, a)` runs
  // `f` on `self` without looking up `call`, `then` or the like at call time.
  const uncurry = Function.prototype.call.bind(Function.prototype.call);
  // Two arguments at most, passed one by one: spreading would run the array iterator.
  const method = (proto, name) => {
    const f = proto[name];
    return (self, a, b) => uncurry(f, self, a, b);
  };
  const getter = (proto, name) => {
    const get = Object.getOwnPropertyDescriptor(proto, name).get;
    return (self) => uncurry(get, self);
  };
  const post = Function.prototype.bind.call(channel.postMessage, channel);
  const stringify = JSON.stringify;
  const fetchPage = window.fetch;
  const encode = encodeURIComponent;
  const keysOf = Object.keys;
  const create = Object.create;
  const bare = () => create(null);
  const PromiseOf = Promise;
  const then = method(Promise.prototype, "then");
  const readJson = method(Response.prototype, "json");
  const readBuffer = method(Response.prototype, "arrayBuffer");
  const responseOk = getter(Response.prototype, "ok");
  const responseHeaders = getter(Response.prototype, "headers");
  const headerGet = method(Headers.prototype, "get");
  const fromBase64 = window.atob;
  const charCode = method(String.prototype, "charCodeAt");
  const Bytes = Uint8Array;
  const isView = ArrayBuffer.isView;
  const bufferLength = getter(ArrayBuffer.prototype, "byteLength");
  const mapGet = method(Map.prototype, "get");
  const mapSet = method(Map.prototype, "set");
  const mapDelete = method(Map.prototype, "delete");
  const mapValues = method(Map.prototype, "values");
  const arrayFrom = Array.from;

  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  function isBytes(v) {
    if (isView(v)) return true;
    try {
      bufferLength(v);
      return true;
    } catch (e) {
      return false;
    }
  }

  // The envelope is written here: an object holding the key would pass through
  // JSON.stringify's toJSON look-ups on Object.prototype. The arguments follow on the next
  // line (stringify never writes a bare line feed), so the core reads them on their own.
  function message(id, cmd, args, headers) {
    const argsText = stringify(args);
    const headersText = stringify(headers);
    return '{"key":"' + key + '","id":' + id + ',"cmd":' + stringify(cmd) +
      (headersText === undefined ? "" : ',"headers":' + headersText) + "}\n" +
      (argsText === undefined ? "null" : argsText);
  }

  // A failure rejects with its words; a caller that sets `withKind` gets { message, kind }
  // instead, the kind being the core's wire name for the failure ("other" when it has none).
  function failure(withKind, message, kind) {
    return withKind ? { message, kind: typeof kind === "string" && kind !== "" ? kind : "other" } : message;
  }

  function invoke(cmd, args, options) {
    if (args === undefined) args = {};
    const headers = (options && options.headers) || {};
    const withKind = !!(options && options.withKind);
    if (typeof cmd !== "string")
      return new PromiseOf((resolve, reject) => reject(failure(withKind, "The command name must be a text.")));
    if (isBytes(args)) {
      // Objects without a prototype: fetch reads every member of its options and headers,
      // inherited ones too, and would otherwise run page getters next to the key.
      const sent = bare();
      const names = keysOf(headers);
      for (let i = 0; i < names.length; i++) sent[names[i]] = "" + headers[names[i]];
      sent["Tavvel-Bridge-Key"] = key;
      const init = bare();
      init.method = "POST";
      init.body = args;
      init.headers = sent;
      return then(fetchPage("/__invoke/" + encode(cmd), init), (r) => {
        // A raw reply (a file's bytes) comes as they are, not as JSON.
        if (responseOk(r) && headerGet(responseHeaders(r), "Content-Type") === "application/octet-stream")
          return then(readBuffer(r), (buffer) => new Bytes(buffer));
        return then(readJson(r), (body) => {
          if (responseOk(r)) return body;
          throw failure(withKind, body, headerGet(responseHeaders(r), "Tavvel-Error-Kind"));
        });
      });
    }
    return new PromiseOf((resolve, reject) => {
      const id = nextCall++;
      mapSet(pending, id, { resolve, reject, withKind });
      try {
        post(message(id, cmd, args, headers));
      } catch (e) {
        mapDelete(pending, id);
        reject(failure(withKind, String(e)));
      }
    });
  }

  function settle(id, ok, value, kind) {
    const p = mapGet(pending, id);
    if (!p) return;
    mapDelete(pending, id);
    if (ok) p.resolve(value);
    else p.reject(failure(p.withKind, value, kind));
  }

  // A raw reply sent through the message channel arrives as Base64 and leaves as bytes.
  function settleBytes(id, text) {
    const p = mapGet(pending, id);
    if (!p) return;
    mapDelete(pending, id);
    const binary = fromBase64(text);
    const out = new Bytes(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = charCode(binary, i);
    p.resolve(out);
  }

  function emit(event, payload) {
    const handlers = mapGet(listeners, event);
    if (!handlers) return;
    const all = arrayFrom(mapValues(handlers));
    for (let i = 0; i < all.length; i++) {
      const handler = all[i];
      try {
        handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  function listen(event, handler) {
    let handlers = mapGet(listeners, event);
    if (!handlers) mapSet(listeners, event, (handlers = new Map()));
    const id = nextListener++;
    mapSet(handlers, id, handler);
    const unlisten = () => {
      if (mapDelete(handlers, id)) then(invoke("plugin:event|unlisten", { event }), undefined, () => {});
    };
    return then(invoke("plugin:event|listen", { event }), () => unlisten);
  }

  // Links that ask for a new window open in the system's browser instead (https only; the
  // shell refuses the rest).
  document.addEventListener("click", (e) => {
    const a = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!a || a.target !== "_blank") return;
    const href = a.href;
    if (!/^(https?:\/\/|mailto:|tel:)/i.test(href)) return;
    e.preventDefault();
    then(invoke("plugin:shell|open", { path: href }), undefined, (err) => console.warn(err));
  }, true);

  const api = Object.freeze({ invoke, listen });
  const internal = Object.freeze({ settle, settleBytes, emit });
  Object.defineProperty(window, "__TAVVEL__", { value: api });
  Object.defineProperty(window, "__TAVVEL_BRIDGE__", { value: internal });
})();)JS";

}  // namespace tavvel_lib::shell::gtk
