// The DOM calls that parse a string as HTML. None of them may appear in the page's sources:
// text goes in as text nodes (core/dom.ts), Markdown through core/markdown-dom.ts. HTML from
// files goes through the sanitiser, the one file allowed a parser, and that one only.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

export const SINKS = ["innerHTML", "outerHTML", "insertAdjacentHTML", "srcdoc", "createContextualFragment", "DOMParser"];
export const ALLOWED = new Map([["core/sanitise.ts", new Set(["DOMParser"])]]);

const pattern = new RegExp(`\\b(${SINKS.join("|")})\\b`, "g");

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

// Every use in the files under `root`: { file, line, name }.
export function htmlSinks(root) {
  const out = [];
  for (const path of files(root)) {
    const name = relative(root, path).split("\\").join("/");
    if (!/\.(ts|js|mjs|html)$/.test(name)) continue;
    const allowed = ALLOWED.get(name);
    readFileSync(path, "utf8")
      .split("\n")
      .forEach((text, i) => {
        for (const m of text.matchAll(pattern)) {
          if (!allowed?.has(m[1])) out.push({ file: join(root, name), line: i + 1, name: m[1] });
        }
      });
  }
  return out;
}

// Run alone: `node scripts/html-sinks.mjs` lists what it finds and fails on any.
if (import.meta.url === `file://${process.argv[1]}`) {
  const found = htmlSinks("src");
  for (const f of found) console.error(`${f.file}:${f.line}: ${f.name}`);
  process.exit(found.length > 0 ? 1 : 0);
}
