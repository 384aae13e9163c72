// A statistics plot's configuration: its kind, two columns and its options,
// and the requests built from it (render, plan context, saved task).
import type { ColumnProfile, StatTable, TableFormat } from './table';
import { parseTable } from './table';

export const PLOT_KINDS = [
  'box', 'scatter', 'histogram', 'bar', 'col', 'violin', 'jitter', 'line', 'step', 'density', 'freqpoly', 'qq',
  'heatmap', 'volcano', 'enrichment', 'pca', 'correlation', 'paired', 'roc', 'forest', 'upset', 'ridge',
  'annotated_heatmap',
] as const;
export type PlotKind = (typeof PLOT_KINDS)[number];

export const COLUMN_OPTIONS = [
  'labelColumn', 'sizeColumn', 'colorColumn', 'pairColumn', 'lowerColumn', 'upperColumn', 'annotationColumn',
] as const;
export type ColumnOption = (typeof COLUMN_OPTIONS)[number];

export interface StatOptions {
  title: string;
  xLabel: string;
  yLabel: string;
  positiveClass: string;
  palette: 'nature' | 'classic' | 'viridis' | 'publication' | 'cell' | 'science';
  theme: 'classic' | 'publication';
  legend: 'right' | 'bottom' | 'none';
  scale: 'none' | 'row' | 'column';
  pValueType: 'adjusted' | 'raw';
  correlationMethod: 'pearson' | 'spearman';
  points: boolean;
  pcaScale: boolean;
  clusterRows: boolean;
  clusterColumns: boolean;
  dpi: 144 | 300 | 600;
  width: number;
  height: number;
  fontSize: number;
  pointSize: number;
  pThreshold: number;
  fcThreshold: number;
  referenceValue: number;
  groupOrder: string[];
  heatmapColumns: number[];
  // Column options are 1-based column numbers, present only when set.
  labelColumn?: number;
  sizeColumn?: number;
  colorColumn?: number;
  pairColumn?: number;
  lowerColumn?: number;
  upperColumn?: number;
  annotationColumn?: number;
}

// What a new plot starts with; every request sends all of these.
export function defaultOptions(): StatOptions {
  return {
    title: '', xLabel: '', yLabel: '', positiveClass: '',
    palette: 'nature', fontSize: 11, width: 8, height: 5.5, legend: 'right', points: true, pointSize: 1.8,
    groupOrder: [], heatmapColumns: [], scale: 'none', clusterRows: false, clusterColumns: false,
    pThreshold: 0.05, fcThreshold: 1, pValueType: 'adjusted', correlationMethod: 'pearson', pcaScale: true,
    referenceValue: 0, dpi: 300, theme: 'classic',
  };
}

export const CHOICES = {
  palette: ['nature', 'classic', 'viridis', 'publication', 'cell', 'science'],
  theme: ['classic', 'publication'],
  legend: ['right', 'bottom', 'none'],
  scale: ['none', 'row', 'column'],
  pValueType: ['adjusted', 'raw'],
  correlationMethod: ['pearson', 'spearman'],
  dpi: [144, 300, 600],
} as const;

// Inclusive bounds of the number options, as the native side checks them
// (pThreshold and fcThreshold must be above their lower bound).
export const NUMBER_BOUNDS = {
  width: [3, 16], height: [1, 16], fontSize: [8, 24], pointSize: [0.5, 6],
  pThreshold: [0, 1], fcThreshold: [0, 100], referenceValue: [-1_000_000, 1_000_000],
} as const;
export type NumberOption = keyof typeof NUMBER_BOUNDS;

