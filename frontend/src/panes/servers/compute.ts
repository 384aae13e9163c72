// The server's compute pages' requests: first-connection setup, the
// protection list, the agent's pending deletions and overwrites, tasks with
// their logs and results, and transfers. They reach the runner on the server
// through the page's personal-compute queues (bridge/personal_compute.ts).
import type {
  DeleteRequest,
  ExportFile,
  Initialized,
  LogPage,
  ProtectedPath,
  SavedResult,
  SetupRecord,
  TaskRow,
  TransferRecord,
  WriteRequest,
} from '../../bridge/generated/compute_actions';
import { personalCompute } from '../../bridge/personal_compute';
import type { ComputeCall } from '../../bridge/personal_compute';

// The answers are declared with the actions (generated/compute_actions.ts).
export type {
  DeleteRequest,
  ExportFile as ResultFile,
  Initialized,
  LogPage,
  ProtectedPath,
  SavedResult,
  SetupRecord,
  SetupState,
  TaskRow,
  TransferProgress,
  TransferRecord,
  WriteRequest,
} from '../../bridge/generated/compute_actions';

// The beginning of a text file as "server_files" reads it.
export interface TextPage {
  path: string;
  text: string;
  nextOffset: number | null;
  size: number;
}

export interface ComputeCalls {
  initialize: (id: string) => Promise<Initialized>;
  setupStatus: (id: string) => Promise<SetupRecord>;
  setupStart: (id: string, retry: boolean) => Promise<SetupRecord>;
  protectedPaths: (id: string) => Promise<ProtectedPath[]>;
  protect: (id: string, path: string) => Promise<ProtectedPath[]>;
  unprotect: (id: string, path: string) => Promise<ProtectedPath[]>;
  deleteRequests: (id: string) => Promise<DeleteRequest[]>;
  decideDelete: (id: string, request: DeleteRequest, accept: boolean) => Promise<unknown>;
  writeRequests: (id: string) => Promise<WriteRequest[]>;
  decideWrite: (id: string, request: WriteRequest, accept: boolean) => Promise<unknown>;
  // The beginning of a text file on the server, read-only.
  readText: (id: string, path: string) => Promise<TextPage>;
  jobs: (id: string) => Promise<TaskRow[]>;
  logs: (id: string, body: { id: string; segment?: string; offset?: number; limitBytes?: number }) => Promise<LogPage>;
  cancel: (id: string, task: string) => Promise<unknown>;
  results: (id: string, task: string) => Promise<ExportFile[]>;
  saveToDesktop: (id: string, task: string, names?: string[]) => Promise<SavedResult>;
  transfers: () => Promise<TransferRecord[]>;
  resume: (transfer: string) => Promise<unknown>;
}

// Requests of the earlier notice policy were only to be shown to the user:
// taking one is "notified"; any other needs the user's confirmation.
export const NOTICE_POLICY = 'notice-v1';

// As much of a file that an overwrite would replace as the runner shows of
// the new content.
export const WRITE_PREVIEW_BYTES = 16_384;

export function computeCalls(call: ComputeCall = personalCompute): ComputeCalls {
  const as = <T>(promise: Promise<unknown>) => promise as Promise<T>;
  return {
    initialize: (id) => as(call(id, 'initialize')),
    setupStatus: (id) => as(call(id, 'setup_status')),
    setupStart: (id, retry) => as(call(id, 'setup_start', retry ? { retry: true } : {})),
    protectedPaths: (id) => as(call(id, 'protected_paths')),
    protect: (id, path) => as(call(id, 'protected_path_add', { path })),
    unprotect: (id, path) => as(call(id, 'protected_path_remove', { path })),
    deleteRequests: (id) => as(call(id, 'server_delete_requests')),
    decideDelete: (id, request, accept) =>
      accept
        ? call(id, request.policy === NOTICE_POLICY ? 'server_delete_notified' : 'server_delete_confirm', {
            id: request.id,
            digest: request.digest,
          })
        : call(id, 'server_delete_reject', { id: request.id }),
    writeRequests: (id) => as(call(id, 'server_write_requests')),
    decideWrite: (id, request, accept) =>
      accept
        ? call(id, 'server_write_confirm', { id: request.id, digest: request.digest })
        : call(id, 'server_write_reject', { id: request.id }),
    readText: (id, path) => as(call(id, 'server_files', { operation: 'read', path, limit: WRITE_PREVIEW_BYTES })),
    jobs: (id) => as(call(id, 'jobs')),
    logs: (id, body) => as(call(id, 'logs', body)),
    cancel: (id, task) => call(id, 'cancel', { id: task }),
    results: (id, task) => as(call(id, 'export', { job: task })),
    // Results come to this computer as a transfer without a target server;
    // without names, the task's whole output folder.
    saveToDesktop: (id, task, names) =>
      as(call(id, 'transfer', { source: names ? { job: task, paths: names } : { job: task }, target: null })),
    transfers: () => as(call('', 'transfers')),
    resume: (transfer) => call('', 'transfer_resume', { id: transfer }),
  };
}

export const nativeCompute: ComputeCalls = computeCalls();
