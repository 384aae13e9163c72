// The vector objects of a panel's SVG: tagged with the editor's object id,
// described by their properties for an object-level model edit, and changed
// by property patches through one checked editing road.
import { parseCleanSvg, serializeSvg } from './svg_clean';

export const VECTOR_TAGS = new Set([
  'svg', 'g', 'a', 'path', 'rect', 'circle', 'ellipse', 'line', 'polyline', 'polygon', 'text', 'tspan', 'textPath', 'use', 'image',
]);
const HIDDEN_CONTAINERS = new Set([
  'defs', 'clipPath', 'mask', 'pattern', 'marker', 'symbol', 'filter', 'linearGradient', 'radialGradient',
]);
const TEXT_TAGS = new Set(['text', 'tspan', 'textPath']);
export const PATCH_KEYS = [
  'text', 'fill', 'stroke', 'strokeWidth', 'fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'textAnchor', 'letterSpacing',
  'opacity', 'transform',
] as const;
export type PatchKey = (typeof PATCH_KEYS)[number];
export const PATCH_LIMIT = 200;

export class VectorError extends Error {
  constructor(readonly key: string) {
    super(key);
    this.name = 'VectorError';
  }
}

export interface VectorObject {
  id: string;
  parentId: string | null;
  tag: string;
  name: string;
  depth: number;
  text?: string;
  fill: string;
  stroke: string;
  strokeWidth?: number;
  fontSize?: number;
  letterSpacing: number;
  fontFamily: string;
  fontWeight: string;
  fontStyle: string;
  textAnchor: string;
  opacity: number;
  locked: boolean;
  hidden: boolean;
  transform: string;
}

function isVector(element: Element): boolean {
  if (!VECTOR_TAGS.has(element.localName)) return false;
  if (element.getAttribute('data-vector-wrapper') === 'true') return false;
  for (let up = element.parentElement; up; up = up.parentElement) if (HIDDEN_CONTAINERS.has(up.localName)) return false;
  return true;
}

// Gives every vector object of the SVG that has none a fresh object id.
export function tagVectors(root: Element, makeId: () => string = () => crypto.randomUUID()): void {
  const used = new Set<string>();
  for (const element of root.querySelectorAll('[data-vector-id]')) {
    const id = element.getAttribute('data-vector-id')!;
    // An id seen twice (copied panels) would make a patch ambiguous.
    if (used.has(id)) element.removeAttribute('data-vector-id');
    else used.add(id);
  }
  const visit = (element: Element) => {
    if (isVector(element) && !element.hasAttribute('data-vector-id')) element.setAttribute('data-vector-id', makeId());
    for (const child of element.children) visit(child);
  };
  visit(root);
}

// The SVG text of a panel, cleaned and with its objects tagged.
export function preparePanelSvg(text: string, makeId?: () => string): string {
  const root = parseCleanSvg(text);
  tagVectors(root, makeId);
  return serializeSvg(root);
}

function styleValue(element: Element, property: string): string | undefined {
  const style = element.getAttribute('style') ?? '';
  for (const part of style.split(';')) {
    const colon = part.indexOf(':');
    if (colon > 0 && part.slice(0, colon).trim().toLowerCase() === property) return part.slice(colon + 1).trim();
  }
  return undefined;
}

function ownValue(element: Element, property: string): string | undefined {
  return styleValue(element, property) ?? element.getAttribute(property) ?? undefined;
}

function effective(element: Element, property: string): string | undefined {
  for (let at: Element | null = element; at; at = at.parentElement) {
    const value = ownValue(at, property);
    if (value !== undefined && value !== '') return value;
  }
  return undefined;
}

