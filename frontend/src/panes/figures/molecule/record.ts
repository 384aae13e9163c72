// The molecule view's records: display settings, structures, the saved
// document, the model's style reply and the interaction result, each checked
// before use; a refusal carries the key of its text.
import { cleanSvg, SvgRefused } from '../clean_svg';

export type MoleculeStyle = 'cartoon' | 'stick' | 'line';
export const STYLES: readonly MoleculeStyle[] = ['cartoon', 'stick', 'line'];

export interface DisplayOptions {
  style: MoleculeStyle;
  color: string;
  radius: number;
  labels: boolean;
  surface: boolean;
}

export const STRUCTURE_FORMATS = ['pdb', 'sdf', 'mol2', 'cif', 'pdbqt'] as const;
export type StructureFormat = (typeof STRUCTURE_FORMATS)[number];

export interface Structure {
  name: string;
  format: StructureFormat;
  text: string;
}

export interface Annotation {
  text: string;
  position: { x: number; y: number; z: number };
}

export interface InteractionRow {
  ligand: string;
  residue: string;
  type: string;
  distance: number | null;
  atoms: unknown;
}

export interface InteractionPose {
  index: number;
  name: string;
  rows: InteractionRow[];
  ligandSvg: string;
}

export interface InteractionResult {
  format: 'zelqa-interactions';
  version: number;
  engine: string;
  engineVersion: string;
  note: string;
  poses: InteractionPose[];
  [member: string]: unknown;
}

export interface MoleculeState {
  annotations: Annotation[];
  protein: Structure | null;
  ligand: Structure | null;
  options: DisplayOptions;
  pose: number;
  compare: number;
  site: string;
  view: number[] | null;
  result: InteractionResult | null;
}

export class MoleculeRefused extends Error {
  constructor(readonly key: string) {
    super(key);
    this.name = 'MoleculeRefused';
  }
}

const refuse = (key: string): never => {
  throw new MoleculeRefused(key);
};

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);
const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

export const DEFAULT_OPTIONS: DisplayOptions = { style: 'cartoon', color: '#328b83', radius: 5, labels: true, surface: false };

export function normaliseOptions(value: unknown): DisplayOptions {
  const source = isObject(value) ? value : {};
  return {
    style: typeof source.style === 'string' && (STYLES as readonly string[]).includes(source.style) ? (source.style as MoleculeStyle) : 'cartoon',
    color: typeof source.color === 'string' && /^#[0-9a-fA-F]{6}$/.test(source.color) ? source.color : '#328b83',
    radius: finite(source.radius) ? clamp(source.radius, 2, 12) : 5,
    labels: 'labels' in source ? Boolean(source.labels) : true,
    surface: Boolean(source.surface),
  };
}

export const STRUCTURE_MAX_BYTES = 5_000_000;

// A structure file as the view keeps it: its name, its format from the
// extension and its text.
export function readStructure(fileName: string, text: unknown): Structure {
  const dot = fileName.lastIndexOf('.');
  const format = dot < 0 ? '' : fileName.slice(dot + 1).toLowerCase();
  if (!(STRUCTURE_FORMATS as readonly string[]).includes(format)) return refuse('figures.molecule.refused.format');
  if (typeof text !== 'string' || text.trim() === '' || new TextEncoder().encode(text).length > STRUCTURE_MAX_BYTES) {
    return refuse('figures.molecule.refused.size');
  }
  return { name: [...fileName].slice(0, 160).join(''), format: format as StructureFormat, text };
}

function structureMember(value: unknown): Structure {
  if (!isObject(value) || typeof value.name !== 'string' || typeof value.format !== 'string') return refuse('figures.molecule.refused.format');
  const structure = readStructure(`x.${value.format}`, value.text);
  return { ...structure, name: [...value.name].slice(0, 160).join('') };
}

const MAX_POSES = 50;

