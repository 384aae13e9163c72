// The records and calls of the agent shell: its status, its conversations
// and projects through the agent RPC, and the agent view's placement.
import type { DshStatus, Rect } from './generated/commands';
import { bridge, invoke, invokeUnchecked } from './native';

// The records are declared on the native side (generated/commands.ts).
export type { DshProgress, DshState, DshStatus, Rect } from './generated/commands';

export const ZERO_RECT: Rect = { x: 0, y: 0, width: 0, height: 0 };

// One project of "workspace.list".
export interface Workspace {
  workspaceId: string;
  title: string;
  path: string;
  sessionIds?: string[];
  updatedAt?: string;
}

export interface WorkspaceList {
  items: Workspace[];
  archivedSessionIds?: string[];
}

// One conversation of "session.list"; the agent's record holds more.
export interface SessionItem {
  sessionId: string;
  workspaceId?: string | null;
  preview?: string | null;
  parentSessionId?: string | null;
  createdAt?: string;
  updatedAt?: string;
  projections?: { values?: { title?: string | null } };
}

export interface SessionList {
  items: SessionItem[];
}

export interface ReasoningAnswer {
  levels: string[] | null;
  selected: string | null;
}

export interface NextPrompt {
  sessionId: string;
  revision: string;
  prompt: string;
}

export interface KnowledgeStatus {
  enabled?: boolean;
  status?: string;
}

export const dshStatus = (): Promise<DshStatus> => invoke('dsh_status');
export const dshStart = (): Promise<DshStatus> => invoke('dsh_start');
export const dshRestart = (): Promise<DshStatus> => invoke('dsh_restart');
// The answer is what the agent's method answers, which the native side
// declares `unknown`; the caller names it.
export const dshRpc = async <T>(method: string, payload: Record<string, unknown> = {}): Promise<T> =>
  (await invoke('dsh_rpc', { method, payload })) as T;
export const dshBounds = (rect: Rect, visible: boolean): Promise<null> => invoke('dsh_bounds', { rect, visible });
export const dshSetContext = (workspaces: Record<string, string>): Promise<null> =>
  invoke('dsh_set_context', { workspaces });
export const dshSetReasoning = (value: unknown): Promise<null> => invoke('dsh_set_reasoning', { value });
export const dshOpenSession = (sessionId: string): Promise<null> => invoke('dsh_open_session', { sessionId });
export const dshNewSession = (workspaceId: string): Promise<string> => invoke('dsh_new_session', { workspaceId });
// The keyboard to the composer of the conversation last opened, as a new
// conversation gets it; a plug-in command of the window, not of the table.
export const dshFocusComposer = async (): Promise<void> => {
  await invokeUnchecked('plugin:dsh|focus_composer');
};
export const sessionExport = (sessionId: string): Promise<string | null> => invoke('session_export', { sessionId });
export const sessionDelete = (sessionId: string): Promise<number> => invoke('session_delete', { sessionId });
export const assistantAsk = (question: string, context: string): Promise<string> =>
  invoke('assistant_ask', { model: 'zelqa', question, context });

// The payload of the native event "event": a `type` and its members.
export interface NativeEvent {
  type: string;
  [member: string]: unknown;
}

// Follows the native event "event"; the answer stops following it.
export function listenNativeEvents(handler: (event: NativeEvent) => void): () => void {
  const native = bridge();
  if (!native) return () => undefined;
  let stopped = false;
  let unlisten: (() => void) | undefined;
  void native
    .listen('event', (message) => {
      const payload = message.payload;
      if (!stopped && payload && typeof payload === 'object' && typeof (payload as NativeEvent).type === 'string') {
        handler(payload as NativeEvent);
      }
    })
    .then((stop) => {
      if (stopped) stop();
      else unlisten = stop;
    });
  return () => {
    stopped = true;
    unlisten?.();
  };
}
