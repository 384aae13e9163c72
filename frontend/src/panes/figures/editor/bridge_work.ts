// The editor's answer to one figure-bridge request: checked against its
// owner, deadline and the figure's revision, carried out on the current
// document, and replied to with a summary of the document that results.
import { translator } from '../../../i18n';
import { failureText } from '../../../bridge/native';
import type { FigureCalls, Lang } from './calls';
import { composeSvg, documentText, FigureError, normaliseDocument, revisionOf } from './document';
import type { FigureDocument, FigureItem } from './document';
import type { BridgeRequest } from './routing';
import { SvgError } from './svg_clean';
import { applyVectorPatches, listVectors, readPatchAnswer, VectorError } from './vectors';
import { itemFromPicture } from './items';

const zh = translator('zh');

// A refusal of the bridge road, by the key of its text (sent in Chinese).
export class BridgeFailure extends Error {
  constructor(readonly key: string) {
    super(key);
    this.name = 'BridgeFailure';
  }
}

export const ITEM_PATCH_KEYS = [
  'name', 'x', 'y', 'width', 'height', 'rotation', 'text', 'fontSize', 'color', 'fill', 'stroke', 'fontFamily', 'fontWeight',
  'fontStyle', 'textAnchor', 'lineHeight', 'letterSpacing', 'opacity', 'strokeWidth',
];

export interface EditorHandle {
  userId: string;
  lang: Lang;
  calls: FigureCalls;
  // False once the view closed or started other work.
  alive: () => boolean;
  now: () => number;
  document: () => FigureDocument;
  // Adopts a changed document as one undoable step (selection cleared, draft kept).
  adopt: (document: FigureDocument) => void;
  project: () => string | undefined;
  setProject: (project: string) => void;
  lastSavedPath: () => string | undefined;
  setLastSavedPath: (path: string) => void;
  setDpi: (dpi: number) => void;
  renderPng: (document: FigureDocument, dpi: number) => Promise<string>;
  newId: () => string;
}

export interface BridgeOutcome {
  ok: boolean;
  // The text of the editor's notice: a text key on success; on failure the
  // text sent back (in Chinese, as the requesting side reads it).
  message: string;
  // A failure of the editor's own: its text key and the folder saved before
  // it, so that the user reads it in their language.
  key?: string;
  savedPath?: string;
}

function whole(value: unknown, fallback: number, low: number, high: number): number {
  return typeof value === 'number' && Number.isInteger(value) && value >= low && value <= high ? value : fallback;
}

// Every item, then the editable vector objects of its SVG, as the agent sees them.
export function objectList(document: FigureDocument): Record<string, unknown>[] {
  const list: Record<string, unknown>[] = [];
  for (const item of document.items) {
    list.push({
      itemId: item.id, id: item.id, kind: item.kind, name: item.name, x: item.x, y: item.y, width: item.width, height: item.height,
      rotation: item.rotation, text: item.text ?? null, groupId: item.groupId ?? null, locked: item.locked, hidden: item.hidden,
    });
    if (item.kind === 'svg' && item.svg) {
      for (const vector of listVectors(item.svg)) list.push({ ...vector, itemId: item.id, kind: 'vector' });
    }
  }
  return list;
}

export async function documentSummary(document: FigureDocument, offset: unknown, limit: unknown) {
  const objects = objectList(document);
  const start = whole(offset, 0, 0, Number.MAX_SAFE_INTEGER);
  const size = whole(limit, 100, 1, 200);
  const end = start + size;
  return {
    revision: await revisionOf(document),
    title: document.title,
    width: document.width,
    height: document.height,
    itemCount: document.items.length,
    objectCount: objects.length,
    objects: objects.slice(start, end),
    nextOffset: end < objects.length ? end : null,
  };
}

// The "update" action on a copy of the document.
export function applyUpdate(document: FigureDocument, items: unknown, vectors: unknown): FigureDocument {
  const itemPatches = items === undefined ? [] : items;
  const vectorPatches = vectors === undefined ? [] : vectors;
  if (!Array.isArray(itemPatches) || !Array.isArray(vectorPatches)) throw new BridgeFailure('editor.bridge.unsupportedProperty');
  if (itemPatches.length + vectorPatches.length > 200) throw new BridgeFailure('editor.bridge.tooMany');
  const copy = structuredClone(document) as FigureDocument;
  const byId = new Map(copy.items.map((item) => [item.id, item]));
  const seen = new Set<string>();
  for (const entry of itemPatches as { id?: unknown; patch?: unknown }[]) {
    const item = typeof entry?.id === 'string' ? byId.get(entry.id) : undefined;
    if (!item || item.hidden || item.locked || seen.has(item.id)) throw new BridgeFailure('editor.bridge.itemState');
    seen.add(item.id);
    const patch = entry.patch;
    if (typeof patch !== 'object' || patch === null || Array.isArray(patch) || Object.keys(patch).length === 0 ||
      !Object.keys(patch).every((key) => ITEM_PATCH_KEYS.includes(key))) {
      throw new BridgeFailure('editor.bridge.unsupportedProperty');
    }
    if ('text' in patch && item.kind !== 'text') throw new BridgeFailure('editor.bridge.vectorText');
    Object.assign(item as unknown as Record<string, unknown>, patch);
  }
  for (const entry of vectorPatches as { itemId?: unknown; patches?: unknown }[]) {
    const item = typeof entry?.itemId === 'string' ? byId.get(entry.itemId) : undefined;
    if (!item || item.kind !== 'svg' || !item.svg || item.hidden || item.locked) throw new BridgeFailure('editor.bridge.vectorLayer');
    const ids = listVectors(item.svg).map((object) => object.id);
    item.svg = applyVectorPatches(item.svg, readPatchAnswer({ patches: entry.patches }, ids));
  }
  // The patched values pass the same rules as an opened document.
  return normaliseDocument(copy);
}

