// The statistics view's actions of the `drawing` command.
import { invoke } from '../../../bridge/native';
import type { Lang, StatResult } from './plot';

async function drawing<T>(action: string, body: Record<string, unknown>): Promise<T> {
  return (await invoke('drawing', { action, body })) as T;
}

export interface StatCalls {
  render: (request: Record<string, unknown>) => Promise<unknown>;
  raster: (request: Record<string, unknown>) => Promise<{ png: string }>;
  plan: (prompt: string, context: unknown, lang: Lang) => Promise<{ text: string }>;
  save: (project: string, task: unknown) => Promise<{ path: string; taskPath: string; pngPath: string | null; svgPath: string | null }>;
  open: () => Promise<{ task: unknown; path: string } | null>;
  pdf: (pdf: string) => Promise<{ path: string } | null>;
  exportImage: (body: { format: 'png'; png: string } | { format: 'svg'; svg: string }, lang: Lang) => Promise<{ path: string } | null>;
}

export const statCalls: StatCalls = {
  render: (request) => drawing('stat_render', request),
  raster: (request) => drawing('stat_raster', request),
  // The context goes as its JSON text, as the native side reads it.
  plan: (prompt, context, lang) => drawing('stat_plan', { prompt, context: JSON.stringify(context), lang }),
  save: (project, task) => drawing('stat_save', { project, task }),
  open: () => drawing('stat_open', {}),
  pdf: (pdf) => drawing('stat_pdf', { pdf }),
  exportImage: (body, lang) => drawing('export', { ...body, lang }),
};

export type { StatResult };
