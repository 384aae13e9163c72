// The multi-panel figure document ("figure.zelqa.json") as the editor keeps
// it: normalised whenever it is opened or saved, refused when it breaks a
// rule, composed into one SVG for saving and export.
import { parseCleanSvg, serializeSvg, SVG_NS, SVG_TEXT_LIMIT } from './svg_clean';
import { preparePanelSvg } from './vectors';

export const ITEM_KINDS = ['svg', 'image', 'text', 'rect', 'ellipse', 'line', 'arrow'] as const;
export type ItemKind = (typeof ITEM_KINDS)[number];
export const ITEM_LIMIT = 2000;
export const CONTENT_LIMIT = 64_000_000;
const IMAGE_SIGNATURES: Record<string, number[]> = {
  png: [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a],
  jpeg: [0xff, 0xd8, 0xff],
  gif: [0x47, 0x49, 0x46, 0x38],
  webp: [0x52, 0x49, 0x46, 0x46],
};

export interface Crop {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface ItemSource {
  name: string;
  kind: 'svg' | 'pdf' | 'image';
  page?: number;
  taskPath?: string;
}

export interface FigureItem {
  id: string;
  kind: ItemKind;
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
  rotation: number;
  hidden: boolean;
  locked: boolean;
  groupId?: string;
  labelFor?: string;
  svg?: string;
  dataUrl?: string;
  text?: string;
  fontSize?: number;
  color?: string;
  fill?: string;
  stroke?: string;
  fontFamily?: string;
  fontWeight?: number | string;
  fontStyle?: 'normal' | 'italic' | 'oblique';
  textAnchor?: 'start' | 'middle' | 'end';
  lineHeight?: number;
  letterSpacing?: number;
  opacity?: number;
  strokeWidth?: number;
  preserveAspectRatio?: 'xMidYMid meet' | 'xMidYMid slice' | 'none';
  crop?: Crop;
  source?: ItemSource;
}

export interface FigureDocument {
  format: 'zelqa-figure';
  version: 1;
  title: string;
  width: number;
  height: number;
  widthMm: number;
  items: FigureItem[];
  background?: string;
  unit?: 'mm' | 'in' | 'px';
}

// A refusal, by the key of its text.
export class FigureError extends Error {
  constructor(readonly key: string) {
    super(key);
    this.name = 'FigureError';
  }
}

export function newDocument(): FigureDocument {
  return { format: 'zelqa-figure', version: 1, title: 'Untitled figure', width: 1200, height: 850, widthMm: 180, items: [] };
}

const COLOUR = /^(#[0-9a-fA-F]{3,8}|[a-zA-Z]+|(rgb|rgba|hsl|hsla)\([0-9.%\s,+/-]*\))$/i;
export const isColour = (value: unknown): value is string => typeof value === 'string' && COLOUR.test(value.trim());

const UNSAFE_FONT = /[<>;{}\\\u0000-\u001f\u007f]/;
export function fontFamilyAccepted(value: unknown): value is string {
  if (typeof value !== 'string' || value.length < 1 || value.length > 300 || value.trim() === '') return false;
  if (UNSAFE_FONT.test(value)) return false;
  const lower = value.toLowerCase();
  if (lower.includes('expression(') || lower.includes('@import') || /[a-z][a-z0-9+.-]*:/.test(lower)) return false;
  return !/url\(\s*["']?[^#\s"']/.test(lower);
}

type Raw = Record<string, unknown>;

function number(raw: Raw, key: string, fallback: number, low = -100_000, high = 100_000): number {
  const value = raw[key];
  if (value === undefined) return fallback;
  if (typeof value !== 'number' || !Number.isFinite(value) || value < low || value > high) throw new FigureError('editor.doc.size');
  return value;
}

function optionalNumber(raw: Raw, key: string, low: number, high: number): number | undefined {
  return raw[key] === undefined ? undefined : number(raw, key, 0, low, high);
}

const cut = (value: unknown, limit: number, fallback: string) => (typeof value === 'string' ? [...value].slice(0, limit).join('') : fallback);

function base64Start(text: string, bytes: number): number[] {
  const chunk = text.slice(0, Math.ceil(bytes / 3) * 4);
  try {
    return [...atob(chunk)].map((c) => c.charCodeAt(0));
  } catch {
    return [];
  }
}

// A picture's data URL: one of the four raster formats, whose first bytes
// match that format.
export function checkImageDataUrl(value: unknown): string {
  const match = typeof value === 'string' ? /^data:image\/(png|jpeg|webp|gif);base64,([A-Za-z0-9+/]*={0,2})$/.exec(value) : null;
  if (!match || (value as string).length > SVG_TEXT_LIMIT) throw new FigureError('editor.doc.image');
  const signature = IMAGE_SIGNATURES[match[1]!]!;
  const start = base64Start(match[2]!, signature.length);
  if (signature.some((byte, index) => start[index] !== byte)) throw new FigureError('editor.doc.imageKind');
  return value as string;
}

function normaliseItem(raw: Raw, ids: Set<string>): FigureItem {
  const id = raw.id;
  if (typeof id !== 'string' || id.length < 1 || id.length > 160 || ids.has(id)) throw new FigureError('editor.doc.itemId');
  if (!ITEM_KINDS.includes(raw.kind as ItemKind)) throw new FigureError('editor.doc.itemId');
  ids.add(id);
  const kind = raw.kind as ItemKind;
  const item: FigureItem = {
    id,
    kind,
    name: cut(raw.name, 240, kind),
    x: number(raw, 'x', 0),
    y: number(raw, 'y', 0),
    width: number(raw, 'width', 200, 0.01, 100_000),
    height: number(raw, 'height', 150, 0.01, 100_000),
    rotation: number(raw, 'rotation', 0, -36_000, 36_000),
    hidden: raw.hidden === true,
    locked: raw.locked === true,
  };
  if (typeof raw.groupId === 'string' && raw.groupId.length <= 160) item.groupId = raw.groupId;
  if (typeof raw.labelFor === 'string' && raw.labelFor.length <= 160) item.labelFor = raw.labelFor;
  if (kind === 'svg') {
    if (typeof raw.svg !== 'string' || raw.svg.length > SVG_TEXT_LIMIT) throw new FigureError('editor.svg.size');
    item.svg = preparePanelSvg(raw.svg);
  }
  if (kind === 'image') item.dataUrl = checkImageDataUrl(raw.dataUrl);
  if (kind === 'text') {
    item.text = cut(raw.text, 100_000, '');
    item.fontSize = number(raw, 'fontSize', 24, 1, 2000);
    item.color = isColour(raw.color) ? raw.color : '#17202a';
  }
  if (kind === 'rect' || kind === 'ellipse' || kind === 'line' || kind === 'arrow') {
    item.fill = isColour(raw.fill) ? raw.fill : 'none';
    item.stroke = isColour(raw.stroke) ? raw.stroke : '#17202a';
  }
  if (raw.fontFamily !== undefined) {
    if (!fontFamilyAccepted(raw.fontFamily)) throw new FigureError('editor.doc.fontFamily');
    item.fontFamily = raw.fontFamily;
  }
  if (raw.fontWeight !== undefined) {
    const weight = raw.fontWeight;
    const ok = (typeof weight === 'number' && Number.isInteger(weight) && weight >= 1 && weight <= 1000) ||
      ['normal', 'bold', 'bolder', 'lighter'].includes(weight as string) ||
      (typeof weight === 'string' && /^\d+$/.test(weight) && Number(weight) >= 1 && Number(weight) <= 1000);
    if (!ok) throw new FigureError('editor.doc.fontWeight');
    item.fontWeight = weight as number | string;
  }
  if (raw.fontStyle !== undefined) {
    if (!['normal', 'italic', 'oblique'].includes(raw.fontStyle as string)) throw new FigureError('editor.doc.fontStyle');
    item.fontStyle = raw.fontStyle as FigureItem['fontStyle'];
  }
  if (raw.textAnchor !== undefined) {
    if (!['start', 'middle', 'end'].includes(raw.textAnchor as string)) throw new FigureError('editor.doc.textAnchor');
    item.textAnchor = raw.textAnchor as FigureItem['textAnchor'];
  }
  const lineHeight = optionalNumber(raw, 'lineHeight', 0.5, 10);
  if (lineHeight !== undefined) item.lineHeight = lineHeight;
  const letterSpacing = optionalNumber(raw, 'letterSpacing', -1000, 1000);
  if (letterSpacing !== undefined) item.letterSpacing = letterSpacing;
  const opacity = optionalNumber(raw, 'opacity', 0, 1);
  if (opacity !== undefined) item.opacity = opacity;
  const strokeWidth = optionalNumber(raw, 'strokeWidth', 0, 1000);
  if (strokeWidth !== undefined) item.strokeWidth = strokeWidth;
  if (raw.preserveAspectRatio !== undefined) {
    if (!['xMidYMid meet', 'xMidYMid slice', 'none'].includes(raw.preserveAspectRatio as string)) throw new FigureError('editor.doc.aspect');
    item.preserveAspectRatio = raw.preserveAspectRatio as FigureItem['preserveAspectRatio'];
  }
  if (raw.crop !== undefined) item.crop = normaliseCrop(raw.crop);
  if (raw.source !== undefined) item.source = normaliseSource(raw.source);
  return item;
}

function normaliseCrop(value: unknown): Crop {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new FigureError('editor.doc.crop');
  const raw = value as Raw;
  const read = (key: string, fallback: number, low: number) => {
    const given = raw[key];
    if (given === undefined) return fallback;
    if (typeof given !== 'number' || !Number.isFinite(given) || given < low || given > 100) throw new FigureError('editor.doc.crop');
    return given;
  };
  const crop = { x: read('x', 0, 0), y: read('y', 0, 0), width: read('width', 100, 0.01), height: read('height', 100, 0.01) };
  if (crop.x + crop.width > 100.000001 || crop.y + crop.height > 100.000001) throw new FigureError('editor.doc.cropOutside');
  return crop;
}

const plainText = (value: unknown, limit: number): value is string =>
  typeof value === 'string' && value.length >= 1 && value.length <= limit && value.trim() !== '' && !value.includes('\0');

function normaliseSource(value: unknown): ItemSource {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new FigureError('editor.doc.source');
  const raw = value as Raw;
  if (!plainText(raw.name, 500) || !['svg', 'pdf', 'image'].includes(raw.kind as string)) throw new FigureError('editor.doc.source');
  const source: ItemSource = { name: raw.name, kind: raw.kind as ItemSource['kind'] };
  if (raw.page !== undefined) {
    if (typeof raw.page !== 'number' || !Number.isInteger(raw.page) || raw.page < 1 || raw.page > 100_000) throw new FigureError('editor.doc.sourcePage');
    source.page = raw.page;
  }
  if (raw.taskPath !== undefined) {
    if (!plainText(raw.taskPath, 8192)) throw new FigureError('editor.doc.sourceTask');
    source.taskPath = raw.taskPath;
  }
  return source;
}

// The editor's whole check of a document, answering its normalised form.
// Every panel's SVG is cleaned and its objects tagged on the way in.
export function normaliseDocument(value: unknown): FigureDocument {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new FigureError('editor.doc.format');
  const raw = value as Raw;
  if (raw.format !== 'zelqa-figure' || raw.version !== 1 || !Array.isArray(raw.items) || raw.items.length > ITEM_LIMIT) {
    throw new FigureError('editor.doc.format');
  }
  const ids = new Set<string>();
  const items = raw.items.map((item) => {
    if (typeof item !== 'object' || item === null || Array.isArray(item)) throw new FigureError('editor.doc.itemId');
    return normaliseItem(item as Raw, ids);
  });
  for (const item of items) if (item.labelFor !== undefined && !ids.has(item.labelFor)) delete item.labelFor;
  const content = items.reduce((sum, item) => sum + (item.svg?.length ?? 0) + (item.dataUrl?.length ?? 0) + (item.text?.length ?? 0), 0);
  if (content > CONTENT_LIMIT) throw new FigureError('editor.doc.tooLarge');
  const document: FigureDocument = {
    format: 'zelqa-figure',
    version: 1,
    title: cut(raw.title, 240, 'Untitled figure'),
    width: number(raw, 'width', 1200, 1, 100_000),
    height: number(raw, 'height', 850, 1, 100_000),
    widthMm: number(raw, 'widthMm', 180, 1, 2000),
    items,
  };
  if (raw.background !== undefined) {
    if (raw.background !== 'transparent' && !isColour(raw.background)) throw new FigureError('editor.doc.background');
    document.background = raw.background as string;
  }
  if (raw.unit !== undefined) {
    if (!['mm', 'in', 'px'].includes(raw.unit as string)) throw new FigureError('editor.doc.unit');
    document.unit = raw.unit as FigureDocument['unit'];
  }
  return document;
}

export const documentText = (document: FigureDocument): string => JSON.stringify(document);

// The revision the figure bridge compares: SHA-256 of the document's JSON text.
export async function revisionOf(document: FigureDocument): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(documentText(document)));
  return [...new Uint8Array(digest)].map((byte) => byte.toString(16).padStart(2, '0')).join('');
}

// The whole figure as one SVG document, items in drawing order.
export function composeSvg(document: FigureDocument): string {
  const out = new DOMParser().parseFromString(`<svg xmlns="${SVG_NS}"/>`, 'image/svg+xml');
  const root = out.documentElement;
  root.setAttribute('width', String(document.width));
  root.setAttribute('height', String(document.height));
  root.setAttribute('viewBox', `0 0 ${document.width} ${document.height}`);
  const make = (name: string, attributes: Record<string, string | number | undefined>) => {
    const element = out.createElementNS(SVG_NS, name);
    for (const [key, value] of Object.entries(attributes)) if (value !== undefined) element.setAttribute(key, String(value));
    return element;
  };
  if (document.background && document.background !== 'transparent') {
    root.appendChild(make('rect', { x: 0, y: 0, width: document.width, height: document.height, fill: document.background }));
  }
  for (const item of document.items) {
    if (item.hidden) continue;
    const cx = item.x + item.width / 2;
    const cy = item.y + item.height / 2;
    const group = make('g', {
      'data-item-id': item.id,
      transform: item.rotation ? `rotate(${item.rotation} ${cx} ${cy})` : undefined,
      opacity: item.opacity,
    });
    root.appendChild(group);
    if ((item.kind === 'svg' && item.svg) || (item.kind === 'image' && item.dataUrl)) {
      // A cropped picture is drawn whole on a 100 by 100 plane, of which the
      // crop's window (in per cent) fills the item's box.
      const crop = item.crop;
      const box = crop
        ? { x: 0, y: 0, width: 100, height: 100, aspect: 'none' }
        : { x: item.x, y: item.y, width: item.width, height: item.height, aspect: item.preserveAspectRatio };
      let holder: Element = group;
      if (crop) {
        holder = make('svg', {
          x: item.x, y: item.y, width: item.width, height: item.height,
          viewBox: `${crop.x} ${crop.y} ${crop.width} ${crop.height}`, preserveAspectRatio: 'none',
        });
        group.appendChild(holder);
      }
      if (item.kind === 'svg') {
        const panel = out.importNode(parseCleanSvg(item.svg!), true) as Element;
        panel.setAttribute('x', String(box.x));
        panel.setAttribute('y', String(box.y));
        panel.setAttribute('width', String(box.width));
        panel.setAttribute('height', String(box.height));
        if (box.aspect) panel.setAttribute('preserveAspectRatio', box.aspect);
        holder.appendChild(panel);
      } else {
        holder.appendChild(make('image', {
          x: box.x, y: box.y, width: box.width, height: box.height, href: item.dataUrl,
          preserveAspectRatio: box.aspect ?? 'xMidYMid meet',
        }));
      }
    } else if (item.kind === 'text') {
      const text = make('text', {
        x: item.textAnchor === 'middle' ? cx : item.textAnchor === 'end' ? item.x + item.width : item.x,
        y: item.y + (item.fontSize ?? 24),
        'font-size': item.fontSize ?? 24,
        fill: item.color ?? '#17202a',
        'font-family': item.fontFamily,
        'font-weight': item.fontWeight,
        'font-style': item.fontStyle,
        'text-anchor': item.textAnchor,
        'letter-spacing': item.letterSpacing,
      });
      const lines = (item.text ?? '').split('\n');
      lines.forEach((line, index) => {
        const span = make('tspan', { x: text.getAttribute('x') ?? undefined, dy: index === 0 ? undefined : `${item.lineHeight ?? 1.2}em` });
        span.textContent = line;
        text.appendChild(span);
      });
      group.appendChild(text);
    } else if (item.kind === 'rect') {
      group.appendChild(make('rect', { x: item.x, y: item.y, width: item.width, height: item.height, fill: item.fill, stroke: item.stroke, 'stroke-width': item.strokeWidth ?? 1.5 }));
    } else if (item.kind === 'ellipse') {
      group.appendChild(make('ellipse', { cx, cy, rx: item.width / 2, ry: item.height / 2, fill: item.fill, stroke: item.stroke, 'stroke-width': item.strokeWidth ?? 1.5 }));
    } else if (item.kind === 'line' || item.kind === 'arrow') {
      const x2 = item.x + item.width;
      const y2 = item.y + item.height;
      group.appendChild(make('line', { x1: item.x, y1: item.y, x2, y2, stroke: item.stroke, 'stroke-width': item.strokeWidth ?? 1.5 }));
      if (item.kind === 'arrow') {
        const angle = Math.atan2(y2 - item.y, x2 - item.x);
        const size = 6 * (item.strokeWidth ?? 1.5);
        const point = (turn: number) => `${x2 - size * Math.cos(angle + turn)},${y2 - size * Math.sin(angle + turn)}`;
        group.appendChild(make('polygon', { points: `${x2},${y2} ${point(0.45)} ${point(-0.45)}`, fill: item.stroke }));
      }
    }
  }
  return serializeSvg(root);
}

export function svgDataUrl(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}
