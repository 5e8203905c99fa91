// Reads a JSON array of URL texts and writes, for each, what node's URL (the WHATWG parser)
// makes of it: null when it does not parse, else its parts.
//   node url_peer.js <in.json> <out.json>
'use strict';
const fs = require('fs');
if (process.argv.length !== 4) {
  process.stderr.write('usage: url_peer.js <in.json> <out.json>\n');
  process.exit(2);
}
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((text) => {
  let u;
  try {
    u = new URL(text);
  } catch (e) {
    return null;
  }
  const params = [];
  for (const [k, v] of u.searchParams) params.push([k, v]);
  return {
    href: u.href,
    protocol: u.protocol,
    username: u.username,
    password: u.password,
    hostname: u.hostname,
    port: u.port,
    pathname: u.pathname,
    search: u.search,
    hash: u.hash,
    params,
  };
});
fs.writeFileSync(process.argv[3], JSON.stringify(out));