// The interaction result checked as the view shows it.
export function checkResult(value: unknown): InteractionResult {
  if (
    !isObject(value) || value.format !== 'zelqa-interactions' || !Array.isArray(value.poses) ||
    value.poses.length < 1 || value.poses.length > MAX_POSES ||
    typeof value.engine !== 'string' || typeof value.engineVersion !== 'string' || typeof value.note !== 'string'
  ) {
    return refuse('figures.molecule.refused.result');
  }
  const poses = value.poses.map((pose, index): InteractionPose => {
    if (!isObject(pose) || typeof pose.name !== 'string' || !Array.isArray(pose.rows) || pose.rows.length > 10_000 ||
      typeof pose.ligandSvg !== 'string' || pose.ligandSvg.length > 1_000_000) {
      return refuse('figures.molecule.refused.resultSize');
    }
    const rows = pose.rows.map((row): InteractionRow => {
      if (!isObject(row) || typeof row.residue !== 'string' || typeof row.type !== 'string' ||
        !(row.distance === null || finite(row.distance))) {
        return refuse('figures.molecule.refused.row');
      }
      return { ligand: typeof row.ligand === 'string' ? row.ligand : '', residue: row.residue, type: row.type, distance: row.distance as number | null, atoms: row.atoms ?? {} };
    });
    return { index: finite(pose.index) ? pose.index : index, name: pose.name, rows, ligandSvg: pose.ligandSvg };
  });
  return { ...(value as Json), format: 'zelqa-interactions', version: finite(value.version) ? value.version : 1, engine: value.engine, engineVersion: value.engineVersion, note: value.note, poses };
}

const poseIndex = (value: unknown, fallback: number, lowest: number) =>
  Number.isInteger(value) && (value as number) >= lowest && (value as number) <= 49 ? (value as number) : fallback;

export const MOLECULE_FORMAT = 'zelqa-molecule';

export function moleculeDocument(state: MoleculeState): string {
  return JSON.stringify({ format: MOLECULE_FORMAT, version: 1, ...state });
}

// An opened file's value as the view's state, or MoleculeRefused.
export function readMoleculeDocument(value: unknown): MoleculeState {
  if (!isObject(value) || value.format !== MOLECULE_FORMAT || value.version !== 1 || value.protein === undefined || value.protein === null) {
    return refuse('figures.molecule.refused.document');
  }
  const protein = structureMember(value.protein);
  const ligand = value.ligand === null || value.ligand === undefined ? null : structureMember(value.ligand);
  const result = value.result === null || value.result === undefined ? null : checkResult(value.result);
  const labels = value.annotations ?? [];
  if (!Array.isArray(labels) || labels.length > 200) return refuse('figures.molecule.refused.labels');
  const annotations = labels.map((label): Annotation => {
    if (!isObject(label) || typeof label.text !== 'string' || [...label.text].length > 100 || !isObject(label.position) ||
      !finite(label.position.x) || !finite(label.position.y) || !finite(label.position.z)) {
      return refuse('figures.molecule.refused.labels');
    }
    return { text: label.text, position: { x: label.position.x, y: label.position.y, z: label.position.z } };
  });
  const view = value.view ?? null;
  if (view !== null && !(Array.isArray(view) && view.length === 8 && view.every(finite))) return refuse('figures.molecule.refused.view');
  return {
    annotations,
    protein,
    ligand,
    options: normaliseOptions(value.options),
    pose: poseIndex(value.pose, 0, 0),
    compare: poseIndex(value.compare, -1, -1),
    site: typeof value.site === 'string' ? value.site : '',
    view: view as number[] | null,
    result,
  };
}

export interface StyleChange {
  options: DisplayOptions;
  rotateX?: number;
  rotateY?: number;
  zoom?: number;
}

// The model's style reply laid over the current settings; turns and zoom
// come apart, clamped. Nothing else of the reply is used.
export function applyStyleReply(current: DisplayOptions, reply: string): StyleChange {
  let value: unknown;
  try {
    value = JSON.parse(reply.replace(/^\s*```(?:json)?\s*/, '').replace(/\s*```\s*$/, ''));
  } catch {
    return refuse('figures.molecule.styleInvalid');
  }
  if (!isObject(value)) return refuse('figures.molecule.styleInvalid');
  const { rotateX, rotateY, zoom, ...rest } = value;
  const laid: Json = { ...current };
  for (const key of ['style', 'color', 'radius', 'labels', 'surface'] as const) if (key in rest) laid[key] = rest[key];
  const change: StyleChange = { options: normaliseOptions(laid) };
  if (finite(rotateX)) change.rotateX = clamp(rotateX, -180, 180);
  if (finite(rotateY)) change.rotateY = clamp(rotateY, -180, 180);
  if (finite(zoom)) change.zoom = clamp(zoom, 0.5, 2);
  return change;
}

