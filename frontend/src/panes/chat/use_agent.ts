// The chat view's hold on the agent: its status from the start-up read and
// the "dsh" events, a start when it is stopped, the projects and their
// conversations while it runs, and the polls of the open conversation.
import { useCallback, useEffect, useReducer, useRef, useState } from 'preact/hooks';
import {
  dshRpc,
  dshSetContext,
  dshSetReasoning,
  dshStart,
  dshStatus,
  listenNativeEvents,
} from '../../bridge/dsh';
import type { DshStatus, KnowledgeStatus, NativeEvent, ReasoningAnswer, SessionList, WorkspaceList } from '../../bridge/dsh';
import { failureText } from '../../bridge/native';
import type { Language } from '../../i18n';
import { startPoll } from '../../ui/poll';
import { groupProjects, projectFolders } from './projects';
import type { Project } from './projects';
import { acceptsReasoningRequest, CLOSED_REASONING, reasoningState } from './reasoning';
import type { ReasoningState } from './reasoning';

// The designed periods, in milliseconds.
export const PERIODS = {
  lists: 5000,
  nextPrompt: 1000,
  knowledge: 1500,
  serverFiles: 10_000,
  reasoning: 1000,
};

export const FIGURE_HANDOFF_KEY = 'zelqa.figure.handoff.';
export const FIGURE_HANDOFF_EVENT = 'zelqa-figure-handoff';

function isStatus(value: unknown): value is DshStatus {
  return !!value && typeof value === 'object' && typeof (value as DshStatus).state === 'string';
}

export interface AgentView {
  status: DshStatus | undefined;
  // A start that was refused before the agent had a status.
  startError: string | undefined;
  // The agent ended with an error after it had been running (a crash or a
  // kill), as opposed to a start that failed.
  stoppedUnexpectedly: boolean;
  start: () => void;
  projects: Project[] | undefined;
  refreshLists: () => Promise<void>;
  current: string | null;
  setCurrent: (sessionId: string | null) => void;
  reasoning: ReasoningState;
  knowledge: KnowledgeStatus | undefined;
  servers: unknown;
}

export interface Followed {
  status: DshStatus | undefined;
  stoppedUnexpectedly: boolean;
  // The view starts a stopped agent itself: until a start of its own has
  // answered, or the agent is heard starting, running or failing, a
  // "stopped" is the moment before that start and the view says it is
  // connecting rather than offering a start.
  awaitingStart: boolean;
}

// What the view knows when it opens: nothing yet, and a stopped agent will be
// started.
export const OPENING: Followed = {
  status: undefined,
  stoppedUnexpectedly: false,
  awaitingStart: true
};

export type StatusNews =|{
  status: DshStatus;
  ifFirst?: boolean;
  fromStart?: boolean
}
|{startRequested: true};

// Each status as it comes; an error right after "running" (or a later word of
// the same error) is the agent stopping, not a start failing. A view that
// opens on an error knows no "running" before it: an error that kept the
// address the agent announced is one that came after the agent was up.
export function followStatus(known: Followed, told: StatusNews): Followed {
  if ('startRequested' in told) {
    // A shown "stopped" gives way to "connecting" at once.
    const status = known.status?.state === 'stopped' ? undefined : known.status;
    return status === known.status && known.awaitingStart ? known :
                                                            {...known, status, awaitingStart: true};
  }
  if (told.ifFirst && known.status) return known;
  const next = told.status;
  if (known.awaitingStart && next.state === 'stopped' && !told.fromStart) return known;
  const was = known.status?.state;
  const stoppedUnexpectedly = next.state === 'error' &&
      (was === 'running' || (was === 'error' && known.stoppedUnexpectedly) ||
       (was === undefined && next.url !== undefined));
  return {status: next, stoppedUnexpectedly, awaitingStart: false};
}

