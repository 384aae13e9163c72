// The diagram record: every diagram that comes from the model, a file or a
// draft is normalised into this form; one that breaks a hard rule is refused
// whole, with the text key of the rule it broke.
import { cleanImageDataUrl } from '../clean_svg';

export type Shape = 'rectangle' | 'ellipse' | 'diamond' | 'text' | 'line' | 'arrow' | 'bracket' | 'callout' | 'region';
export type Marker = 'arrow' | 'both' | 'none' | 'inhibit';
export type Port = 'auto' | 'left' | 'right' | 'top' | 'bottom';
export type Route = 'curve' | 'straight' | 'elbow';
export type Script = 'normal' | 'super' | 'sub';

export interface NodeImage {
  dataUrl: string;
  name: string;
  source: string;
}

export interface DiagramNode {
  id: string;
  text: string;
  x: number;
  y: number;
  width: number;
  height: number;
  rotation: number;
  color: string;
  shape: Shape;
  asset?: string;
  group?: string;
  locked: boolean;
  hidden: boolean;
  dashed: boolean;
  bold: boolean;
  italic: boolean;
  stroke: string;
  strokeWidth: number;
  opacity: number;
  fontSize: number;
  fontFamily: string;
  textColor: string;
  script: Script;
  marker: Marker;
  image?: NodeImage;
}

export interface DiagramEdge {
  id: string;
  from: string;
  to: string;
  label: string;
  fromPort: Port;
  toPort: Port;
  route: Route;
  marker: Marker;
  color: string;
  width: number;
  arrowSize: number;
  bend: number;
  dashed: boolean;
  hidden: boolean;
}

export interface Diagram {
  title: string;
  nodes: DiagramNode[];
  edges: DiagramEdge[];
}

export interface HistoryEntry {
  role: 'user' | 'assistant';
  text: string;
}

export const SHAPES: readonly Shape[] = ['rectangle', 'ellipse', 'diamond', 'text', 'line', 'arrow', 'bracket', 'callout', 'region'];
export const MARKERS: readonly Marker[] = ['arrow', 'both', 'none', 'inhibit'];
export const PORTS: readonly Port[] = ['auto', 'left', 'right', 'top', 'bottom'];
export const ROUTES: readonly Route[] = ['curve', 'straight', 'elbow'];
const SCRIPTS: readonly Script[] = ['normal', 'super', 'sub'];

export const MAX_NODES = 200;
export const MAX_EDGES = 400;
export const HISTORY_KEPT = 30;
const IMAGE_URL_MAX = 3_000_000;
const IMAGES_TOTAL_MAX = 12_000_000;

// The rule a refused diagram broke, as the key of its text.
export class DiagramRefused extends Error {
  constructor(readonly key: string) {
    super(key);
    this.name = 'DiagramRefused';
  }
}

const refuse = (key: string): never => {
  throw new DiagramRefused(key);
};

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);

// A finite number clamped into low..high; anything else gives the default.
export function clampNumber(value: unknown, low: number, high: number, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.min(high, Math.max(low, value)) : fallback;
}

const firstChars = (value: unknown, count: number, fallback = ''): string =>
  typeof value === 'string' ? [...value].slice(0, count).join('') : fallback;

const HEX = /^#[0-9a-fA-F]{6}$/;
const colour = (value: unknown, fallback: string, noneAllowed: boolean): string =>
  typeof value === 'string' && (HEX.test(value) || (noneAllowed && value === 'none')) ? value : fallback;

const oneOf = <T extends string>(value: unknown, options: readonly T[], fallback: T): T =>
  typeof value === 'string' && (options as readonly string[]).includes(value) ? (value as T) : fallback;

const exactlyTrue = (value: unknown): boolean => value === true;

function normaliseImage(value: unknown): NodeImage | undefined {
  if (value === undefined || value === null) return undefined;
  if (!isObject(value) || typeof value.dataUrl !== 'string' || value.dataUrl.length > IMAGE_URL_MAX) {
    return refuse('figures.diagram.refused.image');
  }
  const dataUrl = cleanImageDataUrl(value.dataUrl) ?? refuse('figures.diagram.refused.image');
  return { dataUrl, name: firstChars(value.name, 100), source: firstChars(value.source, 500, '用户导入') || '用户导入' };
}

