// The native calls of the diagram and molecule tabs, behind one interface so
// the tabs can be driven by recorded answers in the tests.
import { invoke } from '../../bridge/native';
import { pickFolder } from '../../bridge/api';
import { sshHosts } from '../../bridge/servers';
import type { Language } from '../../i18n';

export interface FigureCalls {
  // One `drawing` action; "lang" is added to the body here.
  drawing: (action: string, body: Record<string, unknown>, language: Language) => Promise<unknown>;
  pickFolder: () => Promise<string | null>;
  servers: () => Promise<{ id: string; name: string }[]>;
}

export const nativeFigureCalls: FigureCalls = {
  drawing: (action, body, language) => invoke('drawing', { action, body: { ...body, lang: language } }),
  pickFolder,
  servers: async () => (await sshHosts.list()).map((host) => ({ id: host.id, name: host.name })),
};

// The "path" member of a save or export answer; undefined for a cancelled
// dialog (null) or any other shape.
export function answeredPath(value: unknown): string | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  const path = (value as { path?: unknown }).path;
  return typeof path === 'string' ? path : undefined;
}

// The "text" member of a model answer.
export function answeredText(value: unknown): string | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  const text = (value as { text?: unknown }).text;
  return typeof text === 'string' ? text : undefined;
}
