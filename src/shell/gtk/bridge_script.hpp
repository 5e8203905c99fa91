#pragma once
// The page side of the bridge, injected into the main frame of the private origin before
// any page script runs. "@KEY@" is replaced by the launch's bridge key, which only this
// script holds: a message without it is refused.

namespace tavvel_lib::shell::gtk {

inline constexpr const char* kBridgeScript = R"JS((() => {
  "use strict";
  const key = "@KEY@";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavvel;
  if (!channel || window.__TAVVEL__) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  function isBytes(v) {
    return v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  }

  function invoke(cmd, args, options) {
    if (args === undefined) args = {};
    const headers = (options && options.headers) || {};
    if (isBytes(args)) {
      const sent = Object.assign({}, headers, { "Tavvel-Bridge-Key": key });
      return fetch("/__invoke/" + encodeURIComponent(cmd), { method: "POST", body: args, headers: sent })
        .then((r) => r.json().then((body) => (r.ok ? body : Promise.reject(body))));
    }
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      try {
        // The arguments follow the first line: stringify never writes a bare line feed.
        post(stringify({ key, id, cmd, headers }) + "\n" + stringify(args));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function settle(id, ok, value) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    (ok ? p.resolve : p.reject)(value);
  }

  function emit(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of Array.from(handlers.values())) {
      try {
        handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  async function listen(event, handler) {
    let handlers = listeners.get(event);
    if (!handlers) listeners.set(event, (handlers = new Map()));
    const id = nextListener++;
    handlers.set(id, handler);
    await invoke("plugin:event|listen", { event });
    return () => {
      if (handlers.delete(id)) invoke("plugin:event|unlisten", { event }).catch(() => {});
    };
  }

  // Links that ask for a new window open in the system's browser instead (https only; the
  // shell refuses the rest).
  document.addEventListener("click", (e) => {
    const a = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!a || a.target !== "_blank") return;
    const href = a.href;
    if (!/^(https?:\/\/|mailto:|tel:)/i.test(href)) return;
    e.preventDefault();
    invoke("plugin:shell|open", { path: href }).catch((err) => console.warn(err));
  }, true);

  const api = Object.freeze({ invoke, listen });
  const internal = Object.freeze({ settle, emit });
  Object.defineProperty(window, "__TAVVEL__", { value: api });
  Object.defineProperty(window, "__TAVVEL_BRIDGE__", { value: internal });
})();)JS";

}  // namespace tavvel_lib::shell::gtk
