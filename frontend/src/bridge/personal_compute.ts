// The one road of the page's personal-compute requests: every action on a
// server (or on none) goes through the native "personal_compute" command,
// which hands it to the workflow runner there or to its own transfer code.
// Transfers can run for hours, so at most two of them run at once, in a
// queue of their own; every other action waits in a queue of four, so one
// slow server cannot pile up SSH sessions. A refusal rejects with the native
// side's CommandError, whose text failureText gives as it is.
import { invoke } from './native';
import { RequestScheduler } from './scheduler';

export const TRANSFERS_RUNNING = 2;
export const COMPUTE_RUNNING = 4;

// The actions that name no server: the native side takes them with an
// empty server id.
const SERVERLESS = new Set(['transfers', 'transfer_resume', 'workflow_catalog', 'workflow_inbox']);
const TRANSFER_ACTIONS = new Set(['transfer', 'transfer_resume']);

export type ComputeCall = (id: string, action: string, body?: object) => Promise<unknown>;

// One action, sent at once.
const sendNow = (id: string, action: string, body: object): Promise<unknown> => invoke('personal_compute', { id, action, body });

export function queuedCompute(
  send: (id: string, action: string, body: object) => Promise<unknown> = sendNow,
  transfers = new RequestScheduler(TRANSFERS_RUNNING),
  others = new RequestScheduler(COMPUTE_RUNNING),
): ComputeCall {
  return (id, action, body = {}) => {
    const server = SERVERLESS.has(action) ? '' : id;
    const queue = TRANSFER_ACTIONS.has(action) ? transfers : others;
    return queue.request(() => send(server, action, body));
  };
}

// The page's queues, shared by every pane that asks a server.
export const personalCompute: ComputeCall = queuedCompute();
