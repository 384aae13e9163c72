// Fault switches for the tests that drive the host against this program, all
// read from one variable: DSH_TEST_SWITCHES="name,name=value,...". A value
// runs to the next comma, so a dump path must not hold one.
//
//   announce-late=MS   announce the address MS milliseconds late
//   announce-stderr    announce on standard error instead of standard output
//   announce-no-port   announce "http://127.0.0.1:" without a port
//   guard=off|wrong|newline
//                      the account guard never answers, writes another nonce,
//                      or writes the nonce followed by a line feed
//   exit-before=CODE   end with CODE before announcing (after the other
//                      start-up faults: grandchild, non-utf8, damaged-runtime)
//   exit-after=CODE    end with CODE right after announcing
//   hang               never announce and never end
//   grandchild         start a child process (its pid is printed), for the
//                      tests that end the whole process tree
//   non-utf8           print a line that is not UTF-8 before announcing
//   damaged-runtime    print the damaged native module line before announcing
//   rpc-401            answer the next RPC with 401 although its cookie is good
//   running-session    report one running conversation
//   pause-fails        answer "authPause" with ok false
//   mcp-loopback-only  contact no streamable-http tool server elsewhere
//                      than 127.0.0.1 (for files that name outside servers)
//   dump=PATH          write the process id, the command line, the environment
//                      and the two configuration files as read
//                      (config_files.js) to PATH as JSON
export const SWITCH_VARIABLE = 'DSH_TEST_SWITCHES';

const KNOWN = new Set([
  'announce-late', 'announce-stderr', 'announce-no-port', 'guard', 'exit-before', 'exit-after',
  'hang', 'grandchild', 'non-utf8', 'damaged-runtime', 'rpc-401', 'running-session',
  'pause-fails', 'dump', 'mcp-loopback-only',
]);

export function parseSwitches(text) {
  const switches = new Map();
  for (const item of (text ?? '').split(',')) {
    if (item.trim() === '') continue;
    const equals = item.indexOf('=');
    const name = (equals < 0 ? item : item.slice(0, equals)).trim();
    if (!KNOWN.has(name)) throw new Error(`unknown test switch "${name}"`);
    switches.set(name, equals < 0 ? true : item.slice(equals + 1));
  }
  return switches;
}

export function exitCodeOf(switches, name) {
  const code = Number(switches.get(name));
  if (!Number.isInteger(code) || code < 0 || code > 255) {
    throw new Error(`test switch ${name} needs an exit code from 0 to 255`);
  }
  return code;
}
