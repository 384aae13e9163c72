// Recovery plug-in: answers the desktop's "zelqa-recovery/request" with the
// turns that could not finish, lets it continue one or claim its workflow,
// drops the rows of an earlier sign-in, and pauses running conversations when
// the login ends. Every request must carry the recovery management token.
import { RecoveryStore } from './store.js';

const slot = Symbol.for('kavrel.auto-recovery');

function fail(host, message) {
  throw new host.RpcError(message);
}

export async function activate(host) {
  const token = globalThis[slot]?.managementToken ?? '';
  if (token === '') host.log('[auto-recovery] started without its bootstrap; management requests are refused');
  const store = await RecoveryStore.open(host.home, host.writeFileAtomic);
  host.recoveryStore = store;

  const actions = {
    pending: () => ({ ok: true, items: store.pending() }),
    continue: (request) => {
      const item = store.current(request.id, request.revision, request.accountRef);
      if (!item) return { ok: false, error: 'stale item' };
      const revision = store.markResumed(item, { tools: request.tools ?? [], fundingStamp: request.fundingStamp ?? null });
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
    authPause: () => {
      if (host.switches.has('pause-fails')) return { ok: false, saved: false, settled: false };
      const count = host.runningSessions.size;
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
