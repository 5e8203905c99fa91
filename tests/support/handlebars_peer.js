// Renders templates through Handlebars.js, the peer our template engine is compared with.
//   node handlebars_peer.js render <handlebars.js> <cases.json> <out.json>
//     cases: [{"template": "...", "data": {...}, "escape": true}]
//     out:   [{"output": "..."} or {"error": "..."}], one per case
//   node handlebars_peer.js bench <handlebars.js> <template file> <data.json> <renders>
//     prints {"bytes": <output bytes of one render>, "seconds": <time of all renders>}
'use strict';
const fs = require('fs');
const [mode, library, ...rest] = process.argv.slice(2);
const hb = require(library).create();
hb.logger.level = 'error';
// Our engine knows raw blocks without registration; Handlebars.js needs the helper.
hb.registerHelper('raw', (options) => options.fn());

if (mode === 'render') {
  const [casesPath, outPath] = rest;
  const cases = JSON.parse(fs.readFileSync(casesPath, 'utf8'));
  const out = cases.map((c) => {
    try {
      return { output: hb.compile(c.template, { noEscape: !c.escape })(c.data) };
    } catch (e) {
      return { error: String(e && e.message) };
    }
  });
  fs.writeFileSync(outPath, JSON.stringify(out));
} else if (mode === 'bench') {
  const [templatePath, dataPath, renders] = rest;
  const template = fs.readFileSync(templatePath, 'utf8');
  const data = JSON.parse(fs.readFileSync(dataPath, 'utf8'));
  const n = Number(renders);
  let bytes = 0;
  // Compiled on every render, as our engine does.
  hb.compile(template, { noEscape: true })(data);
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) bytes = Buffer.byteLength(hb.compile(template, { noEscape: true })(data));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(JSON.stringify({ bytes, seconds }));
} else {
  process.stderr.write('usage: handlebars_peer.js render|bench ...\n');
  process.exit(2);
}
