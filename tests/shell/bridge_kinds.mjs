// The injected bridge (src/shell/gtk/bridge_script.hpp) run against stand-ins of the page's
// globals, settled as the shell settles it: a caller that asks withKind gets { message, kind },
// every other caller the words alone, on the message channel and on the posted path.
import assert from "node:assert/strict";
import fs from "node:fs";

const header = fs.readFileSync(process.argv[2], "utf8");
const script = header.slice(header.indexOf('R"JS(') + 5, header.indexOf(')JS"'));
const g = globalThis;
g.window = g;
g.webkit = { messageHandlers: { tavvel: { postMessage() {} } } };
g.document = { addEventListener() {} };
g.Element = class {};
const posted = new Map([
  ["too_big", () => new Response(JSON.stringify("The file is larger than the 64 MiB limit."), {
    status: 400, headers: { "Content-Type": "application/json", "Tavvel-Error-Kind": "too_large" } })],
  // An answer from a shell that sends no kind.
  ["bare", () => new Response(JSON.stringify("Command bare not found"), {
    status: 400, headers: { "Content-Type": "application/json" } })],
]);
g.fetch = (url) => Promise.resolve(posted.get(decodeURIComponent(url.slice("/__invoke/".length)))());
new Function(script)();
const api = g.__TAVVEL__;
const bridge = g.__TAVVEL_BRIDGE__;
const outcome = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));

const cases = [
  // [options, settled kind, what the caller receives]
  [undefined, "cancelled", "download cancelled"],
  [{}, "cancelled", "download cancelled"],
  [{ withKind: true }, "cancelled", { message: "download cancelled", kind: "cancelled" }],
  [{ withKind: true }, "a_kind_from_a_newer_core", { message: "download cancelled", kind: "a_kind_from_a_newer_core" }],
  [{ withKind: true }, undefined, { message: "download cancelled", kind: "other" }],
  [{ withKind: true }, "", { message: "download cancelled", kind: "other" }],
];
let id = 0;
for (const [options, kind, expected] of cases) {
  const p = outcome(api.invoke("download_hf_model", {}, options));
  bridge.settle(++id, false, "download cancelled", kind);
  assert.deepEqual(await p, { ok: false, e: expected }, JSON.stringify(options) + " " + kind);
}
const answered = outcome(api.invoke("list", {}, { withKind: true }));
bridge.settle(++id, true, [1, 2], "other");
assert.deepEqual(await answered, { ok: true, v: [1, 2] });

assert.deepEqual(await outcome(api.invoke(7, {}, { withKind: true })),
  { ok: false, e: { message: "The command name must be a text.", kind: "other" } });
assert.deepEqual(await outcome(api.invoke(7, {})), { ok: false, e: "The command name must be a text." });

const bytes = new Uint8Array([1, 2]);
assert.deepEqual(await outcome(api.invoke("too_big", bytes)),
  { ok: false, e: "The file is larger than the 64 MiB limit." });
assert.deepEqual(await outcome(api.invoke("too_big", bytes, { withKind: true })),
  { ok: false, e: { message: "The file is larger than the 64 MiB limit.", kind: "too_large" } });
assert.deepEqual(await outcome(api.invoke("bare", bytes, { withKind: true })),
  { ok: false, e: { message: "Command bare not found", kind: "other" } });
console.log("bridge kinds: every case as expected");
