// The reasoning state that the agent view's pages receive every second:
// which levels the open conversation offers, which one is chosen, whether a
// switch is under way, and the suggested next prompt.
import type { NextPrompt, ReasoningAnswer } from '../../bridge/dsh';
import type { Language } from '../../i18n';

export const EFFORT_LEVELS = ['none', 'low', 'high', 'max'] as const;

export interface ReasoningState {
  sessionId: string | null;
  levels: string[];
  selected: string | null;
  busy: boolean;
  error: string | null;
  language: Language;
  suggestion: NextPrompt | null;
}

export interface ReasoningInputs {
  sessionId: string | null;
  answer: ReasoningAnswer | null;
  busy: boolean;
  error: string | null;
  language: Language;
  suggestion: unknown;
}

function suggestionFor(sessionId: string | null, value: unknown): NextPrompt | null {
  if (!sessionId || !value || typeof value !== 'object') return null;
  const { sessionId: id, revision, prompt } = value as Record<string, unknown>;
  if (id !== sessionId || typeof revision !== 'string' || typeof prompt !== 'string') return null;
  return { sessionId: id, revision, prompt };
}

export function reasoningState(inputs: ReasoningInputs): ReasoningState {
  const offered = Array.isArray(inputs.answer?.levels) ? inputs.answer.levels : [];
  const selected = inputs.answer?.selected;
  return {
    sessionId: inputs.sessionId,
    // In the menu's order, and only the levels there are.
    levels: EFFORT_LEVELS.filter((level) => offered.includes(level)),
    selected: typeof selected === 'string' ? selected : null,
    busy: inputs.busy,
    error: inputs.error,
    language: inputs.language,
    suggestion: suggestionFor(inputs.sessionId, inputs.suggestion),
  };
}

// What the pages receive once when the view closes.
export const CLOSED_REASONING = { sessionId: null } as const;

// A level asked for by the agent view's menu is switched to only for the
// conversation shown, when it is offered and no switch is under way.
export function acceptsReasoningRequest(state: ReasoningState, sessionId: unknown, effort: unknown): effort is string {
  return (
    state.sessionId !== null &&
    sessionId === state.sessionId &&
    !state.busy &&
    typeof effort === 'string' &&
    state.levels.includes(effort)
  );
}