export function useAgent(userId: string, language: Language): AgentView {
  const [{status, stoppedUnexpectedly}, tell] = useReducer(followStatus, OPENING);
  const setStatus = (next: DshStatus) => tell({ status: next });
  const [startError, setStartError] = useState<string | undefined>(undefined);
  const [projects, setProjects] = useState<Project[] | undefined>(undefined);
  const [current, setCurrent] = useState<string | null>(null);
  const [answer, setAnswer] = useState<ReasoningAnswer | null>(null);
  const [busy, setBusy] = useState(false);
  const [reasoningError, setReasoningError] = useState<string | null>(null);
  const [suggestion, setSuggestion] = useState<unknown>(null);
  const [knowledge, setKnowledge] = useState<KnowledgeStatus | undefined>(undefined);
  const [servers, setServers] = useState<unknown>(undefined);
  const running = status?.state === 'running';

  const reasoning = reasoningState({ sessionId: running ? current : null, answer, busy, error: reasoningError, language, suggestion });
  const latest = useRef({ reasoning, current });
  const switching = useRef(false);
  latest.current = { reasoning, current };

  const start = useCallback(() => {
    setStartError(undefined);
    tell({startRequested: true});
    dshStart().then(
        (answered) => tell({status: answered, fromStart: true}),
        (reason: unknown) => setStartError(failureText(reason)),
    );
  }, []);

  // The status at load, then as the events tell; a stopped agent is started.
  useEffect(() => {
    let live = true;
    const stop = listenNativeEvents((event: NativeEvent) => {
      if (event.type === 'dsh' && isStatus(event.status)) setStatus(event.status);
      else if (event.type === 'reasoning-request') {
        // The state seen here may predate the render of a switch just begun.
        const shown = { ...latest.current.reasoning, busy: latest.current.reasoning.busy || switching.current };
        if (!acceptsReasoningRequest(shown, event.sessionId, event.effort)) return;
        const sessionId = shown.sessionId!;
        switching.current = true;
        setBusy(true);
        dshRpc<ReasoningAnswer>('session.reasoningSet', { sessionId, effort: event.effort })
          .then(
            (next) => {
              if (latest.current.current !== sessionId) return;
              setAnswer(next);
              setReasoningError(null);
            },
            (reason: unknown) => {
              if (latest.current.current === sessionId) setReasoningError(failureText(reason));
            },
          )
          .finally(() => {
            switching.current = false;
            setBusy(false);
          });
      } else if (event.type === 'figure-chat-import') {
        const sessionId = latest.current.current;
        if (!sessionId || !userId || typeof event.path !== 'string') return;
        const handoff = { path: event.path, sessionId };
        try {
          sessionStorage.setItem(FIGURE_HANDOFF_KEY + userId, JSON.stringify(handoff));
        } catch {
          // A full or closed storage loses only this hand-off.
        }
        window.dispatchEvent(new CustomEvent(FIGURE_HANDOFF_EVENT, { detail: handoff }));
      }
    });
    dshStatus().then(
      (answered) => {
        if (!isStatus(answered)) return;
        // A stopped agent is started at once: until its start says more, the
        // view says it is connecting instead of offering a start of its own.
        // It is started even when the view was left before this answer came:
        // the panes the user went on to need the agent as well.
        if (answered.state === 'stopped') start();
        else if (live) tell({ status: answered, ifFirst: true });
      },
      (reason: unknown) => live && setStartError(failureText(reason)),
    );
    return () => {
      live = false;
      stop();
    };
  }, [userId, start]);

  const refreshLists = useCallback(async () => {
    const [workspaces, sessions] = await Promise.all([
      dshRpc<WorkspaceList>('workspace.list'),
      dshRpc<SessionList>('session.list'),
    ]);
    const grouped = groupProjects(workspaces ?? { items: [] }, sessions ?? { items: [] });
    setProjects(grouped);
    await dshSetContext(projectFolders(grouped));
  }, []);

  // The side bar's lists and the pages' project folders, every 5 s.
  useEffect(() => {
    if (!running) return undefined;
    return startPoll(refreshLists, PERIODS.lists);
  }, [running, refreshLists]);

  // The open conversation's reasoning levels on each change; its polls.
  useEffect(() => {
    setAnswer(null);
    setReasoningError(null);
    setBusy(false);
    setSuggestion(null);
    setKnowledge(undefined);
    setServers(undefined);
    if (!running || !current) return undefined;
    const sessionId = current;
    let live = true;
    dshRpc<ReasoningAnswer>('session.reasoning', { sessionId }).then(
      (next) => live && setAnswer(next),
      (reason: unknown) => live && setReasoningError(failureText(reason)),
    );
    const keep = <T,>(set: (value: T) => void) => (value: T) => {
      if (live) set(value);
    };
    const stops = [
      startPoll(() => dshRpc('session.nextPrompt', { sessionId }).then(keep(setSuggestion)), PERIODS.nextPrompt),
      startPoll(() => dshRpc<KnowledgeStatus>('session.knowledgeStatus', { sessionId }).then(keep(setKnowledge)), PERIODS.knowledge),
      startPoll(() => dshRpc('server.files', { sessionId }).then(keep(setServers)), PERIODS.serverFiles),
    ];
    return () => {
      live = false;
      for (const stop of stops) stop();
    };
  }, [running, current]);

  // The reasoning state every second while the agent runs; once more, empty,
  // when the view closes.
  useEffect(() => {
    if (!running) return undefined;
    const stop = startPoll(() => dshSetReasoning(latest.current.reasoning), PERIODS.reasoning);
    return () => {
      stop();
      void dshSetReasoning(CLOSED_REASONING).catch(() => undefined);
    };
  }, [running]);

  return {
    status,
    startError,
    stoppedUnexpectedly,
    start,
    projects,
    refreshLists,
    current,
    setCurrent,
    reasoning,
    knowledge,
    servers,
  };
}
