// Recovery plug-in: records the turns that could not finish, answers the
// desktop's "zelqa-recovery/request" with them, lets it continue one or claim
// its workflow, drops the rows of an earlier sign-in, and pauses running
// conversations when the login ends. Every request must carry the recovery
// management token.
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';
import { RecoveryStore } from './store.js';

const slot = Symbol.for('kavrel.auto-recovery');
const WAKE_FILE = 'zelqa-recovery-wake';

function fail(host, message) {
  throw new host.RpcError(message);
}

// The turn runner's side: a turn is recorded as in flight when it starts,
// removed when it finishes, and kept as a candidate for the desktop's
// recovery when it stopped for want of funds or with its stream broken.
function turnRecorder(host, store, owner) {
  const wake = () => host.writeFileAtomic(join(host.home, WAKE_FILE), `${new Date().toISOString()}\n`);
  return {
    begin: ({ accountRef, sessionId, projectId }) => store.record({
      accountRef, sessionId, projectId, cause: null, reason: 'in_flight', owner,
    }),
    // cause: "awaiting_funds" or "interrupted_stream"
    stopped(id, cause, tools) {
      store.settle(id, { cause, reason: cause, tools });
      wake();
    },
    finished: (id) => store.remove(id),
    // Turns of a shell that ended while they ran.
    settleOrphans() {
      const orphans = store.orphaned(owner);
      for (const item of orphans) store.settle(item.id, { cause: 'interrupted_stream', reason: 'interrupted_stream', tools: item.tools });
      if (orphans.length > 0) wake();
      return orphans.length;
    },
  };
}

export async function activate(host) {
  const token = globalThis[slot]?.managementToken ?? '';
  if (token === '') host.log('[auto-recovery] started without its bootstrap; management requests are refused');
  const store = await RecoveryStore.open(host.home, host.writeFileAtomic);
  const owner = randomUUID();
  host.recoveryStore = store;
  host.recovery = turnRecorder(host, store, owner);
  const orphans = host.recovery.settleOrphans();
  if (orphans > 0) host.log(`[auto-recovery] ${orphans} turns were cut by the end of the last shell`);

  const actions = {
    pending: () => ({ ok: true, items: store.pending() }),
    continue: (request) => {
      const item = store.current(request.id, request.revision, request.accountRef);
      if (!item) return { ok: false, error: 'stale item' };
      const tools = Array.isArray(request.tools) ? request.tools : [];
      const revision = store.markResumed(item, { tools, fundingStamp: request.fundingStamp ?? null });
      store.adopt(item.id, owner);
      host.turns?.continueTurn(item, tools);
      return { ok: true, revision };
    },
    claimWorkflow: (request) => {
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
    invalidate: () => ({ ok: true, invalidated: store.invalidate() }),
    authActive: () => ({ sessionIds: [...host.runningSessions] }),
    authPause: async () => {
      if (host.switches.has('pause-fails')) return { ok: false, saved: false, settled: false };
      const count = host.runningSessions.size;
      await host.turns?.pauseAll();
      host.runningSessions.clear();
      return { ok: true, saved: true, settled: true, count };
    },
  };

  host.registerMethod('zelqa-recovery/request', (args) => {
    const request = host.checkedRequest(args, token);
    const action = typeof request.action === 'string' && Object.hasOwn(actions, request.action)
      ? actions[request.action] : undefined;
    if (!action) fail(host, 'unknown recovery action');
    return action(request);
  });
}
