// Benchmark peer: N WebSocket clients with default options on one URL. Reports the smallest
// and the total message count as "count <min> <total>" whenever they change; with
// "measure" on stdin it records push latency from the monotonic time stamp in "v" (ns), and
// "report" prints "latency <p50 µs> <p99 µs> <samples>".
'use strict';
const WebSocket = require('ws');
const readline = require('readline');

const [url, countText] = process.argv.slice(2);
const n = Number(countText);
const print = (line) => process.stdout.write(line + '\n');
const counts = new Array(n).fill(0);
let open = 0;
let measuring = false;
let latencies = [];

for (let i = 0; i < n; i++) {
  const ws = new WebSocket(url);
  ws.on('open', () => { if (++open === n) print('ready'); });
  ws.on('message', (data) => {
    counts[i]++;
    if (measuring) {
      // {"p":"...","v":"<ns>"}: the time stamp is the last string member.
      const text = data.toString();
      const stamp = text.slice(text.lastIndexOf('"v":"') + 5, text.length - 2);
      latencies.push(Number(process.hrtime.bigint() - BigInt(stamp)));
    }
  });
  ws.on('error', (err) => print('error ' + err.message));
  ws.on('close', () => print('closed ' + i));
}

let lastTotal = -1;
setInterval(() => {
  let min = Infinity;
  let total = 0;
  for (const c of counts) { if (c < min) min = c; total += c; }
  if (total !== lastTotal) { print(`count ${min} ${total}`); lastTotal = total; }
}, 2);

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line === 'measure') { measuring = true; latencies = []; }
  if (line === 'report') {
    measuring = false;
    latencies.sort((a, b) => a - b);
    const at = (q) => latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))] / 1000 : 0;
    print(`latency ${at(0.5).toFixed(1)} ${at(0.99).toFixed(1)} ${latencies.length}`);
  }
});
