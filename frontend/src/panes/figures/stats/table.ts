// The table the statistics view plots: read from a CSV or TSV file, with each
// column's type and its count of missing cells, which is all the model is
// ever shown of it.

export type TableFormat = 'csv' | 'tsv';
export type ColumnType = 'numeric' | 'ratio' | 'text';

export interface StatTable {
  name: string;
  format: TableFormat;
  // The text exactly as read: it is what the plot program reads.
  data: string;
  columns: string[];
  rows: string[][];
}

export interface ColumnProfile {
  // 1-based, in header order.
  index: number;
  name: string;
  type: ColumnType;
  missing: number;
}

// The native side refuses more; the view says so before sending.
export const TABLE_BYTES_LIMIT = 4_194_304;
export const COLUMN_LIMIT = 1024;
const COLUMN_NAME_LIMIT = 512;

export class TableError extends Error {
  constructor(readonly key: string) {
    super(key);
    this.name = 'TableError';
  }
}

// "tsv" for .tsv and .txt files, "csv" for everything else.
export function formatOfName(name: string): TableFormat {
  const lower = name.toLowerCase();
  return lower.endsWith('.tsv') || lower.endsWith('.txt') ? 'tsv' : 'csv';
}

// Fields of one delimited text, with RFC 4180 quoting for CSV (a quoted field
// may hold the separator, line breaks and doubled quotes). TSV has no quoting.
function splitRecords(text: string, format: TableFormat): string[][] {
  const records: string[][] = [];
  if (format === 'tsv') {
    for (const line of text.split(/\r?\n/)) records.push(line.split('\t'));
    return records;
  }
  let field = '';
  let record: string[] = [];
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"') {
        if (text[i + 1] === '"') {
          field += '"';
          i++;
        } else quoted = false;
      } else field += c;
    } else if (c === '"' && field === '') quoted = true;
    else if (c === ',') {
      record.push(field);
      field = '';
    } else if (c === '\n' || c === '\r') {
      if (c === '\r' && text[i + 1] === '\n') i++;
      record.push(field);
      records.push(record);
      field = '';
      record = [];
    } else field += c;
  }
  if (quoted) throw new TableError('stats.error.quote');
  record.push(field);
  records.push(record);
  return records;
}

function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

// Reads a table: a header row of unique, non-blank names and at least one
// data row. Blank lines are left out; a row of another width is refused, as
// the plot program would refuse it.
export function parseTable(name: string, text: string, format: TableFormat = formatOfName(name)): StatTable {
  const data = text.startsWith('\uFEFF') ? text.slice(1) : text;
  if (data.trim() === '') throw new TableError('stats.error.empty');
  if (utf8Length(data) > TABLE_BYTES_LIMIT) throw new TableError('stats.error.tooLarge');
  const records = splitRecords(data, format).filter((record) => !(record.length === 1 && record[0].trim() === ''));
  const [header, ...rows] = records;
  if (!header || rows.length === 0) throw new TableError('stats.error.noRows');
  const columns = header.map((cell) => cell.trim());
  if (columns.length > COLUMN_LIMIT) throw new TableError('stats.error.tooManyColumns');
  if (columns.some((column) => column === '' || [...column].length > COLUMN_NAME_LIMIT)) {
    throw new TableError('stats.error.columnName');
  }
  if (new Set(columns).size !== columns.length) throw new TableError('stats.error.duplicateColumn');
  if (rows.some((row) => row.length !== columns.length)) throw new TableError('stats.error.width');
  return { name, format, data, columns, rows };
}

export const isMissing = (cell: string): boolean => cell.trim() === '' || cell.trim() === 'NA';

const NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
const RATIO = /^\s*[+-]?(\d+\.?\d*|\.\d+)\s*\/\s*[+-]?(\d+\.?\d*|\.\d+)\s*$/;

function isNumber(cell: string): boolean {
  const trimmed = cell.trim();
  return NUMBER.test(trimmed) && Number.isFinite(Number(trimmed));
}

// "numeric" when every present cell is a finite number, "ratio" when every
// present cell reads a/b, else "text"; missing cells are empty or "NA".
export function profileColumns(table: StatTable): ColumnProfile[] {
  return table.columns.map((name, position) => {
    const present: string[] = [];
    let missing = 0;
    for (const row of table.rows) {
      const cell = row[position] ?? '';
      if (isMissing(cell)) missing++;
      else present.push(cell);
    }
    const type: ColumnType = present.every(isNumber) ? 'numeric' : present.every((cell) => RATIO.test(cell)) ? 'ratio' : 'text';
    return { index: position + 1, name, type, missing };
  });
}
