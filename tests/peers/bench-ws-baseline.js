// Benchmark baseline: a plain ws server that broadcasts to all its clients at full speed,
// holding back only while a client's send buffer is over a limit. Prints "port <n>"; on
// "run <ms>" on stdin it broadcasts for that long and prints "sent <messages>".
'use strict';
const { WebSocketServer } = require('ws');
const readline = require('readline');

const print = (line) => process.stdout.write(line + '\n');
const limit = 256 * 1024;
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 }, () => print('port ' + wss.address().port));

function run(ms) {
  const end = Date.now() + ms;
  let sent = 0;
  const pump = () => {
    while (Date.now() < end) {
      for (const client of wss.clients) if (client.bufferedAmount > limit) return setImmediate(pump);
      const message = JSON.stringify({ p: 'bench/p1', v: String(process.hrtime.bigint()) });
      for (const client of wss.clients) client.send(message);
      if (++sent % 128 === 0) return setImmediate(pump);
    }
    print('sent ' + sent);
  };
  pump();
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.startsWith('run ')) run(Number(line.slice(4)));
});
