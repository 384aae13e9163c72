// The conversation and project methods of the RPC.
import { fail } from './rpc_error.js';

function requestObject(args) {
  const request = args.request ?? args._request;
  if (typeof request !== 'object' || request === null || Array.isArray(request)) fail('request must be an object');
  return request;
}

// `turns` runs the prompts' turns; the page also reads a conversation as it
// is now ("session/messages") and answers waiting tool calls
// ("session/approve").
export function registerSessionMethods(methods, store, turns) {
  const table = {
    'session/list': () => store.listSessions(),
    'session/create': (request) => store.createSession(request),
    'session/rename': (request) => store.renameSession(request),
    'session/prompt': (request) => turns.prompt(request),
    'session/selectModel': (request) => store.selectModel(request),
    'session/messages': (request) => turns.snapshot(request),
    'session/approve': (request) => turns.approve(request),
    'workspace/list': () => store.listWorkspaces(),
    'workspace/create': (request) => store.createWorkspace(request),
    'workspace/rename': (request) => store.renameWorkspace(request),
    'workspace/delete': (request) => store.deleteWorkspace(request),
    'workspace/archiveSession': (request) => store.archiveSession(request),
  };
  for (const [method, run] of Object.entries(table)) {
    methods.set(method, (args) => run(requestObject(args)));
  }
}
