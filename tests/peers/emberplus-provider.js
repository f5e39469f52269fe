#!/usr/bin/env node
// An Ember+ provider built on the npm package emberplus-connection (EmberServer), for the
// consumer tests: serves a small tree with the cases the consumer must map, prints one JSON
// line per value or matrix write it receives, and takes commands as lines appended to a file:
//   emberplus-provider.js <port> <command file>
//   drop                          closes every consumer link
//   connect <target> <sources>    reports an absolute matrix connection (sources "3,4" or "")
//   update <path> <json value>    changes a parameter's value ("1.3")
'use strict';

const fs = require('fs');
const { EmberServer, Model } = require('emberplus-connection');
const { ConnectionOperation } = require('emberplus-connection/dist/model/Connection');

const { NumberedTreeNodeImpl, EmberNodeImpl, ParameterImpl, MatrixImpl, ParameterType, ParameterAccess } = Model;

function parameter(number, type, identifier, value, extra = {}) {
  const p = new ParameterImpl(type, identifier, undefined, value);
  Object.assign(p, extra);
  return new NumberedTreeNodeImpl(number, p);
}

function node(number, identifier, children) {
  const result = new NumberedTreeNodeImpl(number, new EmberNodeImpl(identifier, undefined, false, true));
  result.children = {};
  for (const child of children) {
    child.parent = result;
    result.children[child.number] = child;
  }
  return result;
}

const rw = { access: ParameterAccess.ReadWrite };
const tree = {
  1: node(1, 'Mixer', [
    parameter(3, ParameterType.Integer, 'Gain', 125, { description: 'Gain', factor: 10, ...rw }),
    parameter(7, ParameterType.Integer, 'Ratio', 0, { factor: 100, ...rw }),
    parameter(8, ParameterType.String, 'Label', 'Mic', rw),
    parameter(9, ParameterType.Octets, 'Blob', Buffer.from([0x0a, 0xff]), rw),
    parameter(10, ParameterType.Real, 'Trim', 12.5, { minimum: -20, maximum: 0.1, ...rw }),
    node(4, 'Ch1', [parameter(0, ParameterType.Integer, 'Level', 5, rw)]),
    node(5, 'Ch10', [parameter(0, ParameterType.Integer, 'Level', 6, rw)]),
    node(6, 'Ch2', [parameter(0, ParameterType.Integer, 'Level', 7, rw)]),
  ]),
  2: node(2, 'Monitor', [parameter(0, ParameterType.Integer, 'Volume', 1, rw)]),
  3: new NumberedTreeNodeImpl(3, new MatrixImpl('Router', undefined, undefined,
    { 1: { target: 1, sources: [3, 4] }, 2: { target: 2, sources: [] } },
    'Video router', Model.MatrixType.NToN, Model.MatrixAddressingMode.Linear, 8, 8)),
};
for (const top of Object.values(tree)) for (const child of Object.values(top.children || {})) child.parent = top;

function pathOf(element) {
  const numbers = [];
  for (let e = element; e; e = e.parent) numbers.unshift(e.number);
  return numbers.join('.');
}

function print(line) {
  process.stdout.write(JSON.stringify(line) + '\n');
}

const server = new EmberServer(Number(process.argv[2]), '127.0.0.1');
server.on('error', (e) => print({ error: String(e) }));
server.on('clientError', () => {});
// A set request decoded with an empty children object is ignored by the server: drop it first.
const handleNode = server._handleNode.bind(server);
server._handleNode = (path, el, client) => {
  if (el && el.children && Object.keys(el.children).length === 0) delete el.children;
  return handleNode(path, el, client);
};
server.onSetValue = async (element, value) => {
  print({ set: pathOf(element), value: Buffer.isBuffer(value) ? value.toString('hex') : value });
  return false;  // the value is reported by "update" when the test wants it
};
server.onMatrixOperation = async (matrix, connections) => {
  const list = Object.values(connections).map((c) => ({ target: c.target, sources: c.sources || [], operation: c.operation }));
  print({ matrix: pathOf(matrix), connections: list });
};

function find(path) {
  let element;
  let collection = server.tree;
  for (const number of path.split('.')) {
    element = collection[Number(number)];
    if (!element) return undefined;
    collection = element.children || {};
  }
  return element;
}

server.init(tree).then(() => print({ listening: true }));

let done = 0;
setInterval(() => {
  let text = '';
  try {
    text = fs.readFileSync(process.argv[3], 'utf8');
  } catch (e) {
    return;
  }
  const lines = text.split('\n');
  for (; done < lines.length - 1; done++) run(lines[done]);
}, 10);

function run(line) {
  const [command, a, b] = line.trim().split(' ');
  if (command === 'drop') {
    for (const client of server._clients) client.socket && client.socket.destroy();
    print({ dropped: true });
  } else if (command === 'connect') {
    const sources = b ? b.split(',').map(Number) : [];
    server.updateMatrixConnection(find('3'), { target: Number(a), sources, operation: ConnectionOperation.Absolute });
    print({ connected: Number(a) });
  } else if (command === 'update') {
    server.update(find(a), { value: JSON.parse(b) });
    print({ updated: a });
  }
}
