// A stand-in for the SSH client script in its persistent mode that records
// every request, for the tests of the audited request and the listing. Copy
// it as "client.cjs" into a folder of its own: it appends one line per event
// to "requests.jsonl" beside itself, {"started": pid} when it starts and the
// request as it came for each request.
//
// A request whose "command" is a JSON object is an instruction:
//   reply    the value to answer (otherwise the answer below)
//   moveLog  a path: before answering, the file there moves to "<path>.moved"
//            and an empty folder takes its place, so that no line can be
//            appended to it any more
// Otherwise "probe" answers a host key and fingerprint, "files" an empty
// listing of "path", and "test" and "execute" exit code 0 with "ran: " and
// the command as stdout.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const record = path.join(path.dirname(process.argv[1]), 'requests.jsonl');
fs.appendFileSync(record, `${JSON.stringify({ started: process.pid })}\n`);

function instruction(command) {
  if (typeof command !== 'string' || !command.startsWith('{')) return {};
  return JSON.parse(command);
}

function ordinaryReply(request) {
  switch (request.operation) {
    case 'probe':
      return { fingerprint: 'SHA256:recorded', hostKey: 'ssh-ed25519 AAAArecorded' };
    case 'files':
      return { files: [], home: '/home/u', nextOffset: null, parent: null, path: request.path ?? '/home/u' };
    default:
      return { exitCode: 0, stderr: '', stdout: `ran: ${request.command}` };
  }
}

function answer(request) {
  fs.appendFileSync(record, `${JSON.stringify(request)}\n`);
  const steer = instruction(request.command);
  if (steer.moveLog) {
    fs.renameSync(steer.moveLog, `${steer.moveLog}.moved`);
    fs.mkdirSync(steer.moveLog);
  }
  return 'reply' in steer ? steer.reply : ordinaryReply(request);
}

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  input += chunk;
  for (let end = input.indexOf('\n'); end !== -1; end = input.indexOf('\n')) {
    const line = input.slice(0, end);
    input = input.slice(end + 1);
    process.stdout.write(`${JSON.stringify(answer(JSON.parse(line)))}\n`);
  }
});
