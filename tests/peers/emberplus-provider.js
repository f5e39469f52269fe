#!/usr/bin/env node
// An Ember+ provider built on the npm package emberplus-connection (EmberServer), for the
// consumer tests: serves a small tree with the cases the consumer must map (parameters, a
// labelled matrix, functions), prints one JSON line per value or matrix write or invocation it
// receives, and takes commands as lines appended to a file:
//   emberplus-provider.js <port> <command file>
//   drop                          closes every consumer link
//   connect <target> <sources>    reports an absolute matrix connection (sources "3,4" or "")
//   update <path> <json value>    changes a parameter's value ("1.3")
'use strict';

const fs = require('fs');
const { EmberServer, Model } = require('emberplus-connection');
const { ConnectionOperation } = require('emberplus-connection/dist/model/Connection');
const { LabelImpl } = require('emberplus-connection/dist/model/Label');
const { InvocationResultImpl } = require('emberplus-connection/dist/model/InvocationResult');

const { NumberedTreeNodeImpl, EmberNodeImpl, ParameterImpl, MatrixImpl, ParameterType, ParameterAccess } = Model;
const { EmberFunctionImpl, FunctionArgumentImpl } = Model;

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

function fn(number, identifier, args, result) {
  const argument = ([type, name]) => new FunctionArgumentImpl(type, name);
  return new NumberedTreeNodeImpl(number, new EmberFunctionImpl(identifier, identifier + ' function',
    args && args.map(argument), result && result.map(argument)));
}

const rw = { access: ParameterAccess.ReadWrite };
const tree = {
  1: node(1, 'Mixer', [
    parameter(3, ParameterType.Integer, 'Gain', 125, { description: 'Gain', factor: 10, ...rw }),
    parameter(7, ParameterType.Integer, 'Ratio', 0, { factor: 100, ...rw }),
    parameter(8, ParameterType.String, 'Label', 'Mic', rw),
    parameter(9, ParameterType.Octets, 'Blob', Buffer.from([0x0a, 0xff]), rw),
    parameter(10, ParameterType.Real, 'Trim', 12.5, { minimum: -20, maximum: 0.1, ...rw }),
    parameter(11, ParameterType.Enum, 'Mode', 2, { enumeration: 'Off\nOn\nAuto', ...rw }),
    parameter(12, ParameterType.Integer, 'Pan', 0, { minimum: -100, maximum: 100, ...rw }),
    node(4, 'Ch1', [parameter(0, ParameterType.Integer, 'Level', 5, rw)]),
    node(5, 'Ch10', [parameter(0, ParameterType.Integer, 'Level', 6, rw)]),
    node(6, 'Ch2', [parameter(0, ParameterType.Integer, 'Level', 7, rw)]),
  ]),
  2: node(2, 'Monitor', [parameter(0, ParameterType.Integer, 'Volume', 1, rw)]),
  3: new NumberedTreeNodeImpl(3, new MatrixImpl('Router', undefined, undefined,
    { 1: { target: 1, sources: [3, 4] }, 2: { target: 2, sources: [] } },
    'Video router', Model.MatrixType.NToN, Model.MatrixAddressingMode.Linear, 8, 8,
    undefined, undefined, undefined, undefined, [new LabelImpl('4', 'Primary')])),
  // The router's labels: strings numbered like the targets and sources they name.
  4: node(4, 'Labels', [
    node(1, 'targets', [
      parameter(1, ParameterType.String, 't1', 'Studio Out', rw),
      parameter(4, ParameterType.String, 't4', 'Monitor Out', rw),
    ]),
    node(2, 'sources', [
      parameter(2, ParameterType.String, 's2', 'Cam 2', rw),
      parameter(3, ParameterType.String, 's3', 'Cam 3', rw),
      parameter(7, ParameterType.String, 's7', 'Playout', rw),
    ]),
  ]),
  5: node(5, 'Funcs', [
    fn(1, 'Add', [[ParameterType.Real, 'a'], [ParameterType.Real, 'b']], [[ParameterType.Real, 'sum']]),
    fn(2, 'Describe', [[ParameterType.Integer, 'count'], [ParameterType.String, 'name'], [ParameterType.Boolean, 'on']],
      [[ParameterType.String, 'text'], [ParameterType.Integer, 'double'], [ParameterType.Boolean, 'off']]),
    fn(3, 'Fail', [], []),
    fn(4, 'Hang', [], []),
    fn(6, 'Loose'),  // no argument description: the arguments go as they are typed
  ]),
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

// Add: a + b; Describe: text, count * 2 and !on; Loose: echoes its arguments; Fail fails; Hang
// never answers.
server.onInvocation = async (element, command) => {
  const invocation = command.contents.invocation || { args: [] };
  const args = invocation.args || [];
  print({ invoke: pathOf(element), id: invocation.id, args: args.map((a) => a.value), types: args.map((a) => a.type) });
  const name = element.contents.identifier;
  if (name === 'Hang') return new Promise(() => {});
  if (name === 'Add') return new InvocationResultImpl(invocation.id, true, [{ type: ParameterType.Real, value: args[0].value + args[1].value }]);
  if (name === 'Describe') {
    const [count, text, on] = args.map((a) => a.value);
    return new InvocationResultImpl(invocation.id, true, [
      { type: ParameterType.String, value: `${text} x${count}` },
      { type: ParameterType.Integer, value: count * 2 },
      { type: ParameterType.Boolean, value: !on },
    ]);
  }
  if (name === 'Loose') return new InvocationResultImpl(invocation.id, true, args);
  return new InvocationResultImpl(invocation.id, false);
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
  const [command, a, ...rest] = line.trim().split(' ');
  const b = rest.join(' ');  // a JSON value may hold blanks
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