// Which column options and lists a kind uses, for the controls it shows.
export function kindNeeds(kind: PlotKind): { columns: ColumnOption[]; features: boolean; positiveClass: boolean } {
  const features = ['heatmap', 'annotated_heatmap', 'pca', 'correlation', 'upset'].includes(kind);
  const columns: Partial<Record<PlotKind, ColumnOption[]>> = {
    volcano: ['labelColumn'],
    enrichment: ['sizeColumn', 'colorColumn'],
    scatter: ['colorColumn'], line: ['colorColumn'], step: ['colorColumn'], pca: ['colorColumn'],
    paired: ['pairColumn'],
    forest: ['lowerColumn', 'upperColumn'],
    annotated_heatmap: ['annotationColumn'],
  };
  return { columns: columns[kind] ?? [], features, positiveClass: kind === 'roc' };
}

export interface PlotConfig {
  kind: PlotKind;
  // 0-based column positions, as a stored task keeps them.
  x: number;
  y: number;
  options: StatOptions;
}

export function defaultConfig(columnCount: number): PlotConfig {
  return { kind: 'box', x: 0, y: Math.min(1, Math.max(0, columnCount - 1)), options: defaultOptions() };
}

// The options as sent: the column options that are set, nothing undefined.
export function wireOptions(options: StatOptions): Record<string, unknown> {
  const wire: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(options)) if (value !== undefined) wire[key] = value;
  return wire;
}

export type Lang = 'zh' | 'en';

// The render request of "stat_render" and "stat_raster".
export function renderRequest(table: StatTable, config: PlotConfig, lang: Lang) {
  return {
    kind: config.kind,
    format: table.format,
    data: table.data,
    x: config.x + 1,
    y: config.y + 1,
    options: wireOptions(config.options),
    lang,
  };
}

// What "stat_plan" shows the model: column names, types and missing counts,
// and the current configuration; never a row of the table.
export function planContext(profiles: ColumnProfile[], config: PlotConfig) {
  return {
    columns: profiles.map(({ index, name, type, missing }) => ({ index, name, type, missing })),
    current: { kind: config.kind, x: config.x + 1, y: config.y + 1, options: wireOptions(config.options) },
  };
}

export interface Suggestion {
  kind: PlotKind;
  // 1-based, as the model answers.
  x: number;
  y: number;
  options: Partial<StatOptions>;
  explanation: string;
}

const isColumn = (value: unknown, count: number): value is number =>
  typeof value === 'number' && Number.isInteger(value) && value >= 1 && value <= count;

// The checked suggestion text the native side answers. It was checked there;
// this only refuses what would not fit the table shown now (the table may
// have changed while the model worked).
export function readSuggestion(text: string, columnCount: number): Suggestion | undefined {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return undefined;
  const record = value as Record<string, unknown>;
  if (!PLOT_KINDS.includes(record.kind as PlotKind)) return undefined;
  if (!isColumn(record.x, columnCount) || !isColumn(record.y, columnCount)) return undefined;
  const options = record.options;
  if (options !== undefined && options !== null && (typeof options !== 'object' || Array.isArray(options))) return undefined;
  const given = (options ?? {}) as Record<string, unknown>;
  for (const key of COLUMN_OPTIONS) if (key in given && !isColumn(given[key], columnCount)) return undefined;
  if ('heatmapColumns' in given) {
    const list = given.heatmapColumns;
    if (!Array.isArray(list) || !list.every((entry) => isColumn(entry, columnCount))) return undefined;
  }
  return {
    kind: record.kind as PlotKind,
    x: record.x,
    y: record.y,
    options: given as Partial<StatOptions>,
    explanation: typeof record.explanation === 'string' ? record.explanation : '',
  };
}

// The suggestion applied over the current configuration: what it names
// replaces, everything else stays as the user set it.
export function applySuggestion(config: PlotConfig, suggestion: Suggestion): PlotConfig {
  return {
    kind: suggestion.kind,
    x: suggestion.x - 1,
    y: suggestion.y - 1,
    options: { ...config.options, ...suggestion.options },
  };
}

