// An HTTP (or, with --tls KEY CERT, HTTPS) server for the tests of the outgoing requests.
// Listens on a free loopback port and prints "listening <port>". Every request is printed as
// one line "request <json>" with method, url, headers, body, the number of the TCP connection
// it came on and how many requests were in progress when it arrived (itself included).
// With --quiet only a count is kept.
//
// Answers are set per path with JSON lines on stdin, each acknowledged with "ok <id>":
//   {"id":"1","route":"/status","status":404,"body":"missing","headers":{},"delayMs":0}
//   {"id":"2","route":"/big","bodyBytes":17000000,"chunked":true}
//   {"id":"3","route":"/hang","stall":true}
//   {"id":"4","count":true}   -> "count 4 <requests so far> <TCP connections so far>"
// A path without a route answers 200 "ok".
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');

const args = process.argv.slice(2);
let tls = null;
let quiet = false;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tls') {
    tls = { key: fs.readFileSync(args[i + 1]), cert: fs.readFileSync(args[i + 2]) };
    i += 2;
  } else if (args[i] === '--quiet') {
    quiet = true;
  }
}

const routes = new Map();
let connections = 0;
let inFlight = 0;
let count = 0;
const sockets = new Set();

function answer(req, res, route) {
  res.on('close', () => { inFlight--; });
  if (route.stall) return;  // held open until the client gives up
  const send = () => {
    res.statusCode = route.status || 200;
    for (const [name, value] of Object.entries(route.headers || {})) res.setHeader(name, value);
    if (route.bodyBytes !== undefined) {
      const chunk = Buffer.alloc(Math.min(route.bodyBytes, 1 << 20), 'a');
      if (!route.chunked) res.setHeader('Content-Length', route.bodyBytes);
      let left = route.bodyBytes;
      const pump = () => {
        while (left > 0) {
          const part = chunk.subarray(0, Math.min(left, chunk.length));
          left -= part.length;
          if (!res.write(part)) {
            res.once('drain', pump);
            return;
          }
        }
        res.end();
      };
      pump();
      return;
    }
    res.end(route.body !== undefined ? route.body : 'ok');
  };
  if (route.delayMs) setTimeout(send, route.delayMs);
  else send();
}

function handler(req, res) {
  inFlight++;
  const concurrent = inFlight;
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    count++;
    if (!quiet) {
      const record = {
        method: req.method,
        url: req.url,
        headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8'),
        connection: req.socket.peerNumber,
        inflight: concurrent,
      };
      process.stdout.write('request ' + JSON.stringify(record) + '\n');
    }
    const path = req.url.split('?')[0];
    answer(req, res, routes.get(path) || {});
  });
}

const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
server.on('connection', (socket) => {
  socket.peerNumber = ++connections;
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
});
// TLS handshakes the client refuses end here; the test reads the client's side.
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write('listening ' + server.address().port + '\n');
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const command = JSON.parse(line);
  if (command.count) {
    process.stdout.write('count ' + (command.id || '') + ' ' + count + ' ' + connections + '\n');
    return;
  }
  if (command.route) routes.set(command.route, command);
  process.stdout.write('ok ' + (command.id || '') + '\n');
}).on('close', () => {
  for (const socket of sockets) socket.destroy();
  server.close();
  process.exit(0);
});
