// Builds the bundle with vite (arguments passed on, e.g. --logLevel warn) and prints its
// size, raw and brotli-compressed as the program embeds it, so growth shows in every build:
// every script and style chunk, what the page loads before its first paint (the page, the
// files it names, and the chunks the entry imports statically), and the whole bundle.
// Before that it refuses sources that could put text into the page as HTML, and after it
// checks in vite's manifest that every screen is a chunk of its own reached only by import().
import { readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { build } from "vite";
import { htmlSinks } from "./html-sinks.mjs";

const found = htmlSinks("src");
if (found.length > 0) {
  for (const f of found) console.error(`${f.file}:${f.line}: ${f.name} may put text into the page as HTML; build the nodes with core/dom.ts or core/markdown-dom.ts`);
  process.exit(1);
}

const args = process.argv.slice(2);
const at = args.indexOf("--logLevel");
const logLevel = at >= 0 ? args[at + 1] : undefined;
await build({ ...(logLevel ? { logLevel } : {}), build: { manifest: true } });

const out = process.env.TAVVEL_FRONTEND_OUT ?? "dist";

// The screens that load only when the page asks for them: each is a dynamic entry, and no
// chunk the entry reaches by static imports imports it (which would pull it in before the
// paint). A screen's own later chunks may share code with it.
const SCREENS = [
  "src/panels/runner/runner.ts",
  "src/panels/playbook/check.ts",
  "src/panels/updates/updates.ts",
  "src/panels/library/library.ts",
  "src/panels/library/editor.ts",
  "src/panels/import/import.ts",
  "src/panels/placeholders/placeholders.ts",
  "src/panels/tavvels/placements/palette.ts",
  "src/panels/tavvels/placements/bars.ts",
  "src/panels/tavvels/placements/file-menu.ts",
  "src/panels/tavvels/placements/editing.ts",
  "src/panels/export/export.ts",
  "src/panels/templates/templates.ts",
];
const manifestPath = join(out, ".vite", "manifest.json");
const manifest = JSON.parse(readFileSync(manifestPath, "utf8"));
// The manifest is for this check only; the program does not embed it.
rmSync(join(out, ".vite"), { recursive: true, force: true });
const eager = new Set();
const reach = (name) => {
  if (eager.has(name) || !manifest[name]) return;
  eager.add(name);
  for (const next of manifest[name].imports ?? []) reach(next);
};
for (const [name, c] of Object.entries(manifest)) if (c.isEntry) reach(name);
for (const screen of SCREENS) {
  const chunk = manifest[screen];
  const importers = Object.entries(manifest)
    .filter(([name, c]) => eager.has(name) && (c.imports ?? []).includes(screen))
    .map(([name]) => name);
  const fault = !chunk
    ? "is not a chunk of its own"
    : chunk.isEntry
      ? "is an entry of the page"
      : !chunk.isDynamicEntry
        ? "is not loaded by import()"
        : eager.has(screen)
          ? `is imported statically by ${importers.join(", ") || "a chunk loaded before the paint"}`
          : null;
  if (fault) {
    console.error(`front-end screen ${screen} ${fault}`);
    process.exit(1);
  }
}
function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
const sizes = new Map();
for (const path of files(out).sort()) {
  const bytes = readFileSync(path);
  const packed = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  sizes.set(relative(out, path).split("\\").join("/"), { raw: bytes.length, packed });
}
const quiet = logLevel === "silent";
const all = logLevel !== "warn" && !quiet;
for (const [name, size] of sizes) {
  if (all || /\.(js|mjs|css)$/.test(name)) {
    if (!quiet) console.log(`  ${name.padEnd(40)} ${kib(size.raw).padStart(10)} ${kib(size.packed).padStart(10)}`);
  }
}

// The page, what it names, and what those scripts import statically (their `import`
// statements of sibling chunks); dynamic import() calls load after the first paint.
const first = new Set(["index.html"]);
const page = readFileSync(join(out, "index.html"), "utf8");
for (const m of page.matchAll(/(?:src|href)="\/([^"]+)"/g)) if (sizes.has(m[1])) first.add(m[1]);
for (const name of [...first]) {
  if (!name.endsWith(".js")) continue;
  const text = readFileSync(join(out, name), "utf8");
  for (const m of text.matchAll(/(?:^|[;}\n])\s*import\s*(?:[^"'()]*?from\s*)?["']\.\/([^"']+)["']/g)) {
    const dep = `assets/${m[1]}`;
    if (sizes.has(dep) && !first.has(dep)) first.add(dep);
  }
}
const sum = (names) =>
  [...names].reduce((t, n) => ({ raw: t.raw + sizes.get(n).raw, packed: t.packed + sizes.get(n).packed }), {
    raw: 0,
    packed: 0,
  });
const before = sum(first);
const whole = sum(sizes.keys());
console.log(`front-end before first paint: ${kib(before.raw)} raw, ${kib(before.packed)} brotli (${first.size} files)`);
console.log(`front-end bundle: ${kib(whole.raw)} raw, ${kib(whole.packed)} brotli`);

// What paints first stays small: panels come as chunks loaded by import() after the paint.
// A static import of a panel from the entry pulls it before the paint and fails the build.
const FIRST_PAINT_LIMIT = 6 * 1024;
if (before.packed > FIRST_PAINT_LIMIT) {
  console.error(`front-end before first paint is ${kib(before.packed)} brotli, over the ${kib(FIRST_PAINT_LIMIT)} limit`);
  process.exit(1);
}
