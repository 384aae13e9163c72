// Recovery plug-in: records the turns that could not finish, answers the
// desktop's "zelqa-recovery/request" with them, lets it continue one or claim
// its workflow, drops the rows of an earlier sign-in, and pauses running
// conversations when the login ends. Every request must carry the recovery
// management token.
//
// The store (SQLite compiled to WebAssembly) opens only once the shell has
// announced itself, so that it never holds up the shell's start; a turn
// waits for it before it begins, and a management request before it is read.
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';

const slot = Symbol.for('kavrel.auto-recovery');
const WAKE_FILE = 'zelqa-recovery-wake';

function fail(host, message) {
  throw new host.RpcError(message);
}

// Tells the desktop's recovery that there is something to look at.
function wake(host) {
  host.writeFileAtomic(join(host.home, WAKE_FILE), `${new Date().toISOString()}\n`);
}

// The turn runner's side: a turn is recorded as in flight when it starts,
// removed when it finishes, and kept as a candidate for the desktop's
// recovery when it stopped for want of funds or with its stream broken.
// `ready` settles once the store is open (or failed to open, when nothing is
// recorded); the turn runner starts no turn before.
function turnRecorder(host, opening, owner) {
  let store;
  const ready = opening.then((opened) => {
    store = opened;
  }, () => {});
  return {
    ready,
    begin: ({ accountRef, sessionId, projectId }) => store?.record({
      accountRef, sessionId, projectId, cause: null, reason: 'in_flight', owner,
    }),
    // The tool calls of a running turn, as far as it got.
    calling: (id, tools) => store?.noteTools(id, tools),
    // cause: "awaiting_funds" or "interrupted_stream"
    stopped(id, cause, tools) {
      if (!store) return;
      store.settle(id, { cause, reason: cause, tools });
      wake(host);
    },
    finished: (id) => store?.remove(id),
  };
}

// Turns of a shell that ended while they ran.
function settleOrphans(host, store, owner) {
  const orphans = store.orphaned(owner);
  for (const item of orphans) store.settle(item.id, { cause: 'interrupted_stream', reason: 'interrupted_stream', tools: item.tools });
  if (orphans.length > 0) {
    wake(host);
    host.log(`[auto-recovery] ${orphans.length} turns were cut by the end of the last shell`);
  }
}

export async function activate(host) {
  const token = globalThis[slot]?.managementToken ?? '';
  if (token === '') host.log('[auto-recovery] started without its bootstrap; management requests are refused');
  const owner = randomUUID();
  let open;
  const opening = new Promise((resolve) => {
    open = resolve;
  }).then(async () => {
    const { RecoveryStore } = await import('./store.js');
    const store = await RecoveryStore.open(host.home, host.writeFileAtomic);
    settleOrphans(host, store, owner);
    return store;
  });
  opening.catch((error) => host.log(`[auto-recovery] the store did not open: ${error.message}`));
  // Also opened by the first request that needs it, should one come sooner.
  const opened = () => {
    open();
    return opening;
  };
  host.afterAnnouncement(open);
  host.recovery = turnRecorder(host, opening, owner);

  const actions = {
    pending: (store) => ({ ok: true, items: store.pending() }),
    continue: (store, request) => {
      const item = store.current(request.id, request.revision, request.accountRef);
      if (!item) return { ok: false, error: 'stale item' };
      const tools = Array.isArray(request.tools) ? request.tools : [];
      const revision = store.markResumed(item, { tools, fundingStamp: request.fundingStamp ?? null });
      store.adopt(item.id, owner);
      host.turns?.continueTurn(item, tools);
      return { ok: true, revision };
    },
    claimWorkflow: (store, request) => {
      const item = store.current(request.id, request.revision, request.accountRef);
      if (!item || item.reason === 'in_flight') return { ok: false, error: 'stale item' };
      const tool = item.tools.find((entry) => (entry.callId ?? null) === (request.callId ?? null)
        && entry.serverId === request.serverId && entry.jobId === request.jobId);
      if (!tool || typeof request.planDigest !== 'string') return { ok: false, error: 'no such workflow' };
      const revision = store.markResumed(item, {
        claim: { callId: request.callId ?? null, serverId: request.serverId, jobId: request.jobId, planDigest: request.planDigest },
      });
      return { ok: true, revision };
    },
    invalidate: (store) => ({ ok: true, invalidated: store.invalidate() }),
  };
  // The pause at the end of a login needs no store.
  const storeless = {
    authActive: () => ({ sessionIds: [...host.runningSessions] }),
    authPause: async () => {
      if (host.switches.has('pause-fails')) return { ok: false, saved: false, settled: false };
      const count = host.runningSessions.size;
      await host.turns?.pauseAll();
      host.runningSessions.clear();
      return { ok: true, saved: true, settled: true, count };
    },
  };

  host.registerMethod('zelqa-recovery/request', async (args) => {
    const request = host.checkedRequest(args, token);
    const known = (table) => typeof request.action === 'string' && Object.hasOwn(table, request.action);
    if (known(storeless)) return storeless[request.action]();
    if (!known(actions)) fail(host, 'unknown recovery action');
    const action = actions[request.action];
    const store = await opened().catch(() => fail(host, 'the recovery store is not available'));
    return action(store, request);
  });
}
