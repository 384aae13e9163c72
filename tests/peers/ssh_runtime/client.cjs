// A stand-in for the SSH client script that misbehaves on demand, for the
// tests of the runtime bridge and pool. It speaks the script's two modes:
// without arguments it reads one request from the whole input and answers
// once; with --persistent it answers each request line with one line.
//
// The request's "fixture" picks what it does (default "echo"), after
// "delayMs" milliseconds:
//   echo         answer {mode, pid, count, request}
//   print        write "text" as it stands (plus a line feed when persistent)
//   silent       never answer
//   flood        (one call) write a JSON string of "bytes" bytes
//   long         (persistent) write a line of "bytes" bytes
//   exit         (persistent) end at once without answering
//   exit-after   (persistent) answer as echo, then end after "afterMs"
//   stop-reading (persistent) answer as echo, then never read again
// With "holdFile" it creates that file when the request arrives and acts
// only once the test has removed it (looking every 20 ms, for two minutes at
// most), so that a test knows the request is under way and ends it itself.
// Started under a file name beginning with "exits-at-once" it ends before
// reading anything.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

if (path.basename(process.argv[1]).startsWith('exits-at-once')) process.exit(0);

const persistent = process.argv.includes('--persistent');
let count = 0;

const held = (request, act) => {
  if (typeof request.holdFile !== 'string') return act();
  fs.writeFileSync(request.holdFile, '');
  let looks = 0;
  const look = setInterval(() => {
    if (fs.existsSync(request.holdFile) && ++looks < 6000) return;
    clearInterval(look);
    act();
  }, 20);
};

const later = (request, act) => held(request, () => {
  const delay = Number(request.delayMs ?? 0);
  if (delay > 0) setTimeout(act, delay);
  else act();
});

const echo = (request) => JSON.stringify({ mode: persistent ? 'persistent' : 'one-call', pid: process.pid, count, request });

function answerOnce(request) {
  switch (request.fixture ?? 'echo') {
    case 'silent':
      setInterval(() => {}, 60000);
      return;
    case 'print':
      return later(request, () => process.stdout.write(String(request.text)));
    case 'flood':
      return later(request, () => process.stdout.write(`"${'x'.repeat(Number(request.bytes) - 2)}"`));
    default:
      return later(request, () => process.stdout.write(echo(request)));
  }
}

function answerLine(request) {
  const write = (text) => process.stdout.write(`${text}\n`);
  switch (request.fixture ?? 'echo') {
    case 'silent':
      return;
    case 'exit':
      process.exit(0);
    case 'print':
      return later(request, () => write(String(request.text)));
    case 'long':
      return later(request, () => write('x'.repeat(Number(request.bytes))));
    case 'exit-after':
      return later(request, () => {
        write(echo(request));
        setTimeout(() => process.exit(0), Number(request.afterMs ?? 0));
      });
    case 'stop-reading':
      return later(request, () => {
        process.stdin.pause();
        process.stdin.removeAllListeners('data');
        write(echo(request));
        setInterval(() => {}, 60000);
      });
    default:
      return later(request, () => write(echo(request)));
  }
}

let input = '';
process.stdin.setEncoding('utf8');
if (persistent) {
  process.stdin.on('data', (chunk) => {
    input += chunk;
    for (let end = input.indexOf('\n'); end !== -1; end = input.indexOf('\n')) {
      const line = input.slice(0, end);
      input = input.slice(end + 1);
      count += 1;
      answerLine(JSON.parse(line));
    }
  });
} else {
  process.stdin.on('data', (chunk) => {
    input += chunk;
  });
  process.stdin.on('end', () => {
    count = 1;
    answerOnce(JSON.parse(input));
  });
}