const UNITS: Record<string, number> = { '': 1, px: 1, pt: 96 / 72, mm: 96 / 25.4, cm: 96 / 2.54, in: 96 };
function pixels(value: string | undefined): number | undefined {
  if (value === undefined) return undefined;
  const match = /^\s*([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)\s*(px|pt|mm|cm|in)?\s*$/.exec(value);
  if (!match) return undefined;
  return Number(match[1]) * UNITS[match[2] ?? '']!;
}

function vectorId(element: Element): string | null {
  return element.getAttribute('data-vector-id');
}

function isLocked(element: Element): boolean {
  for (let at: Element | null = element; at; at = at.parentElement) if (at.getAttribute('data-vector-locked') === 'true') return true;
  return false;
}

function isHidden(element: Element): boolean {
  for (let at: Element | null = element; at; at = at.parentElement) {
    if (ownValue(at, 'display') === 'none') return true;
    const visibility = ownValue(at, 'visibility');
    if (visibility === 'hidden' || visibility === 'collapse') return true;
  }
  return false;
}

function describe(element: Element): VectorObject {
  let parentId: string | null = null;
  let depth = 0;
  for (let up = element.parentElement; up; up = up.parentElement) {
    const id = vectorId(up);
    if (id !== null) {
      if (parentId === null) parentId = id;
      depth++;
    }
  }
  const tag = element.localName;
  const title = [...element.children].find((child) => child.localName === 'title')?.textContent ?? '';
  const text = TEXT_TAGS.has(tag) ? element.textContent ?? '' : undefined;
  const name = (title || text || element.getAttribute('id') || tag).slice(0, 160);
  const strokeWidth = pixels(effective(element, 'stroke-width') ?? '1');
  const fontSize = pixels(effective(element, 'font-size') ?? '16');
  const opacity = Number(ownValue(element, 'opacity'));
  const object: VectorObject = {
    id: vectorId(element)!,
    parentId,
    tag,
    name,
    depth,
    fill: effective(element, 'fill') ?? 'black',
    stroke: effective(element, 'stroke') ?? 'none',
    letterSpacing: pixels(effective(element, 'letter-spacing') ?? '0') ?? 0,
    fontFamily: effective(element, 'font-family') ?? 'serif',
    fontWeight: effective(element, 'font-weight') ?? 'normal',
    fontStyle: effective(element, 'font-style') ?? 'normal',
    textAnchor: effective(element, 'text-anchor') ?? 'start',
    opacity: ownValue(element, 'opacity') !== undefined && Number.isFinite(opacity) ? opacity : 1,
    locked: isLocked(element),
    hidden: isHidden(element),
    transform: element.getAttribute('transform') ?? '',
  };
  if (text !== undefined) object.text = text;
  if (strokeWidth !== undefined) object.strokeWidth = strokeWidth;
  if (fontSize !== undefined) object.fontSize = fontSize;
  return object;
}

function vectorElements(root: Element): Element[] {
  return [...root.querySelectorAll('[data-vector-id]')].concat(root.hasAttribute('data-vector-id') ? [root] : []).filter(isVector)
    .sort((a, b) => (a === b ? 0 : a.compareDocumentPosition(b) & 4 ? -1 : 1));
}

// Every vector object of a panel's SVG, in document order.
export function listVectors(svg: string): VectorObject[] {
  return vectorElements(parseCleanSvg(svg)).map(describe);
}

// What is sent for an object-level edit: the selected objects that are
// neither locked nor hidden.
export function editableSelection(svg: string, selected: readonly string[]): VectorObject[] {
  const wanted = new Set(selected);
  return listVectors(svg).filter((object) => wanted.has(object.id) && !object.locked && !object.hidden);
}

export interface VectorPatch {
  id: string;
  patch: Record<string, unknown>;
}

// The model's answer to an object-level edit, checked against the objects
// that were sent: 1 to 200 patches, each for a sent object not yet patched,
// with a non-empty patch of allowed keys only.
export function readPatchAnswer(answer: unknown, sentIds: readonly string[]): VectorPatch[] {
  const patches = (answer as { patches?: unknown } | null)?.patches;
  if (!Array.isArray(patches) || patches.length < 1 || patches.length > PATCH_LIMIT) throw new VectorError('editor.patch.none');
  const sent = new Set(sentIds);
  const seen = new Set<string>();
  return patches.map((entry: unknown) => {
    const record = entry as { id?: unknown; patch?: unknown } | null;
    const id = record?.id;
    const patch = record?.patch;
    if (
      typeof record !== 'object' || record === null || typeof id !== 'string' || !sent.has(id) || seen.has(id) ||
      typeof patch !== 'object' || patch === null || Array.isArray(patch) || Object.keys(patch).length === 0 ||
      !Object.keys(patch).every((key) => (PATCH_KEYS as readonly string[]).includes(key))
    ) {
      throw new VectorError('editor.patch.outside');
    }
    seen.add(id);
    return { id, patch: patch as Record<string, unknown> };
  });
}

const UNSAFE_TEXT = /[<>;{}\\]/;
const finiteIn = (value: unknown, low: number, high: number): value is number =>
  typeof value === 'number' && Number.isFinite(value) && value >= low && value <= high;

function colourAccepted(value: unknown, root: Element): value is string {
  if (typeof value !== 'string' || value.length > 200 || UNSAFE_TEXT.test(value)) return false;
  const trimmed = value.trim();
  if (['none', 'currentColor', 'inherit', 'transparent'].includes(trimmed)) return true;
  const reference = /^url\(\s*#([^)\s]+)\s*\)$/.exec(trimmed);
  if (reference) return [...root.querySelectorAll('[id]')].some((element) => element.getAttribute('id') === reference[1]);
  const lower = trimmed.toLowerCase();
  if (lower.includes('var(') || lower.includes('url(')) return false;
  return isCssColour(trimmed);
}

// Whether the web view reads the text as a colour.
function isCssColour(text: string): boolean {
  if (typeof CSS !== 'undefined' && typeof CSS.supports === 'function') return CSS.supports('color', text);
  return /^(#[0-9a-f]{3,8}|[a-z]+|(rgb|rgba|hsl|hsla)\([0-9.,%\s/+-]+\))$/i.test(text);
}

const NUMBER = '[+-]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][+-]?\\d+)?';
const TRANSFORM_FUNCTION = new RegExp(`^\\s*(matrix|translate|scale|rotate|skewX|skewY)\\s*\\(([^)]*)\\)`);
const ARITY: Record<string, number[]> = { matrix: [6], translate: [1, 2], scale: [1, 2], rotate: [1, 3], skewX: [1], skewY: [1] };

export function transformAccepted(value: unknown): value is string {
  if (typeof value !== 'string' || value.length > 8000) return false;
  let rest = value;
  while (rest.trim() !== '') {
    const match = TRANSFORM_FUNCTION.exec(rest);
    if (!match) return false;
    const numbers = match[2]!.trim() === '' ? [] : match[2]!.trim().split(/\s*,\s*|\s+/);
    if (!ARITY[match[1]!]!.includes(numbers.length)) return false;
    if (!numbers.every((number) => new RegExp(`^${NUMBER}$`).test(number) && Math.abs(Number(number)) <= 100_000_000)) return false;
    rest = rest.slice(match[0].length).replace(/^\s*,?/, '');
  }
  return true;
}

// One property of one element, through the checks the property controls
// use; a value outside them fails with that property's message.
export function setVectorProperty(element: Element, key: PatchKey, value: unknown): void {
  const root = element.ownerDocument.documentElement;
  const fail = () => {
    throw new VectorError(`editor.property.${key}`);
  };
  const write = (attribute: string, text: string) => {
    element.setAttribute(attribute, text);
    // A style declaration would hide the attribute.
    const style = element.getAttribute('style');
    if (style) {
      const kept = style.split(';').filter((part) => part.split(':')[0]!.trim().toLowerCase() !== attribute);
      if (kept.join(';').trim() === '') element.removeAttribute('style');
      else element.setAttribute('style', kept.join(';'));
    }
  };
  switch (key) {
    case 'text':
      if (typeof value !== 'string' || value.length > 100_000 || value.includes('\0') || !TEXT_TAGS.has(element.localName)) fail();
      element.textContent = value as string;
      return;
    case 'fill':
    case 'stroke':
      if (!colourAccepted(value, root)) fail();
      write(key, (value as string).trim());
      return;
    case 'strokeWidth':
      if (!finiteIn(value, 0, 10_000)) fail();
      write('stroke-width', String(value));
      return;
    case 'fontSize':
      if (!finiteIn(value, 0.1, 10_000)) fail();
      write('font-size', String(value));
      return;
    case 'letterSpacing':
      if (!finiteIn(value, -10_000, 10_000)) fail();
      write('letter-spacing', String(value));
      return;
    case 'opacity':
      if (!finiteIn(value, 0, 1)) fail();
      write('opacity', String(value));
      return;
    case 'fontFamily': {
      const ok = typeof value === 'string' && value.trim() !== '' && value.length <= 300 && !UNSAFE_TEXT.test(value) &&
        !/[\u0000-\u001f\u007f]/.test(value) && !/url\(|var\(/i.test(value);
      if (!ok) fail();
      write('font-family', value as string);
      return;
    }
    case 'fontWeight': {
      const ok = ['normal', 'bold', 'bolder', 'lighter'].includes(value as string) ||
        (typeof value === 'number' && Number.isInteger(value) && value >= 1 && value <= 1000) ||
        (typeof value === 'string' && /^\d{1,4}$/.test(value) && Number(value) >= 1 && Number(value) <= 1000);
      if (!ok) fail();
      write('font-weight', String(value));
      return;
    }
    case 'fontStyle':
      if (!['normal', 'italic', 'oblique'].includes(value as string)) fail();
      write('font-style', value as string);
      return;
    case 'textAnchor':
      if (!['start', 'middle', 'end'].includes(value as string)) fail();
      write('text-anchor', value as string);
      return;
    case 'transform': {
      if (!transformAccepted(value)) fail();
      const trimmed = (value as string).trim();
      if (trimmed === '') element.removeAttribute('transform');
      else element.setAttribute('transform', trimmed);
      return;
    }
  }
}

// Applies checked patches to a working copy of the panel; the panel's new
// SVG only when every patch applied. Each object must still be there and be
// neither locked nor hidden.
export function applyVectorPatches(svg: string, patches: readonly VectorPatch[]): string {
  const root = parseCleanSvg(svg);
  const byId = new Map(vectorElements(root).map((element) => [vectorId(element)!, element]));
  for (const { id, patch } of patches) {
    const element = byId.get(id);
    if (!element || isLocked(element) || isHidden(element)) throw new VectorError('editor.patch.locked');
    for (const [key, value] of Object.entries(patch)) {
      if (!(PATCH_KEYS as readonly string[]).includes(key)) throw new VectorError('editor.patch.outside');
      setVectorProperty(element, key as PatchKey, value);
    }
  }
  return serializeSvg(root);
}