function textOf(reason: unknown): string {
  if (reason instanceof BridgeFailure || reason instanceof FigureError || reason instanceof SvgError || reason instanceof VectorError) {
    return zh(reason.key);
  }
  return failureText(reason);
}

// Carries out one request. `undefined` when the request was not this
// account's (dropped unanswered: its sender runs into its deadline).
export async function workBridgeRequest(request: BridgeRequest, editor: EditorHandle): Promise<BridgeOutcome | undefined> {
  if (request.owner !== editor.userId) return undefined;
  const deadline = typeof request.deadline === 'number' ? request.deadline : 0;
  let savedPath: string | undefined;
  const check = async () => {
    if (!editor.alive() || editor.now() > deadline) throw new BridgeFailure('editor.bridge.expired');
    await editor.calls.bridgeValidate(request.requestId);
  };
  try {
    await check();
    const before = editor.document();
    const revision = await revisionOf(before);
    if ((request.action === 'update' || request.action === 'open') && request.expectedRevision !== revision) {
      throw new BridgeFailure('editor.bridge.revision');
    }
    let next = before;
    let project = typeof request.project === 'string' && request.project !== '' ? request.project : undefined;
    const result: Record<string, unknown> = {};
    switch (request.action) {
      case 'inspect':
        break;
      case 'import': {
        const picture = await editor.calls.chatImport(String(request.path ?? ''), editor.lang);
        await check();
        const item: FigureItem = await itemFromPicture(picture, editor.newId(), { kind: 'image', name: picture.name });
        next = { ...before, items: [...before.items, item] };
        result.importedItemId = item.id;
        break;
      }
      case 'update':
        next = applyUpdate(before, request.items, request.vectors);
        break;
      case 'save': {
        if (!project) throw new BridgeFailure('editor.bridge.project');
        const dpi = whole(request.dpi, 300, 1, 2400);
        const png = await editor.renderPng(before, dpi);
        await check();
        const saved = await editor.calls.save({ project, document: documentText(before), svg: composeSvg(before), png }, editor.lang);
        savedPath = saved.path;
        Object.assign(result, saved);
        editor.setLastSavedPath(saved.path);
        editor.setProject(project);
        editor.setDpi(dpi);
        break;
      }
      case 'open': {
        const opened = await editor.calls.openPath(String(request.path ?? ''), editor.lang);
        const document = normaliseDocument(opened.document);
        await check();
        const target = project ?? opened.project;
        if (before.items.length > 0 && target) {
          const checkpoint = await editor.calls.save({ project: target, document: documentText(before), svg: composeSvg(before) }, editor.lang);
          savedPath = checkpoint.path;
          result.checkpoint = checkpoint;
        }
        project = target;
        if (project) editor.setProject(project);
        next = document;
        break;
      }
      default:
        throw new BridgeFailure('editor.bridge.action');
    }
    await check();
    if (documentText(next) !== documentText(before)) editor.adopt(next);
    const summary = await documentSummary(next, request.offset, request.limit);
    await editor.calls.bridgeReply(request.requestId, {
      ok: true,
      result: {
        ...result,
        requestId: request.requestId,
        project: project ?? editor.project() ?? null,
        lastSavedPath: editor.lastSavedPath() ?? null,
        ...summary,
      },
    });
    return { ok: true, message: request.action === 'save' ? 'editor.bridge.saved' : 'editor.bridge.done' };
  } catch (reason) {
    const text = textOf(reason) + (savedPath ? `；文件已保存到：${savedPath}` : '');
    await editor.calls.bridgeReply(request.requestId, { ok: false, error: text }).catch(() => undefined);
    const own = reason instanceof BridgeFailure || reason instanceof FigureError || reason instanceof SvgError || reason instanceof VectorError;
    return { ok: false, message: text, ...(own ? { key: reason.key } : {}), ...(savedPath ? { savedPath } : {}) };
  }
}