function normaliseNode(value: unknown, assets: ReadonlySet<string>): DiagramNode {
  if (!isObject(value)) return refuse('figures.diagram.refused.nodeId');
  const id = value.id;
  if (typeof id !== 'string' || id.length < 1 || [...id].length > 80) return refuse('figures.diagram.refused.nodeId');
  if (typeof value.x !== 'number' || !Number.isFinite(value.x) || typeof value.y !== 'number' || !Number.isFinite(value.y)) {
    return refuse('figures.diagram.refused.position');
  }
  const node: DiagramNode = {
    id,
    text: firstChars(value.text, 500),
    x: clampNumber(value.x, 0, 10000, 0),
    y: clampNumber(value.y, 0, 10000, 0),
    width: clampNumber(value.width, 10, 2000, 240),
    height: clampNumber(value.height, 10, 2000, 152),
    rotation: clampNumber(value.rotation, -180, 180, 0),
    color: colour(value.color, '#e5f3ee', true),
    shape: oneOf(value.shape, SHAPES, 'rectangle'),
    locked: exactlyTrue(value.locked),
    hidden: exactlyTrue(value.hidden),
    dashed: exactlyTrue(value.dashed),
    bold: exactlyTrue(value.bold),
    italic: exactlyTrue(value.italic),
    stroke: colour(value.stroke, '#aac1b7', true),
    strokeWidth: clampNumber(value.strokeWidth, 0, 20, 1.5),
    opacity: clampNumber(value.opacity, 0.05, 1, 1),
    fontSize: clampNumber(value.fontSize, 6, 120, 16),
    fontFamily: firstChars(value.fontFamily, 100, 'Arial'),
    textColor: colour(value.textColor, '#24352e', false),
    script: oneOf(value.script, SCRIPTS, 'normal'),
    marker: oneOf(value.marker, MARKERS, 'arrow'),
  };
  if (value.asset !== undefined && value.asset !== null) {
    if (typeof value.asset !== 'string' || !assets.has(value.asset)) return refuse('figures.diagram.refused.asset');
    node.asset = value.asset;
  }
  if (typeof value.group === 'string') node.group = firstChars(value.group, 80);
  const image = normaliseImage(value.image);
  if (image) node.image = image;
  return node;
}

function normaliseEdge(value: unknown, index: number, nodeIds: ReadonlySet<string>): DiagramEdge {
  if (!isObject(value)) return refuse('figures.diagram.refused.edgeId');
  let id = value.id;
  if (id === undefined) id = `legacy-edge-${index}`;
  if (typeof id !== 'string' || [...id].length > 80) return refuse('figures.diagram.refused.edgeId');
  if (typeof value.from !== 'string' || typeof value.to !== 'string' || !nodeIds.has(value.from) || !nodeIds.has(value.to)) {
    return refuse('figures.diagram.refused.edgeEnds');
  }
  return {
    id,
    from: value.from,
    to: value.to,
    label: firstChars(value.label, 100),
    fromPort: oneOf(value.fromPort, PORTS, 'auto'),
    toPort: oneOf(value.toPort, PORTS, 'auto'),
    route: oneOf(value.route, ROUTES, 'curve'),
    marker: oneOf(value.marker, MARKERS, 'arrow'),
    color: colour(value.color, '#64748b', false),
    width: clampNumber(value.width, 0.5, 16, 2),
    arrowSize: clampNumber(value.arrowSize, 4, 20, 8),
    bend: clampNumber(value.bend, -1000, 1000, 0),
    dashed: exactlyTrue(value.dashed),
    hidden: exactlyTrue(value.hidden),
  };
}

// Normalises any value into a diagram, or throws DiagramRefused.
export function normaliseDiagram(value: unknown, assets: ReadonlySet<string>): Diagram {
  if (!isObject(value)) return refuse('figures.diagram.refused.size');
  const nodes = Array.isArray(value.nodes) ? value.nodes : [];
  const edges = Array.isArray(value.edges) ? value.edges : [];
  if (nodes.length > MAX_NODES || edges.length > MAX_EDGES) return refuse('figures.diagram.refused.size');
  const seen = new Set<string>();
  const kept = nodes.map((each) => {
    const node = normaliseNode(each, assets);
    if (seen.has(node.id)) refuse('figures.diagram.refused.nodeId');
    seen.add(node.id);
    return node;
  });
  let total = 0;
  for (const node of kept) total += node.image?.dataUrl.length ?? 0;
  if (total > IMAGES_TOTAL_MAX) refuse('figures.diagram.refused.image');
  const edgeIds = new Set<string>();
  const keptEdges = edges.map((each, index) => {
    const edge = normaliseEdge(each, index, seen);
    if (edgeIds.has(edge.id)) refuse('figures.diagram.refused.edgeId');
    edgeIds.add(edge.id);
    return edge;
  });
  const title = firstChars(value.title, 100).trim() === '' ? '科研绘图' : firstChars(value.title, 100);
  return { title, nodes: kept, edges: keptEdges };
}

