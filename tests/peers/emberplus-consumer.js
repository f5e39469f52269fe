#!/usr/bin/env node
// An Ember+ consumer built on the npm package emberplus-connection (EmberClient), driven by the
// provider tests and the benchmark:
//   walk <port> [<setPath> <jsonValue> <watchPath> <jsonValue>]
//       walks the whole tree and prints it as one JSON line {"tree": [...]}; then optionally
//       writes a value and waits until the watched parameter is served with the expected value
//   time-walk <port>   prints {"walkMs": ..., "parameters": ...} for one walk from a fresh link
//   set <port> <path> <jsonValue>
//       walks the tree, writes the value and waits for the provider's answer: {"answer": value}
'use strict';

const { EmberClient, Model } = require('emberplus-connection');

function flatten(collection, prefix, out) {
  for (const element of Object.values(collection || {})) {
    const c = element.contents || {};
    const path = prefix ? prefix + '/' + c.identifier : c.identifier;
    const line = { path, type: c.type };
    for (const name of ['description', 'access', 'parameterType', 'value']) if (c[name] !== undefined) line[name] = c[name];
    out.push(line);
    flatten(element.children, path, out);
  }
  return out;
}

function find(collection, path) {
  let node;
  for (const piece of path.split('/')) {
    node = Object.values(collection || {}).find((e) => e.contents && e.contents.identifier === piece);
    if (!node) return undefined;
    collection = node.children;
  }
  return node;
}

function fail(text) {
  console.log(JSON.stringify({ error: text }));
  process.exit(1);
}

async function connect(port) {
  const client = new EmberClient('127.0.0.1', Number(port), 10000);
  client.on('error', () => {});
  const err = await client.connect();
  if (err) fail('connect: ' + err.message);
  return client;
}

async function walk(port, setPath, setValue, watchPath, watchValue) {
  const client = await connect(port);
  await client.expand(client.tree);
  console.log(JSON.stringify({ tree: flatten(client.tree, '', []) }));
  if (!setPath) {
    await client.disconnect();
    process.exit(0);
  }
  const target = find(client.tree, setPath);
  if (!target) fail('not found: ' + setPath);
  await client.setValue(target, JSON.parse(setValue), false);
  console.log(JSON.stringify({ set: setPath }));
  const expected = JSON.parse(watchValue);
  const deadline = Date.now() + 15000;
  const timer = setInterval(async () => {
    const watched = find(client.tree, watchPath);
    if (watched && watched.contents.value === expected) {
      clearInterval(timer);
      console.log(JSON.stringify({ update: watched.contents.value }));
      await client.disconnect();
      process.exit(0);
    }
    if (Date.now() > deadline) fail('no update of ' + watchPath);
  }, 10);
}

async function setAndAwait(port, path, value) {
  const client = await connect(port);
  await client.expand(client.tree);
  const target = find(client.tree, path);
  if (!target) fail('not found: ' + path);
  const request = await client.setValue(target, JSON.parse(value), true);
  const answered = await request.response;
  console.log(JSON.stringify({ answer: answered.contents.value }));
  await client.disconnect();
  process.exit(0);
}

async function timeWalk(port) {
  const client = await connect(port);
  const start = process.hrtime.bigint();
  await client.expand(client.tree);
  const walkMs = Number(process.hrtime.bigint() - start) / 1e6;
  const parameters = flatten(client.tree, '', []).filter((e) => e.type === Model.ElementType.Parameter).length;
  console.log(JSON.stringify({ walkMs, parameters }));
  await client.disconnect();
  process.exit(0);
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'walk') walk(...args).catch((e) => fail(String(e && e.stack || e)));
else if (mode === 'time-walk') timeWalk(...args).catch((e) => fail(String(e && e.stack || e)));
else if (mode === 'set') setAndAwait(...args).catch((e) => fail(String(e && e.stack || e)));
else {
  console.error('usage: emberplus-consumer.js walk|time-walk <port> ...');
  process.exit(2);
}
