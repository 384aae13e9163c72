// The side bar's model: the projects of "workspace.list" with their
// conversations from "session.list", archived ones left out.
import type { SessionItem, SessionList, Workspace, WorkspaceList } from '../../bridge/dsh';

export interface Conversation {
  sessionId: string;
  // The agent's title, else the start of the first prompt; empty for none.
  title: string;
  // Nothing has been said in it yet.
  blank: boolean;
  updatedAt: string;
}

export interface Project {
  workspaceId: string;
  title: string;
  path: string;
  conversations: Conversation[];
}

function conversationOf(item: SessionItem): Conversation {
  const title = item.projections?.values?.title;
  const named = typeof title === 'string' && title.trim() !== '' ? title.trim() : '';
  const preview = typeof item.preview === 'string' ? item.preview.trim() : '';
  return {
    sessionId: item.sessionId,
    title: named || preview,
    blank: named === '' && preview === '',
    updatedAt: item.updatedAt ?? item.createdAt ?? '',
  };
}

// Each project with its conversations, newest first. A conversation belongs
// to the project it names, or to the one that lists it; sub-agents'
// conversations live inside their parent and are not listed.
export function groupProjects(workspaces: WorkspaceList, sessions: SessionList): Project[] {
  const archived = new Set(workspaces.archivedSessionIds ?? []);
  const items = (Array.isArray(sessions.items) ? sessions.items : []).filter(
    (item) => typeof item?.sessionId === 'string' && !archived.has(item.sessionId) && !item.parentSessionId,
  );
  return (Array.isArray(workspaces.items) ? workspaces.items : [])
    .filter((workspace): workspace is Workspace => typeof workspace?.workspaceId === 'string')
    .map((workspace) => {
      const listed = new Set(Array.isArray(workspace.sessionIds) ? workspace.sessionIds : []);
      const conversations = items
        .filter((item) => item.workspaceId === workspace.workspaceId || listed.has(item.sessionId))
        .map(conversationOf)
        .sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
      return {
        workspaceId: workspace.workspaceId,
        title: typeof workspace.title === 'string' ? workspace.title : '',
        path: typeof workspace.path === 'string' ? workspace.path : '',
        conversations,
      };
    });
}

// The conversation that "new" reuses: a blank one the project still shows.
export function reusableConversation(project: Project): Conversation | undefined {
  return project.conversations.find((conversation) => conversation.blank);
}

// What the agent view's pages learn of the projects: title to folder.
export function projectFolders(projects: Project[]): Record<string, string> {
  const folders: Record<string, string> = {};
  for (const project of projects) if (project.title && project.path) folders[project.title] = project.path;
  return folders;
}

export function findConversation(projects: Project[], sessionId: string | null): { project: Project; conversation: Conversation } | undefined {
  if (!sessionId) return undefined;
  for (const project of projects) {
    const conversation = project.conversations.find((each) => each.sessionId === sessionId);
    if (conversation) return { project, conversation };
  }
  return undefined;
}
