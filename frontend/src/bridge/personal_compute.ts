// The one road of the page's personal-compute requests: every action on a
// server (or on none) goes through the native "personal_compute" command,
// which hands it to the workflow runner there or to its own transfer code.
// Transfers can run for hours, so at most two of them run at once, in a
// queue of their own; every other action waits in a queue of four, so one
// slow server cannot pile up SSH sessions. A refusal rejects with the native
// side's CommandError, whose text failureText gives as it is.
// Which actions name no server and which are transfers is declared with the
// actions (generated/compute_actions.ts).
import { SERVERLESS_ACTIONS, TRANSFER_ACTIONS } from './generated/compute_actions';
import type { ComputeAction } from './generated/compute_actions';
import { invoke } from './native';
import { RequestScheduler } from './scheduler';

export const TRANSFERS_RUNNING = 2;
export const COMPUTE_RUNNING = 4;

// An action as the panes send it.
export type ComputeCall = (id: string, action: ComputeAction, body?: object) => Promise<unknown>;

// One action, sent at once.
const sendNow = (id: string, action: string, body: object): Promise<unknown> => invoke('personal_compute', { id, action, body });

export function queuedCompute(
  send: (id: string, action: string, body: object) => Promise<unknown> = sendNow,
  transfers = new RequestScheduler(TRANSFERS_RUNNING),
  others = new RequestScheduler(COMPUTE_RUNNING),
): (id: string, action: string, body?: object) => Promise<unknown> {
  return (id, action, body = {}) => {
    const server = SERVERLESS_ACTIONS.has(action) ? '' : id;
    const queue = TRANSFER_ACTIONS.has(action) ? transfers : others;
    return queue.request(() => send(server, action, body));
  };
}

// The page's queues, shared by every pane that asks a server.
export const personalCompute: ComputeCall = queuedCompute();
