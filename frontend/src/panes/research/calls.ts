// The research view's native calls, behind one interface so the view can be
// driven by recorded answers in the tests.
import { invoke } from '../../bridge/native';
import { dshNewSession, dshRpc, listenNativeEvents } from '../../bridge/dsh';
import type { NativeEvent, SessionList, WorkspaceList } from '../../bridge/dsh';
import { groupProjects } from '../chat/projects';
import type { Project } from '../chat/projects';

export interface ResearchCalls {
  research: (action: 'load' | 'save' | 'generate' | 'cancel', body: Record<string, unknown>) => Promise<unknown>;
  projects: () => Promise<Project[]>;
  newSession: (workspaceId: string) => Promise<string>;
  handoff: (payload: Record<string, string>) => Promise<unknown>;
  events: (handler: (event: NativeEvent) => void) => () => void;
  newId: () => string;
}

export const nativeResearchCalls: ResearchCalls = {
  research: (action, body) => invoke('research', { action, body }),
  projects: async () => {
    const [workspaces, sessions] = await Promise.all([dshRpc<WorkspaceList>('workspace.list'), dshRpc<SessionList>('session.list')]);
    return groupProjects(workspaces, sessions);
  },
  newSession: (workspaceId) => dshNewSession(workspaceId),
  handoff: (payload) => dshRpc('research.handoff', payload),
  events: listenNativeEvents,
  newId: () => crypto.randomUUID(),
};
