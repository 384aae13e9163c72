// @vitest-environment node
// The statistics view's table reading and column typing, and the requests it
// builds: render, plan context (never a row of data), suggestion and task.
import { describe, expect, it } from 'vitest';
import { parseTable, profileColumns, TableError } from '../../src/panes/figures/stats/table';
import {
  applySuggestion,
  defaultConfig,
  defaultOptions,
  loadTask,
  planContext,
  readSuggestion,
  renderRequest,
  suggestionChanges,
  taskDocument,
} from '../../src/panes/figures/stats/plot';

const CSV = 'group,value,ratio,note\r\nctrl,1.5,3/10,"a, b"\r\ntreated,NA,1/4,"say ""hi"""\r\nctrl,-2e3,,\n';

describe('reading a table', () => {
  it('reads quoted CSV fields, CRLF and a byte-order mark, and keeps the text as it was', () => {
    const table = parseTable('data.csv', `\uFEFF${CSV}`);
    expect(table.columns).toEqual(['group', 'value', 'ratio', 'note']);
    expect(table.rows).toEqual([
      ['ctrl', '1.5', '3/10', 'a, b'],
      ['treated', 'NA', '1/4', 'say "hi"'],
      ['ctrl', '-2e3', '', ''],
    ]);
    expect(table.data).toBe(CSV);
    expect(table.format).toBe('csv');
  });

  it('reads TSV by the file name, with quotes kept as text', () => {
    const table = parseTable('x.tsv', 'a\tb\n"1\t2\n');
    expect(table.format).toBe('tsv');
    expect(table.rows).toEqual([['"1', '2']]);
  });

  const refusals: [string, string, string][] = [
    ['an empty file', ' \n ', 'stats.error.empty'],
    ['a header alone', 'a,b\n', 'stats.error.noRows'],
    ['a short row', 'a,b\n1\n', 'stats.error.width'],
    ['a repeated column name', 'a,a\n1,2\n', 'stats.error.duplicateColumn'],
    ['a blank column name', 'a, \n1,2\n', 'stats.error.columnName'],
    ['an open quote', 'a,b\n"1,2\n', 'stats.error.quote'],
    ['1025 columns', `${Array.from({ length: 1025 }, (_, i) => `c${i}`).join(',')}\n${'1,'.repeat(1024)}1\n`, 'stats.error.tooManyColumns'],
    ['more than 4 MiB', `a\n${'1\n'.repeat(2_097_152)}`, 'stats.error.tooLarge'],
  ];
  for (const [name, text, key] of refusals) {
    it(`refuses ${name}`, () => {
      expect(() => parseTable('t.csv', text)).toThrow(TableError);
      try {
        parseTable('t.csv', text);
      } catch (error) {
        expect((error as TableError).key).toBe(key);
      }
    });
  }
});

describe('column types and missing counts', () => {
  it('types each column by its present cells and counts empty and NA cells', () => {
    const table = parseTable('t.csv', 'n,r,t,m,e\n1,1/2,x,NA,\n2.5e1,3 / 4,2,4,\nNA,,y, NA ,\n');
    expect(profileColumns(table)).toEqual([
      { index: 1, name: 'n', type: 'numeric', missing: 1 },
      { index: 2, name: 'r', type: 'ratio', missing: 1 },
      { index: 3, name: 't', type: 'text', missing: 0 },
      { index: 4, name: 'm', type: 'numeric', missing: 2 },
      { index: 5, name: 'e', type: 'numeric', missing: 3 },
    ]);
  });

  it('does not count Infinity or hexadecimal as numbers', () => {
    const table = parseTable('t.csv', 'a,b\nInfinity,0x10\n');
    expect(profileColumns(table).map((column) => column.type)).toEqual(['text', 'text']);
  });
});

