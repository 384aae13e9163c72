'use strict';
// A small web site on 127.0.0.1 for the worker's tests: serves the files of
// the folder named by its argument, by name, and prints its port as its first
// output line; runs until its input ends.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const root = process.argv[2];
const TYPES = { '.html': 'text/html; charset=utf-8', '.pdf': 'application/pdf', '.txt': 'text/plain; charset=utf-8' };
const server = http.createServer((request, response) => {
  const name = path.basename(new URL(request.url, 'http://127.0.0.1').pathname);
  fs.readFile(path.join(root, name), (error, bytes) => {
    if (error) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'Content-Type': TYPES[path.extname(name)] ?? 'application/octet-stream' });
    response.end(bytes);
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
