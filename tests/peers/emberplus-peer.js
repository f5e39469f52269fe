#!/usr/bin/env node
// Ember+ peer for the codec tests and the benchmark, built on the npm package
// emberplus-connection (an independent implementation):
//   encode <file>         writes S101 frames of a fixed set of Glow messages
//   decode <file>         decodes S101 frames and prints one JSON line per element
//   bench-encode <count> <file>   writes the benchmark tree (count parameters) and its timing
//   bench <file>          times decoding and encoding of a tree file, prints JSON figures
'use strict';

const fs = require('fs');
const { S101Codec, berEncode, berDecode, Model, Types } = require('emberplus-connection');
const { GetDirectoryImpl } = require('emberplus-connection/dist/model/Command');

const { NumberedTreeNodeImpl, QualifiedElementImpl, ParameterImpl, EmberNodeImpl, MatrixImpl, ParameterType, ParameterAccess } = Model;

function frame(root) {
  const codec = new S101Codec();
  return Buffer.concat(codec.encodeBER(berEncode(root, Types.RootType.Elements)));
}

function parameter(type, identifier, value, extra = {}) {
  const p = new ParameterImpl(type, identifier, undefined, value);
  Object.assign(p, extra);
  return p;
}

// The messages the C++ test expects, in this order. Reals are ordinary values: this package
// writes them as Ember+ devices do (the IEEE exponent, the mantissa read as 1.xxx). It never
// sets the exponent-length bits, so it only writes values whose exponent fits one octet
// (|exponent| < 128) correctly; 1e300 is left to the other direction.
function sampleMessages() {
  const children = {
    3: new NumberedTreeNodeImpl(3, parameter(ParameterType.Integer, 'Gain', -125, {
      description: 'Gain', factor: 10, access: ParameterAccess.ReadWrite, minimum: -1000, maximum: 100 })),
    4: new NumberedTreeNodeImpl(4, parameter(ParameterType.Real, 'Level', 12.5, { minimum: -20, maximum: 0.1 })),
    5: new NumberedTreeNodeImpl(5, parameter(ParameterType.String, 'Name', 'Mic \u00e4 1')),
    6: new NumberedTreeNodeImpl(6, parameter(ParameterType.Boolean, 'Mute', true)),
    7: new NumberedTreeNodeImpl(7, parameter(ParameterType.Enum, 'Mode', 2, { enumeration: 'Off\nOn\nAuto' })),
    8: new NumberedTreeNodeImpl(8, parameter(ParameterType.Octets, 'Blob', Buffer.from([0x0a, 0xff]))),
    9: new NumberedTreeNodeImpl(9, parameter(ParameterType.Trigger, 'Go', undefined)),
    10: new NumberedTreeNodeImpl(10, parameter(ParameterType.Real, 'Negative', -6.5)),
    13: new NumberedTreeNodeImpl(13, parameter(ParameterType.Real, 'Tenth', 0.1)),
    14: new NumberedTreeNodeImpl(14, parameter(ParameterType.Real, 'Milli', 1e-3)),
    15: new NumberedTreeNodeImpl(15, parameter(ParameterType.Real, 'Minus20', -20)),
  };
  const mixer = new NumberedTreeNodeImpl(1, new EmberNodeImpl('Mixer', 'Main mixer', false, true), children);
  const update = new QualifiedElementImpl('1.3', parameter(ParameterType.Integer, undefined, -130));
  const matrix = new QualifiedElementImpl('2', new MatrixImpl('Router', [0, 1], [0, 1, 2],
    { 0: { target: 0, sources: [1, 2] }, 1: { target: 1, sources: [] } },
    'Video router', Model.MatrixType.NToN, Model.MatrixAddressingMode.NonLinear, 2, 3));
  const getDirectory = new NumberedTreeNodeImpl(0, new GetDirectoryImpl());
  const long = new QualifiedElementImpl('1.12', parameter(ParameterType.String, undefined, 'x'.repeat(5000) + '\u00fc'));
  return [
    frame({ 0: mixer }),
    frame({ 0: update }),
    frame({ 0: matrix }),
    frame({ 0: getDirectory }),
    frame({ 0: long }),
    new S101Codec().keepAliveRequest(),
  ];
}

function plain(value) {
  if (Buffer.isBuffer(value)) return { octets: value.toString('hex') };
  if (typeof value === 'number') {
    if (Number.isNaN(value)) return 'NaN';
    if (value === Infinity) return 'Infinity';
    if (value === -Infinity) return '-Infinity';
    if (Object.is(value, -0)) return '-0';
  }
  if (typeof value === 'bigint') return value.toString();
  if (value instanceof Map) return Object.fromEntries(value);
  return value;
}

// One JSON-friendly line per element, with its full numeric path.
function flatten(collection, parentPath, out) {
  for (const key of Object.keys(collection || {})) {
    const element = collection[key];
    const path = 'path' in element ? element.path : (parentPath === '' ? '' + element.number : parentPath + '.' + element.number);
    const contents = element.contents || {};
    const line = { path: contents.type === 'COMMAND' ? parentPath : path };
    for (const [name, value] of Object.entries(contents)) {
      if (name === 'connections' && value) {
        line.connections = Object.values(value).map((c) => ({ target: c.target, sources: c.sources || [], operation: c.operation }));
      } else if (value !== undefined) {
        line[name] = plain(value);
      }
    }
    out.push(line);
    flatten(element.children, path, out);
  }
}

function decodeStream(bytes) {
  const out = [];
  const codec = new S101Codec();
  codec.on('emberPacket', (packet) => {
    const result = berDecode(packet);
    if (result.errors && result.errors.length) out.push({ errors: result.errors.map((e) => e.message) });
    flatten(result.value, '', out);
  });
  codec.on('keepaliveReq', () => out.push({ keepalive: 'request' }));
  codec.on('keepaliveResp', () => out.push({ keepalive: 'response' }));
  codec.dataIn(bytes);
  return out;
}

function benchTree(count) {
  const elements = {};
  for (let i = 0; i < count; i++) {
    const path = `1.${Math.floor(i / 100)}.${i % 100}`;
    elements[i] = new QualifiedElementImpl(path, parameter(ParameterType.Real, `param${i}`, i * 0.1, {
      description: `Parameter ${i}`, access: ParameterAccess.ReadWrite, minimum: -100, maximum: 100 }));
  }
  return elements;
}

function timeIt(fn, minMs) {
  let runs = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  do {
    fn();
    runs++;
    elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  } while (elapsed < minMs);
  return elapsed / runs;  // ms per run
}

const [mode, arg1, arg2] = process.argv.slice(2);
if (mode === 'encode') {
  fs.writeFileSync(arg1, Buffer.concat(sampleMessages()));
} else if (mode === 'decode') {
  for (const line of decodeStream(fs.readFileSync(arg1))) console.log(JSON.stringify(line));
} else if (mode === 'bench-encode') {
  fs.writeFileSync(arg2, frame(benchTree(Number(arg1))));
} else if (mode === 'bench') {
  const bytes = fs.readFileSync(arg1);
  let parameters = 0;
  const decodeMs = timeIt(() => {
    const out = decodeStream(bytes);
    parameters = out.length;
  }, 2000);
  const tree = benchTree(parameters);
  let encoded = 0;
  const encodeMs = timeIt(() => { encoded = frame(tree).length; }, 2000);
  console.log(JSON.stringify({ parameters, bytes: bytes.length, decodeMs, encodeMs, encodedBytes: encoded }));
} else {
  console.error('usage: emberplus-peer.js encode|decode|bench-encode|bench ...');
  process.exit(2);
}
