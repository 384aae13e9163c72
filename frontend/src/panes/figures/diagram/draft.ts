// The editor's draft in the page's local storage, and its undo history.
import { clampNumber, normaliseDiagram, normaliseHistory } from './record';
import type { Diagram, HistoryEntry } from './record';

export interface DiagramDraft {
  diagram: Diagram;
  history: HistoryEntry[];
  zoom: number;
  project: string;
}

export const draftKey = (userId: string | undefined): string => `zelqa.drawing.${userId || 'local'}`;

export const DEFAULT_ZOOM = 0.75;

export type DraftRead = { kind: 'none' } | { kind: 'draft'; draft: DiagramDraft } | { kind: 'unreadable' };

// What the storage holds under the key: nothing, a draft, or something that
// cannot be made into one (it stays where it is, so nothing is lost).
export function readDraft(storage: Storage, key: string, assets: ReadonlySet<string>): DraftRead {
  let text: string | null;
  try {
    text = storage.getItem(key);
  } catch {
    return { kind: 'unreadable' };
  }
  if (text === null) return { kind: 'none' };
  try {
    const value = JSON.parse(text) as Record<string, unknown>;
    if (typeof value !== 'object' || value === null) return { kind: 'unreadable' };
    return {
      kind: 'draft',
      draft: {
        diagram: normaliseDiagram(value.diagram, assets),
        history: normaliseHistory(value.history),
        zoom: clampNumber(value.zoom, 0.1, 2, DEFAULT_ZOOM),
        project: typeof value.project === 'string' ? value.project : '',
      },
    };
  } catch {
    return { kind: 'unreadable' };
  }
}

// False when the storage refused it (full, or turned off).
export function writeDraft(storage: Storage, key: string, draft: DiagramDraft): boolean {
  try {
    storage.setItem(key, JSON.stringify({ ...draft, exampleVersion: 1 }));
    return true;
  } catch {
    return false;
  }
}

export const UNDO_STATES = 50;

// Past and future states around the current one; at most 50 kept behind.
export interface UndoHistory<T> {
  past: T[];
  present: T;
  future: T[];
}

export function startHistory<T>(present: T): UndoHistory<T> {
  return { past: [], present, future: [] };
}

export function pushState<T>(history: UndoHistory<T>, next: T): UndoHistory<T> {
  if (next === history.present) return history;
  return { past: [...history.past, history.present].slice(-UNDO_STATES), present: next, future: [] };
}

export function undo<T>(history: UndoHistory<T>): UndoHistory<T> {
  const previous = history.past.at(-1);
  if (previous === undefined) return history;
  return { past: history.past.slice(0, -1), present: previous, future: [history.present, ...history.future] };
}

export function redo<T>(history: UndoHistory<T>): UndoHistory<T> {
  const next = history.future[0];
  if (next === undefined) return history;
  return { past: [...history.past, history.present].slice(-UNDO_STATES), present: next, future: history.future.slice(1) };
}
