// The figure editor's actions of the `drawing` command.
import { invoke } from '../../../bridge/native';

export type Lang = 'zh' | 'en';

async function drawing<T>(action: string, body: Record<string, unknown>): Promise<T> {
  return (await invoke('drawing', { action, body })) as T;
}

export interface OpenedFigure {
  document?: unknown;
  name: string;
  svg?: string;
  project?: string;
}

export interface ImportedPicture {
  name: string;
  svg?: string;
  dataUrl?: string;
}

export interface PdfPage {
  page: number;
  width: number;
  height: number;
  preview: string;
}

export interface PdfItem {
  name: string;
  page: number;
  width: number;
  height: number;
  warnings: string[];
  svg?: string;
  dataUrl?: string;
}

export interface Provenance {
  path: string;
  sessionId: string;
}

export interface FigureCalls {
  fonts: () => Promise<unknown>;
  open: (lang: Lang) => Promise<OpenedFigure | null>;
  openPath: (path: string, lang: Lang) => Promise<OpenedFigure>;
  save: (body: { project: string; document: string; svg: string; png?: string; provenance?: Provenance }, lang: Lang) => Promise<{ path: string }>;
  exportFigure: (body: { format: 'svg'; svg: string } | { format: 'png' | 'jpg'; dataUrl: string }, lang: Lang) => Promise<{ path: string } | null>;
  generate: (body: { requestId: string; prompt: string; svg: string; history: ChatTurn[] }, lang: Lang) => Promise<{ svg: string }>;
  patch: (body: { requestId: string; prompt: string; objects: unknown[] }, lang: Lang) => Promise<unknown>;
  // Without a language when the editor closes.
  cancel: (requestId: string, lang?: Lang) => Promise<unknown>;
  chatImport: (path: string, lang: Lang) => Promise<ImportedPicture>;
  pdfPrepare: (lang: Lang) => Promise<unknown>;
  pdfInspect: (name: string, dataUrl: string, lang: Lang) => Promise<unknown>;
  pdfImport: (token: string, pages: number[], mode: 'editable' | 'page', lang: Lang) => Promise<unknown>;
  bridgePoll: () => Promise<unknown>;
  bridgeValidate: (requestId: string) => Promise<unknown>;
  bridgeReply: (requestId: string, response: unknown) => Promise<unknown>;
}

export interface ChatTurn {
  role: 'user' | 'assistant';
  content: string;
}

export const figureCalls: FigureCalls = {
  fonts: () => drawing('figure_fonts', {}),
  open: (lang) => drawing('figure_open', { lang }),
  openPath: (path, lang) => drawing('figure_open_path', { path, lang }),
  save: (body, lang) => drawing('figure_save', { ...body, lang }),
  exportFigure: (body, lang) => drawing('figure_export', { ...body, lang }),
  generate: (body, lang) => drawing('figure_generate', { ...body, lang }),
  patch: (body, lang) => drawing('figure_patch', { ...body, lang }),
  cancel: (requestId, lang) => drawing('figure_cancel', lang === undefined ? { requestId } : { requestId, lang }),
  chatImport: (path, lang) => drawing('figure_chat_import', { path, lang }),
  pdfPrepare: (lang) => drawing('figure_pdf_prepare', { lang }),
  pdfInspect: (name, dataUrl, lang) => drawing('figure_pdf_inspect', { dataUrl, lang, name }),
  pdfImport: (token, pages, mode, lang) => drawing('figure_pdf_import', { lang, mode, pages, token }),
  bridgePoll: () => drawing('figure_bridge_poll', {}),
  bridgeValidate: (requestId) => drawing('figure_bridge_validate', { requestId }),
  bridgeReply: (requestId, response) => drawing('figure_bridge_reply', { requestId, response }),
};

// The font families the PDF helper lists; any failure leaves the list empty.
export async function fontFamilies(calls: FigureCalls): Promise<string[]> {
  try {
    const answer = (await calls.fonts()) as { families?: unknown } | null;
    return Array.isArray(answer?.families) ? answer.families.filter((entry): entry is string => typeof entry === 'string') : [];
  } catch {
    return [];
  }
}

const PREVIEW = /^data:image\/(png|jpeg|webp);base64,[A-Za-z0-9+/]+={0,2}$/;

// The inspection's answer, or undefined when it misses its shape.
export function readPdfPages(answer: unknown): { token: string; pages: PdfPage[] } | undefined {
  const record = answer as { token?: unknown; pages?: unknown } | null;
  if (typeof record?.token !== 'string' || record.token.trim() === '' || !Array.isArray(record.pages) || record.pages.length === 0) return undefined;
  const seen = new Set<number>();
  for (const page of record.pages as PdfPage[]) {
    if (typeof page !== 'object' || page === null) return undefined;
    if (!Number.isInteger(page.page) || page.page < 1 || seen.has(page.page)) return undefined;
    if (!(Number.isFinite(page.width) && page.width > 0 && Number.isFinite(page.height) && page.height > 0)) return undefined;
    if (typeof page.preview !== 'string' || !PREVIEW.test(page.preview)) return undefined;
    seen.add(page.page);
  }
  return { token: record.token, pages: record.pages as PdfPage[] };
}

// The import's answer, or undefined when it misses its shape.
export function readPdfItems(answer: unknown, requested: readonly number[]): PdfItem[] | undefined {
  const items = (answer as { items?: unknown } | null)?.items;
  if (!Array.isArray(items) || items.length === 0) return undefined;
  for (const item of items as PdfItem[]) {
    if (typeof item !== 'object' || item === null || typeof item.name !== 'string' || !requested.includes(item.page)) return undefined;
    if (!(Number.isFinite(item.width) && item.width > 0 && Number.isFinite(item.height) && item.height > 0)) return undefined;
    if (!Array.isArray(item.warnings) || !item.warnings.every((warning) => typeof warning === 'string')) return undefined;
    const svg = typeof item.svg === 'string' && item.svg.trim() !== '';
    const picture = typeof item.dataUrl === 'string' && PREVIEW.test(item.dataUrl);
    if (!svg && !picture) return undefined;
  }
  return items as PdfItem[];
}
