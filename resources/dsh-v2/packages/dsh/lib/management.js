// Management requests come from the desktop program, which proves itself with
// a token it handed this process in its environment.
import { timingSafeEqual } from 'node:crypto';
import { fail } from './rpc_error.js';

export function tokenMatches(expected, given) {
  if (typeof expected !== 'string' || expected === '' || typeof given !== 'string') return false;
  const a = Buffer.from(expected, 'utf8');
  const b = Buffer.from(given, 'utf8');
  return a.length === b.length && timingSafeEqual(a, b);
}

// The request object of a management method, once its token is checked.
export function checkedRequest(args, expectedToken) {
  const request = args?.request;
  if (typeof request !== 'object' || request === null || Array.isArray(request)) fail('request must be an object');
  if (!tokenMatches(expectedToken, request.managementToken)) fail('management token refused');
  return request;
}

// The extensions for the analysis archive and the remote link are not part
// of this shell: their requests are refused once the caller has proved
// itself, so a caller learns nothing without the token. Local memory is
// local_memory.js.
export function registerAbsentExtensions(methods, memoryToken) {
  for (const [method, what] of [
    ['zelqa-archive/request', 'the analysis archive'],
    ['zelqa-remote/request', 'the remote link'],
  ]) {
    methods.set(method, (args) => {
      checkedRequest(args, memoryToken);
      fail(`${what} is not available in this agent shell`);
    });
  }
}
