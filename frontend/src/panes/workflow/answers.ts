// The runner's answers the workflow pages read, and small formatting of them.
import type { Translate } from '../../i18n';
import type { PlanRow } from './plan';

// The answers are declared with the actions (generated/compute_actions.ts).
export type {
  Placement,
  PlanAnswer,
  PrepareStatus,
  Readiness,
  ResultAnswer,
  ResultFile,
  StepReadiness,
} from '../../bridge/generated/compute_actions';

// A preparation still working: the page keeps asking about it.
export const ACTIVE_PREPARE = new Set(['queued', 'running', 'cancelling', 'reconciling']);

export interface InboxEntry {
  host: string;
  id: string;
  state: string;
  workflow: string | null;
  selection: Record<string, unknown> | null;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export function inboxEntry(value: unknown): InboxEntry | undefined {
  if (!isObject(value) || typeof value.host !== 'string' || typeof value.id !== 'string') return undefined;
  return {
    host: value.host,
    id: value.id,
    state: typeof value.state === 'string' ? value.state : '',
    workflow: typeof value.workflow === 'string' ? value.workflow : null,
    selection: isObject(value.selection) ? value.selection : null,
  };
}

export function planRows(value: unknown): PlanRow[] {
  return (Array.isArray(value) ? value : []).filter(
    (row): row is PlanRow => isObject(row) && isObject(row.plan) && typeof row.plan.id === 'string',
  );
}

export function formatDuration(seconds: number, t: Translate): string {
  const whole = Math.max(0, Math.round(seconds));
  if (whole < 60) return t('wf.duration.seconds', { n: whole });
  if (whole < 3600) return t('wf.duration.minutes', { m: Math.floor(whole / 60), s: whole % 60 });
  return t('wf.duration.hours', { h: Math.floor(whole / 3600), m: Math.floor((whole % 3600) / 60) });
}

// A state's words from the table under `base`, else the state as it came.
export function stateText(t: Translate, base: string, state: string): string {
  const key = `${base}.${state}`;
  const text = t(key);
  return text === key ? state : text;
}

export const shortDigest = (digest: string): string => (digest.length > 16 ? `${digest.slice(0, 12)}…${digest.slice(-4)}` : digest);

// A template's file name: its name with the extension of its format.
export function templateFileName(name: string, format: string): string {
  const extension = format === 'yaml' ? 'yaml' : format === 'csv' ? 'csv' : format === 'json' ? 'json' : 'txt';
  return `${name}.${extension}`;
}

// An absolute server path without a ".." part; what the runner accepts as a data folder.
export function absoluteFolder(text: string): boolean {
  const value = text.trim();
  return value.startsWith('/') && !value.includes('\\') && !value.includes(':') && !value.split('/').includes('..');
}

export const PREFIX = /^[A-Za-z0-9][A-Za-z0-9._-]{0,79}$/;