export function emptyDiagram(): Diagram {
  return { title: '未命名绘图', nodes: [], edges: [] };
}

export function normaliseHistory(value: unknown): HistoryEntry[] {
  if (!Array.isArray(value)) return [];
  const entries = value.filter(
    (each): each is HistoryEntry => isObject(each) && (each.role === 'user' || each.role === 'assistant') && typeof each.text === 'string',
  );
  return entries.slice(-HISTORY_KEPT).map((each) => ({ role: each.role, text: each.text }));
}

// The model's reply text, without a Markdown code fence around it.
export function stripFence(text: string): string {
  return text.replace(/^\s*```(?:json)?\s*/, '').replace(/\s*```\s*$/, '');
}

export type GenerateMode = 'new' | 'selected' | 'whole';

// The proposal laid over the current diagram as the mode says; normalised again.
export function mergeProposal(
  current: Diagram,
  proposal: Diagram,
  mode: GenerateMode,
  selectedIds: readonly string[],
  assets: ReadonlySet<string>,
): Diagram {
  let merged: Diagram;
  if (mode === 'selected') {
    const chosen = new Set(current.nodes.filter((node) => selectedIds.includes(node.id) && !node.locked).map((node) => node.id));
    const proposed = new Map(proposal.nodes.map((node) => [node.id, node]));
    const proposedEdges = new Map(proposal.edges.map((edge) => [edge.id, edge]));
    merged = {
      title: current.title,
      nodes: current.nodes.map((node) => {
        const next = chosen.has(node.id) ? proposed.get(node.id) : undefined;
        if (!next) return node;
        const { image: _image, asset: _asset, group: _group, ...members } = next;
        const laid: DiagramNode = { ...members };
        if (node.image) laid.image = node.image;
        if (node.asset !== undefined) laid.asset = node.asset;
        if (node.group !== undefined) laid.group = node.group;
        return laid;
      }),
      edges: current.edges.map((edge) => {
        if (!chosen.has(edge.from) || !chosen.has(edge.to)) return edge;
        const next = proposedEdges.get(edge.id);
        return next && chosen.has(next.from) && chosen.has(next.to) ? next : edge;
      }),
    };
  } else if (mode === 'whole') {
    const locked = new Map(current.nodes.filter((node) => node.locked).map((node) => [node.id, node]));
    const images = new Map(current.nodes.filter((node) => node.image).map((node) => [node.id, node.image!]));
    const nodes = proposal.nodes.map((node) => {
      const kept = locked.get(node.id);
      if (kept) return kept;
      const image = images.get(node.id);
      return image ? { ...node, image } : node;
    });
    for (const node of locked.values()) if (!nodes.some((each) => each.id === node.id)) nodes.push(node);
    merged = { ...proposal, nodes };
  } else {
    merged = proposal;
  }
  return normaliseDiagram(merged, assets);
}

// The "context" text sent with "generate".
export function generateContext(
  diagram: Diagram,
  mode: GenerateMode,
  selectedIds: readonly string[],
  history: readonly HistoryEntry[],
  assets: readonly { id: string; name: string }[],
): string {
  const nodes = diagram.nodes.map((node) => {
    if (!node.image) return node;
    const { image, ...rest } = node;
    return { ...rest, imageName: image.name };
  });
  return JSON.stringify({
    mode,
    selectedIds,
    diagram: { ...diagram, nodes },
    history: history.slice(-6),
    assets,
  });
}

export const DOCUMENT_FORMAT = 'zelqa-drawing';

export function diagramDocument(diagram: Diagram, history: readonly HistoryEntry[]): string {
  return JSON.stringify({ format: DOCUMENT_FORMAT, version: 2, diagram, history: history.slice(-HISTORY_KEPT) });
}

// An opened file's value as a diagram and its conversation, or DiagramRefused.
export function readDocument(value: unknown, assets: ReadonlySet<string>): { diagram: Diagram; history: HistoryEntry[] } {
  if (!isObject(value) || value.format !== DOCUMENT_FORMAT || (value.version !== 1 && value.version !== 2)) {
    return refuse('figures.diagram.refused.document');
  }
  return { diagram: normaliseDiagram(value.diagram, assets), history: normaliseHistory(value.history) };
}