// The ligand's poses: the records of an SDF file, one per pose; any other
// format is one pose.
export function ligandPoses(ligand: Structure): string[] {
  if (ligand.format !== 'sdf') return [ligand.text];
  const records = ligand.text.split(/^\$\$\$\$[^\S\n]*\r?$\n?/m).filter((record) => record.trim() !== '');
  return records.slice(0, MAX_POSES).map((record) => `${record.replace(/\s*$/, '')}\n$$$$\n`);
}

const escapeXml = (text: string) => text.replace(/[&<>"']/g, (char) => `&#${char.charCodeAt(0)};`);

export interface PictureWords {
  overview: string;
  notice: string;
  newerNotice: string;
  basis: string;
}

// The 2-D interaction picture of one pose, as an SVG text: the depiction in
// the middle, one box per residue in two columns, each joined to it. Only
// the cleaned depiction goes in; every text is escaped.
export function interactionPicture(result: InteractionResult, pose: number, reference: number, words: PictureWords): string {
  const shown = result.poses[pose];
  if (!shown) return refuse('figures.molecule.refused.result');
  const compared = reference >= 0 && reference !== pose ? result.poses[reference] : undefined;
  const residues: { name: string; types: string[] }[] = [];
  for (const row of shown.rows) {
    let entry = residues.find((each) => each.name === row.residue);
    if (!entry) residues.push((entry = { name: row.residue, types: [] }));
    if (!entry.types.includes(row.type)) entry.types.push(row.type);
  }
  const referenceTypes = new Map<string, Set<string>>();
  for (const row of compared?.rows ?? []) {
    if (!referenceTypes.has(row.residue)) referenceTypes.set(row.residue, new Set());
    referenceTypes.get(row.residue)!.add(row.type);
  }
  const width = 1040;
  const height = Math.max(440, Math.ceil(residues.length / 2) * 88 + 140);
  let depiction: string;
  try {
    const clean = new DOMParser().parseFromString(cleanSvg(shown.ligandSvg), 'image/svg+xml').documentElement;
    clean.setAttribute('x', '310');
    clean.setAttribute('y', String(Math.round((height - 300) / 2)));
    clean.setAttribute('width', '420');
    clean.setAttribute('height', '300');
    depiction = new XMLSerializer().serializeToString(clean);
  } catch (reason) {
    if (reason instanceof SvgRefused) return refuse('figures.molecule.refused.depiction');
    throw reason;
  }
  const centre = { x: 520, y: height / 2 };
  const boxes = residues.map((residue, index) => {
    const left = index % 2 === 0;
    const x = left ? 20 : 770;
    const y = 85 + Math.floor(index / 2) * 88;
    const newer = compared !== undefined && residue.types.some((type) => !referenceTypes.get(residue.name)?.has(type));
    const line = newer ? '#e08b35' : '#94a3b8';
    const fill = newer ? '#fff3df' : '#edf6f0';
    const edgeX = left ? x + 250 : x;
    return (
      `<line x1="${edgeX}" y1="${y + 32.5}" x2="${centre.x + (left ? -210 : 210)}" y2="${centre.y}" stroke="${line}" stroke-width="1.5"/>` +
      `<rect x="${x}" y="${y}" width="250" height="65" rx="8" fill="${fill}" stroke="${line}"/>` +
      `<text x="${x + 12}" y="${y + 25}" font-size="15" font-weight="bold" fill="#24352e">${escapeXml(residue.name)}</text>` +
      `<text x="${x + 12}" y="${y + 48}" font-size="12" fill="#475569">${escapeXml(residue.types.join(' · '))}</text>`
    );
  });
  const notice = compared ? `${words.notice}${words.newerNotice}` : words.notice;
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}" font-family="Arial, sans-serif">` +
    `<rect width="${width}" height="${height}" fill="#ffffff"/>` +
    `<text x="20" y="34" font-size="20" font-weight="bold" fill="#24352e">${escapeXml(`${shown.name} ${words.overview}`)}</text>` +
    `<text x="20" y="60" font-size="13" fill="#475569">${escapeXml(notice)}</text>` +
    boxes.join('') +
    depiction +
    `<text x="20" y="${height - 16}" font-size="12" fill="#64748b">${escapeXml(`${result.engine} ${result.engineVersion} · ${words.basis}`)}</text>` +
    `</svg>`
  );
}