// The keys whose values a suggestion changes, for its preview.
export function suggestionChanges(config: PlotConfig, suggestion: Suggestion): string[] {
  const changed: string[] = [];
  if (suggestion.kind !== config.kind) changed.push('kind');
  if (suggestion.x - 1 !== config.x) changed.push('x');
  if (suggestion.y - 1 !== config.y) changed.push('y');
  for (const [key, value] of Object.entries(suggestion.options)) {
    if (JSON.stringify(value) !== JSON.stringify(config.options[key as keyof StatOptions])) changed.push(key);
  }
  return changed;
}

// The render result as the native side answers it.
export interface StatResult {
  png: string;
  pdf: string;
  svg?: string;
  used: number;
  skipped: number;
  warnings: string[];
  engine: string | null;
  report: string;
}

export function readResult(value: unknown): StatResult | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  const record = value as Record<string, unknown>;
  if (typeof record.png !== 'string' || typeof record.pdf !== 'string') return undefined;
  if (typeof record.used !== 'number' || typeof record.skipped !== 'number') return undefined;
  return {
    png: record.png,
    pdf: record.pdf,
    ...(typeof record.svg === 'string' ? { svg: record.svg } : {}),
    used: record.used,
    skipped: record.skipped,
    warnings: Array.isArray(record.warnings) ? record.warnings.filter((entry): entry is string => typeof entry === 'string') : [],
    engine: typeof record.engine === 'string' ? record.engine : null,
    report: typeof record.report === 'string' ? record.report : '',
  };
}

export type TableSource = { kind: 'file' | 'task' | 'builtin'; name: string };

// The task document that "stat_save" keeps; x and y 0-based.
export function taskDocument(args: {
  table: StatTable;
  config: PlotConfig;
  lang: Lang;
  prompt: string;
  source: TableSource;
  result: StatResult | undefined;
}) {
  return {
    format: 'zelqa-stat-task',
    version: 1,
    table: { name: args.table.name, columns: args.table.columns, format: args.table.format, data: args.table.data },
    kind: args.config.kind,
    x: args.config.x,
    y: args.config.y,
    options: wireOptions(args.config.options),
    lang: args.lang,
    prompt: args.prompt,
    source: args.source,
    result: args.result ?? null,
  };
}

export interface LoadedTask {
  table: StatTable;
  config: PlotConfig;
  prompt: string;
  source: TableSource;
  result: StatResult | undefined;
  // The task's result must be rendered again before it counts as current.
  stale: boolean;
}

// A task document the native side opened and checked; the view checks the
// format once more and reads the table again for its columns.
export function loadTask(document: unknown, path: string): LoadedTask {
  const record = (typeof document === 'object' && document !== null ? document : {}) as Record<string, unknown>;
  if (record.format !== 'zelqa-stat-task') throw new Error('不是统计绘图任务文件。');
  const table = record.table as { name?: unknown; format?: unknown; data?: unknown };
  const format: TableFormat = table?.format === 'tsv' ? 'tsv' : 'csv';
  const name = typeof table?.name === 'string' && table.name !== '' ? table.name : path;
  const parsed = parseTable(name, typeof table?.data === 'string' ? table.data : '', format);
  const kind = PLOT_KINDS.includes(record.kind as PlotKind) ? (record.kind as PlotKind) : 'box';
  const optionsGiven = typeof record.options === 'object' && record.options !== null && !Array.isArray(record.options);
  const options = { ...defaultOptions(), ...(optionsGiven ? (record.options as Partial<StatOptions>) : {}) };
  const position = (value: unknown) =>
    typeof value === 'number' && Number.isInteger(value) && value >= 0 && value < parsed.columns.length ? value : 0;
  const result = readResult(record.result);
  return {
    table: parsed,
    config: { kind, x: position(record.x), y: position(record.y), options },
    prompt: typeof record.prompt === 'string' ? record.prompt : '',
    source: { kind: 'task', name: path },
    result,
    stale: !optionsGiven,
  };
}
