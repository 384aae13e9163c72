// The proposal view's native calls, behind one interface so the view can be
// driven by recorded answers in the tests.
import { invoke } from '../../bridge/native';
import { dshRpc } from '../../bridge/dsh';
import type { WorkspaceList } from '../../bridge/dsh';
import { sshHosts } from '../../bridge/servers';

export type ProposalAction = 'load' | 'save' | 'files' | 'collect' | 'remote' | 'preview';

export interface ProposalCalls {
  proposal: (action: ProposalAction, body: Record<string, unknown>) => Promise<unknown>;
  pickFiles: () => Promise<unknown>;
  projects: () => Promise<{ title: string; path: string }[]>;
  servers: () => Promise<{ id: string; name: string }[]>;
}

export const nativeProposalCalls: ProposalCalls = {
  proposal: (action, body) => invoke('proposal', { action, body }),
  pickFiles: () => invoke('proposal_files'),
  projects: async () =>
    (await dshRpc<WorkspaceList>('workspace.list')).items
      .filter((each) => typeof each?.path === 'string' && each.path !== '')
      .map((each) => ({ title: typeof each.title === 'string' ? each.title : '', path: each.path })),
  servers: async () => (await sshHosts.list()).map((host) => ({ id: host.id, name: host.name })),
};
