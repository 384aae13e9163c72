// How work reaches the figure editor from outside its tab: the figure
// bridge's requests (polled by the frame while someone is signed in) and
// the chat's hand-off of a file. Both bring the research drawing view up on
// the editor's tab; the editor takes the held request when it is ready.
import { useEffect, useRef } from 'preact/hooks';
import { startPoll } from '../../../ui/poll';
import type { Timers } from '../../../ui/poll';
import { FIGURE_HANDOFF_EVENT } from '../../chat/use_agent';
import { figureCalls } from './calls';
import type { FigureCalls } from './calls';

export const BRIDGE_POLL_MS = 750;
export const FIGURE_RETURN_EVENT = 'zelqa-figure-return';

export interface BridgeRequest {
  requestId: string;
  action: string;
  owner?: unknown;
  deadline?: unknown;
  [member: string]: unknown;
}

type Listener = () => void;

// The one request the editor holds, the editor's busy mark, and the wish to
// show the editor's tab, shared by the frame's poll and the editor.
export class FigureDesk {
  held: BridgeRequest | undefined = undefined;
  busy = false;
  editorWanted = false;
  private listeners = new Set<Listener>();

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  wantEditor(): void {
    this.editorWanted = true;
    this.notify();
  }

  // Answers false when a request is held already.
  hold(request: BridgeRequest): boolean {
    if (this.held) return false;
    this.held = request;
    this.wantEditor();
    return true;
  }

  take(): BridgeRequest | undefined {
    const request = this.held;
    this.held = undefined;
    return request;
  }

  reset(): void {
    this.held = undefined;
    this.busy = false;
  }
}

export const figureDesk = new FigureDesk();

function isRequest(value: unknown): value is BridgeRequest {
  return typeof value === 'object' && value !== null && typeof (value as BridgeRequest).requestId === 'string';
}

// Starts the poll: one call out at a time, none while the editor holds or
// works on a request. A second request while one is held is answered at once.
export function startBridgePoll(desk: FigureDesk, calls: FigureCalls, timers?: Timers): () => void {
  return startPoll(
    async () => {
      if (desk.held || desk.busy) return;
      const answer = await calls.bridgePoll();
      if (!isRequest(answer)) return;
      if (!desk.hold(answer)) {
        await calls.bridgeReply(answer.requestId, { ok: false, error: '编辑器仍有待处理操作' }).catch(() => undefined);
      }
    },
    BRIDGE_POLL_MS,
    timers ? { timers } : {},
  );
}

// The frame's part: the poll while `userId` is signed in and the workspace
// has loaded, the switch to the editor when work arrives for it, and the
// way back to the conversation a saved figure came from.
export function useFigureRouting(
  userId: string,
  loaded: boolean,
  showFigures: () => void,
  openChat: (sessionId: string) => void,
  calls: FigureCalls = figureCalls,
): void {
  const show = useRef(showFigures);
  show.current = showFigures;
  const chat = useRef(openChat);
  chat.current = openChat;
  useEffect(() => {
    if (!loaded) return undefined;
    const stop = startBridgePoll(figureDesk, calls);
    return () => {
      stop();
      figureDesk.reset();
    };
  }, [userId, loaded]);
  useEffect(() => {
    const onWanted = () => {
      if (figureDesk.editorWanted) show.current();
    };
    const onHandoff = () => figureDesk.wantEditor();
    const onReturn = (event: Event) => {
      const sessionId = (event as CustomEvent<{ sessionId?: unknown }>).detail?.sessionId;
      if (typeof sessionId === 'string') chat.current(sessionId);
    };
    window.addEventListener(FIGURE_HANDOFF_EVENT, onHandoff);
    window.addEventListener(FIGURE_RETURN_EVENT, onReturn);
    const unsubscribe = figureDesk.subscribe(onWanted);
    return () => {
      window.removeEventListener(FIGURE_HANDOFF_EVENT, onHandoff);
      window.removeEventListener(FIGURE_RETURN_EVENT, onReturn);
      unsubscribe();
    };
  }, []);
}

// The drawing view's part: its editor tab comes up when work arrives, also
// for work that arrived before the view was shown.
export function useEditorTabWanted(showEditor: () => void): void {
  const show = useRef(showEditor);
  show.current = showEditor;
  useEffect(() => {
    const check = () => {
      if (!figureDesk.editorWanted) return;
      figureDesk.editorWanted = false;
      show.current();
    };
    check();
    return figureDesk.subscribe(check);
  }, []);
}
