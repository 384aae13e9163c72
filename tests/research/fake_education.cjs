'use strict';
// An education service for the service's tests, steered by the environment
// (which the service inherits): ZELQA_FAKE_EDUCATION names what its reply
// line is, ZELQA_FAKE_EDUCATION_LOG a file where each start appends one line
// {"pid", "record", "nodeOptions"} and each end of its input {"ended": pid}.
//   "serve"   {"url": "http://127.0.0.1:<port>/?v=1"}, runs until its input ends;
//             logs each request {"method", "url", "control"}
//   "exit"    the same line, then exits at once
//   "silent"  no line at all, runs until its input ends
//   "error"   {"error": "服务自检失败"}      "neither"  {"ready": true}
//   "garbage" a line that is not JSON       "public"   {"url": "http://example.com:8080/"}
const fs = require('node:fs');
const http = require('node:http');

const mode = process.env.ZELQA_FAKE_EDUCATION || 'serve';
const log = process.env.ZELQA_FAKE_EDUCATION_LOG;
const note = (value) => log && fs.appendFileSync(log, `${JSON.stringify(value)}\n`);
const say = (text) => process.stdout.write(`${text}\n`);

let input = '';
let started = false;
process.stdin.on('data', (chunk) => {
  input += chunk.toString('utf8');
  if (started || !input.includes('\n')) return;
  started = true;
  note({ pid: process.pid, record: JSON.parse(input.slice(0, input.indexOf('\n'))), nodeOptions: process.env.NODE_OPTIONS ?? null });
  start();
});
process.stdin.on('end', () => {
  note({ ended: process.pid });
  process.exit(0);
});

function start() {
  switch (mode) {
    case 'serve':
    case 'exit': {
      // Every request is logged; each answers 403 with a JSON body.
      const server = http.createServer((request, response) => {
        note({ method: request.method, url: request.url, control: request.headers['x-zelqa-control'] ?? null });
        response.writeHead(403, { 'Content-Type': 'application/json' });
        response.end('{"error":"forbidden"}');
      });
      server.listen(0, '127.0.0.1', () => {
        say(JSON.stringify({ url: `http://127.0.0.1:${server.address().port}/?v=1` }));
        if (mode === 'exit') process.exit(0);
      });
      return;
    }
    case 'silent':
      return;
    case 'error':
      return say(JSON.stringify({ error: '服务自检失败' }));
    case 'neither':
      return say(JSON.stringify({ ready: true }));
    case 'garbage':
      return say('ready at port 8080');
    case 'public':
      return say(JSON.stringify({ url: 'http://example.com:8080/' }));
  }
}
