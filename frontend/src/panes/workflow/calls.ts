// The workflow pages' calls: personal compute operations on one server
// (or none, for the catalogue and the agent's inbox), the server list, and
// the agent's RPC for a workflow conversation.
import { dshNewSession, dshRpc } from '../../bridge/dsh';
import type { WorkspaceList } from '../../bridge/dsh';
import type { ComputeAction } from '../../bridge/generated/compute_actions';
import { personalCompute } from '../../bridge/personal_compute';
import { sshHosts } from '../../bridge/servers';
import type { Host } from '../../bridge/servers';

export interface WorkflowCalls {
  operation: (serverId: string, action: ComputeAction, body: Record<string, unknown>) => Promise<unknown>;
  hosts: () => Promise<Host[]>;
  workspaces: () => Promise<WorkspaceList>;
  newSession: (workspaceId: string) => Promise<string>;
  select: (payload: Record<string, unknown>) => Promise<unknown>;
}

export const nativeWorkflowCalls: WorkflowCalls = {
  operation: personalCompute,
  hosts: () => sshHosts.list(),
  workspaces: () => dshRpc<WorkspaceList>('workspace.list'),
  newSession: (workspaceId) => dshNewSession(workspaceId),
  select: (payload) => dshRpc('workflow.select', payload),
};

// How often a running preparation, plan or task is asked about.
export const POLL_MS = 2000;
