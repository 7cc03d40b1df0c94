#!/usr/bin/env node
// A small S7 PLC for the demo and the end-to-end tests: an S7 server on a loopback address that
// serves one data block of known content over ISO-on-TCP. It stops on SIGTERM or SIGINT, and with
// --stdin also when its standard input ends; on stopping it prints the data block as it is then.
//
// usage: node tools/s7server/s7server.js [--address 127.0.0.1] [--port 102] [--db 1] [--size 64]
//                                        [--text 'HELLO TALVO' | --hex '01 02 ..'] [--stdin] [--verbose]
// The block starts with the text (or the bytes); every byte after it holds its own address
// (byte 11 holds 0x0B, and so on). Once it listens it prints one line beginning "listening".
// The server package is node-snap7, installed into build/s7 by scripts/setup-s7.sh; another
// folder of node modules can be named in S7_NODE_MODULES.
'use strict';
const path = require('path');

function usage(message) {
  if (message) process.stderr.write(`s7server: ${message}\n`);
  process.stderr.write(
    "usage: s7server.js [--address A] [--port P] [--db N] [--size BYTES] [--text STR | --hex 'BYTES']\n" +
    '                   [--stdin] [--verbose]\n');
  process.exit(2);
}

function parseArgs(argv) {
  const o = { address: '127.0.0.1', port: 102, db: 1, size: 64, content: Buffer.from('HELLO TALVO'),
              stdin: false, verbose: false };
  for (let i = 0; i < argv.length; i++) {
    let name = argv[i];
    let value;
    const eq = name.indexOf('=');
    if (name.startsWith('--') && eq > 0) {
      value = name.slice(eq + 1);
      name = name.slice(0, eq);
    }
    const take = () => {
      if (value === undefined) {
        if (i + 1 >= argv.length) usage(`${name} needs a value`);
        value = argv[++i];
      }
      return value;
    };
    const number = (min, max) => {
      const text = take();
      const n = /^(0x[0-9a-f]+|[0-9]+)$/i.test(text) ? Number(text) : NaN;
      if (!(n >= min && n <= max)) usage(`${name} wants a number ${min}..${max}, not '${text}'`);
      return n;
    };
    switch (name) {
      case '--address': {
        o.address = take();
        // Never anything but loopback: the server is a test peer.
        if (!/^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(o.address)) usage(`--address must be a loopback address, not '${o.address}'`);
        break;
      }
      case '--port': o.port = number(1, 65535); break;
      case '--db': o.db = number(1, 65535); break;
      case '--size': o.size = number(1, 65536); break;
      case '--text': o.content = Buffer.from(take(), 'latin1'); break;
      case '--hex': {
        const text = take().replace(/[\s,:]/g, '');
        if (!/^([0-9a-f]{2})*$/i.test(text)) usage(`--hex wants hex bytes, not '${value}'`);
        o.content = Buffer.from(text, 'hex');
        break;
      }
      case '--stdin': o.stdin = true; break;
      case '--verbose': case '-v': o.verbose = true; break;
      case '--help': case '-h': usage(); break;
      default: usage(`unknown option ${name}`);
    }
  }
  if (o.content.length > o.size) usage(`the content (${o.content.length} bytes) is larger than --size ${o.size}`);
  return o;
}

function hexLines(buffer) {
  const lines = [];
  for (let row = 0; row < buffer.length; row += 16) {
    const bytes = [...buffer.subarray(row, row + 16)];
    const hex = bytes.map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');
    const text = bytes.map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${String(row).padStart(6)}  ${hex.padEnd(48)} ${text}`);
  }
  return lines;
}

const o = parseArgs(process.argv.slice(2));
const modules = process.env.S7_NODE_MODULES || path.join(__dirname, '..', '..', 'build', 's7', 'node_modules');
let snap7;
try {
  snap7 = require(path.join(modules, 'node-snap7'));
} catch (e) {
  process.stderr.write(`s7server: cannot load node-snap7 from ${modules} (run sh scripts/setup-s7.sh): ${e.message}\n`);
  process.exit(1);
}

const block = Buffer.alloc(o.size);
for (let i = 0; i < o.size; i++) block[i] = i & 0xff;
o.content.copy(block, 0);

const server = new snap7.S7Server();
server.RegisterArea(server.srvAreaDB, o.db, block);
if (!server.SetParam(server.LocalPort, o.port)) {
  process.stderr.write(`s7server: cannot use port ${o.port}\n`);
  process.exit(1);
}
// The event listener also keeps the process alive while the server's own threads serve.
server.on('event', (event) => {
  if (o.verbose) process.stderr.write(`s7server: ${server.EventText(event)}\n`);
});
if (!server.StartTo(o.address)) {
  process.stderr.write(`s7server: cannot listen on ${o.address}:${o.port}: ${server.ErrorText(server.LastError())}\n`);
  process.exit(1);
}
process.stdout.write(`listening on ${o.address}:${o.port} with DB${o.db} of ${o.size} bytes\n`);

let stopping = false;
function stop(why) {
  if (stopping) return;
  stopping = true;
  const now = server.GetArea(server.srvAreaDB, o.db);
  server.Stop();
  process.stdout.write(`stopped (${why}); DB${o.db} now holds:\n${hexLines(now).join('\n')}\n`);
  process.exit(0);
}
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));
if (o.stdin) {
  process.stdin.on('end', () => stop('standard input ended'));
  process.stdin.on('error', () => stop('standard input failed'));
  process.stdin.resume();
}
