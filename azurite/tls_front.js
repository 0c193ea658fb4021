// An https face for a plain loopback server: takes TLS connections on
// 127.0.0.1:LISTEN_PORT and hands each one's plain bytes on to
// 127.0.0.1:UPSTREAM_PORT and back. For the tests and the benchmarks (an
// https origin in front of a counting proxy or a simulated link).
// Usage: node tls_front.js KEY CERT UPSTREAM_PORT LISTEN_PORT
'use strict';
const fs = require('fs');
const net = require('net');
const tls = require('tls');

const [key, cert, upstream, listen] = process.argv.slice(2);
tls.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (client) => {
  const plain = net.connect(+upstream, '127.0.0.1');
  client.pipe(plain).pipe(client);
  client.on('error', () => plain.destroy());
  plain.on('error', () => client.destroy());
  client.on('close', () => plain.destroy());
  plain.on('close', () => client.destroy());
}).listen(+listen, '127.0.0.1');