describe('the requests', () => {
  const table = parseTable('data.csv', CSV);
  const profiles = profileColumns(table);

  it('renders with 1-based columns, every default option, and column options only when set', () => {
    const config = { ...defaultConfig(4), kind: 'scatter' as const, x: 1, y: 2 };
    const request = renderRequest(table, { ...config, options: { ...config.options, colorColumn: 1 } }, 'en');
    expect(request).toMatchObject({ kind: 'scatter', format: 'csv', data: CSV, x: 2, y: 3, lang: 'en' });
    expect(request.options).toEqual({
      title: '', xLabel: '', yLabel: '', positiveClass: '', palette: 'nature', fontSize: 11, width: 8, height: 5.5,
      legend: 'right', points: true, pointSize: 1.8, groupOrder: [], heatmapColumns: [], scale: 'none',
      clusterRows: false, clusterColumns: false, pThreshold: 0.05, fcThreshold: 1, pValueType: 'adjusted',
      correlationMethod: 'pearson', pcaScale: true, referenceValue: 0, dpi: 300, theme: 'classic', colorColumn: 1,
    });
  });

  it('shows the model the columns and settings, never a cell of the table', () => {
    const context = planContext(profiles, defaultConfig(4));
    expect(context.columns[1]).toEqual({ index: 2, name: 'value', type: 'numeric', missing: 1 });
    expect(context.current).toMatchObject({ kind: 'box', x: 1, y: 2 });
    const text = JSON.stringify(context);
    for (const cell of ['treated', '1.5', '3/10', 'say', '-2e3']) expect(text).not.toContain(cell);
  });

  it('takes a suggestion that fits the table and applies only what it names', () => {
    const config = { ...defaultConfig(4), options: { ...defaultOptions(), title: 'Mine', fontSize: 14 } };
    const suggestion = readSuggestion('{"explanation":"why","kind":"violin","options":{"fontSize":12,"colorColumn":1},"x":1,"y":2}', 4)!;
    expect(suggestion.explanation).toBe('why');
    const applied = applySuggestion(config, suggestion);
    expect(applied).toMatchObject({ kind: 'violin', x: 0, y: 1 });
    expect(applied.options).toMatchObject({ title: 'Mine', fontSize: 12, colorColumn: 1, palette: 'nature' });
    expect(suggestionChanges(config, suggestion)).toEqual(['kind', 'fontSize', 'colorColumn']);
  });

  const unfit: [string, string][] = [
    ['not JSON', 'plot a box'],
    ['an unknown kind', '{"kind":"pie","x":1,"y":2}'],
    ['a column past the table', '{"kind":"box","x":5,"y":2}'],
    ['a column option past the table', '{"kind":"box","x":1,"y":2,"options":{"labelColumn":9}}'],
    ['a feature column past the table', '{"kind":"pca","x":1,"y":2,"options":{"heatmapColumns":[1,7]}}'],
    ['options that are a list', '{"kind":"box","x":1,"y":2,"options":[]}'],
  ];
  for (const [name, text] of unfit) {
    it(`sets aside a suggestion with ${name}`, () => {
      expect(readSuggestion(text, 4)).toBeUndefined();
    });
  }

  it('saves a task with 0-based columns and opens it again as it was', () => {
    const config = { ...defaultConfig(4), kind: 'bar' as const, x: 3, y: 1 };
    const result = { png: 'iVBOR', pdf: 'JVBER', svg: '<svg/>', used: 3, skipped: 0, warnings: ['w'], engine: 'R', report: 'r' };
    const document = taskDocument({ table, config, lang: 'zh', prompt: 'p', source: { kind: 'file', name: 'data.csv' }, result });
    expect(document).toMatchObject({ format: 'zelqa-stat-task', version: 1, kind: 'bar', x: 3, y: 1, lang: 'zh', prompt: 'p' });
    expect(document.table).toEqual({ name: 'data.csv', columns: ['group', 'value', 'ratio', 'note'], format: 'csv', data: CSV });
    const opened = loadTask(JSON.parse(JSON.stringify(document)), '/p/task.zelqa-stat.json');
    expect(opened.config).toEqual(config);
    expect(opened.result).toEqual(result);
    expect(opened.stale).toBe(false);
    expect(opened.table.rows).toEqual(table.rows);
  });

  it('marks an opened result as needing a new render when the task has no options object', () => {
    const document = { ...taskDocument({ table, config: defaultConfig(4), lang: 'en', prompt: '', source: { kind: 'file', name: 'x' }, result: undefined }), options: null };
    expect(loadTask(document, '/t.json').stale).toBe(true);
    expect(() => loadTask({ ...document, format: 'zelqa-figure' }, '/t.json')).toThrow('不是统计绘图任务文件。');
  });
});
