// Builds the bundle with vite (arguments passed on, e.g. --logLevel warn) and prints its
// size, raw and brotli-compressed as the program embeds it, so growth shows in every build.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { build } from "vite";

const args = process.argv.slice(2);
const at = args.indexOf("--logLevel");
const logLevel = at >= 0 ? args[at + 1] : undefined;
await build(logLevel ? { logLevel } : {});

const out = process.env.TAVVEL_FRONTEND_OUT ?? "dist";
function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
let raw = 0;
let packed = 0;
for (const path of files(out).sort()) {
  const bytes = readFileSync(path);
  const size = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  raw += bytes.length;
  packed += size;
  if (logLevel !== "warn" && logLevel !== "silent") {
    console.log(`  ${relative(out, path).padEnd(40)} ${kib(bytes.length).padStart(10)} ${kib(size).padStart(10)}`);
  }
}
console.log(`front-end bundle: ${kib(raw)} raw, ${kib(packed)} brotli`);
