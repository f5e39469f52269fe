// A WebSocket client with default options, driven line by line for the tests.
// stdout: "open", "message <text>", "binary <length>", "pong <text>", "close <code>", "error <text>"
// stdin:  "send <text>", "binary <text>", "ping <text>", "close"
'use strict';
const WebSocket = require('ws');
const readline = require('readline');

const ws = new WebSocket(process.argv[2]);
const print = (line) => process.stdout.write(line + '\n');

ws.on('open', () => print('open'));
ws.on('message', (data, isBinary) => print(isBinary ? 'binary ' + data.length : 'message ' + data.toString()));
ws.on('pong', (data) => print('pong ' + data.toString()));
ws.on('unexpected-response', (req, res) => { print('status ' + res.statusCode); process.exit(0); });
ws.on('error', (err) => print('error ' + err.message));
ws.on('close', (code) => { print('close ' + code); process.exit(0); });

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const space = line.indexOf(' ');
  const command = space < 0 ? line : line.slice(0, space);
  const arg = space < 0 ? '' : line.slice(space + 1);
  if (command === 'send') ws.send(arg);
  else if (command === 'binary') ws.send(Buffer.from(arg));
  else if (command === 'ping') ws.ping(arg);
  else if (command === 'close') ws.close(1000);
});
