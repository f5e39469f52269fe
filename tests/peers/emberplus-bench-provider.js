#!/usr/bin/env node
// The benchmark's baseline: EmberServer of emberplus-connection serving the tree our provider
// serves in the benchmark, Connections/Bench/group<g>/param<p>.
//   emberplus-bench-provider.js <port> <count>
'use strict';

const { EmberServer, Model } = require('emberplus-connection');

const { NumberedTreeNodeImpl, EmberNodeImpl, ParameterImpl, ParameterType, ParameterAccess } = Model;

function node(number, identifier, children) {
  const result = new NumberedTreeNodeImpl(number, new EmberNodeImpl(identifier, undefined, false, true));
  result.children = {};
  children.forEach((c) => {
    c.parent = result;
    result.children[c.number] = c;
  });
  return result;
}

const count = Number(process.argv[3]);
const groups = [];
for (let g = 0; g * 100 < count; g++) {
  const params = [];
  for (let p = 0; p < 100 && g * 100 + p < count; p++) {
    const parameter = new ParameterImpl(ParameterType.Real, 'param' + p, undefined, -6.5);
    parameter.access = ParameterAccess.ReadWrite;
    params.push(new NumberedTreeNodeImpl(p, parameter));
  }
  groups.push(node(g, 'group' + g, params));
}
const tree = { 0: node(0, 'Connections', [node(0, 'Bench', groups)]) };
const server = new EmberServer(Number(process.argv[2]), '127.0.0.1');
server.on('error', () => {});
server.on('clientError', () => {});
server.init(tree).then(() => console.log(JSON.stringify({ listening: true })));
