// A finished task's result files: grouped by the step that wrote them, with
// a filter; each one previewed as what it is (a report in a closed frame, a
// table as a table, a figure or a PDF as itself) and saved to this computer
// through a transfer, as the servers pane saves a task's results.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { failureText } from '../../bridge/native';
import { useT } from '../../i18n';
import { Button, Card, Modal, Notice } from '../../ui/controls';
import { Icon } from '../../ui/icons';
import { computeCalls } from '../servers/compute';
import type { SavedResult } from '../servers/compute';
import { formatBytes } from '../servers/format';
import { SavedNote } from '../servers/SavedNote';
import { stateText } from './answers';
import type { ResultAnswer, ResultFile } from './answers';
import type { WorkflowCalls } from './calls';
import type { Workflow } from './catalog';
import { useCatalogWords } from './use_catalog';
import { WrappedPath } from '../../ui/path_text';

export type Preview = NonNullable<ResultAnswer['preview']>;

export interface ResultActions {
  preview: (path: string) => Promise<Preview | undefined>;
  // Without paths, the task's whole output folder.
  save: (paths?: string[]) => Promise<SavedResult>;
}

export function resultActions(calls: WorkflowCalls, serverId: string, task: string): ResultActions {
  const transfers = computeCalls((id, action, body) => calls.operation(id, action, (body ?? {}) as Record<string, unknown>));
  return {
    preview: async (path) => ((await calls.operation(serverId, 'workflow_result', { id: task, offset: 0, file: path })) as ResultAnswer).preview,
    save: (paths) => transfers.saveToDesktop(serverId, task, paths),
  };
}

// What the runner previews: these texts (their first 64 KiB), and these
// figures and PDFs up to 8 MiB. Anything else is offered for saving only.
const TEXT_SUFFIXES = ['.txt', '.tsv', '.csv', '.md', '.json', '.html', '.log'];
const MEDIA_SUFFIXES = ['.png', '.jpg', '.jpeg', '.gif', '.svg', '.webp', '.pdf'];
const MEDIA_MOST = 8 * 1024 * 1024;
// A table shows at most this much; the rest is in the saved file.
export const TABLE_ROWS = 200;
export const TABLE_COLUMNS = 30;
// Groups open by themselves while the list is this short.
const OPEN_GROUPS_UP_TO = 30;

const suffixOf = (path: string) => {
  const name = path.slice(path.lastIndexOf('/') + 1).toLowerCase();
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot) : '';
};

export function previewable(file: ResultFile): boolean {
  const suffix = suffixOf(file.path);
  return TEXT_SUFFIXES.includes(suffix) || (MEDIA_SUFFIXES.includes(suffix) && file.size <= MEDIA_MOST);
}

// A delimited text as rows of cells; a quoted CSV cell may hold the delimiter,
// quotes and line breaks. A cut-off last line is left out.
export function tableRows(text: string, delimiter: string, truncated: boolean): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let cell = '';
  let quoted = false;
  for (let index = 0; index < text.length; index += 1) {
    const char = text[index]!;
    if (quoted) {
      if (char === '"' && text[index + 1] === '"') {
        cell += '"';
        index += 1;
      } else if (char === '"') quoted = false;
      else cell += char;
    } else if (char === '"' && delimiter === ',' && cell === '') quoted = true;
    else if (char === delimiter) {
      row.push(cell);
      cell = '';
    } else if (char === '\n' || char === '\r') {
      if (char === '\r' && text[index + 1] === '\n') index += 1;
      row.push(cell);
      rows.push(row);
      row = [];
      cell = '';
    } else cell += char;
  }
  if (!truncated && (cell !== '' || row.length > 0)) rows.push([...row, cell]);
  return rows;
}

// A report's own page, closed in: no scripts (the frame's sandbox leaves
// them out) and nothing loaded from anywhere (its policy allows only what
// the page itself carries).
export const REPORT_POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:";

// The policy comes before anything the report holds, so that no element of
// it is read first; after a leading doctype, which keeps the page out of
// quirks mode.
export function reportDocument(html: string): string {
  const meta = `<meta http-equiv="Content-Security-Policy" content="${REPORT_POLICY}">`;
  const doctype = /^\s*<!doctype[^>]*>/i.exec(html);
  return doctype ? `${doctype[0]}${meta}${html.slice(doctype[0].length)}` : `${meta}${html}`;
}

interface Group {
  key: string;
  files: ResultFile[];
}

function groupFiles(files: ResultFile[]): Group[] {
  const groups = new Map<string, ResultFile[]>();
  for (const file of files) {
    const slash = file.path.indexOf('/');
    const key = slash > 0 ? file.path.slice(0, slash) : '';
    groups.set(key, [...(groups.get(key) ?? []), file]);
  }
  return [...groups.entries()].map(([key, list]) => ({ key, files: list }));
}

type RowNote = { path: string } | { error: string };

export function ResultCard(props: {
  workflow: Workflow;
  result: ResultAnswer | undefined;
  busy: boolean | undefined;
  error: string | undefined;
  actions: ResultActions | undefined;
  onResult: (offset: number) => void;
}) {
  const t = useT();
  const words = useCatalogWords();
  const { result, actions } = props;
  const [filter, setFilter] = useState('');
  const [notes, setNotes] = useState<Record<string, RowNote>>({});
  const [busy, setBusy] = useState<string | undefined>(undefined);
  const [shown, setShown] = useState<Preview | undefined>(undefined);
  const files = result?.files ?? [];
  const needle = filter.trim().toLowerCase();
  const groups = useMemo(
    () => groupFiles(needle === '' ? files : files.filter((file) => file.path.toLowerCase().includes(needle))),
    [files, needle],
  );
  const note = (key: string, value: RowNote) => setNotes((all) => ({ ...all, [key]: value }));
  const run = async (key: string, work: () => Promise<void>) => {
    setBusy(key);
    setNotes((all) => {
      const { [key]: _, ...rest } = all;
      return rest;
    });
    try {
      await work();
    } catch (reason) {
      note(key, { error: failureText(reason) });
    } finally {
      setBusy(undefined);
    }
  };
  const preview = (file: ResultFile) =>
    run(`preview:${file.path}`, async () => {
      const answer = await actions!.preview(file.path);
      if (!answer) throw new Error(t('wf.result.noPreview'));
      setShown(answer);
    });
  const save = (key: string, paths?: string[]) =>
    run(key, async () => {
      const saved = await actions!.save(paths);
      note(key, { path: saved.path });
    });
  const groupName = (key: string) =>
    key === '' ? t('wf.result.group.other') : key === 'logs' ? t('wf.result.group.logs') : words.stepName(props.workflow, key);

  return (
    <Card
      title={t('wf.result.title')}
      description={result ? t('wf.result.count', { count: result.total }) : undefined}
      testId="wf-result"
      actions={
        <>
          {result && result.total > 0 && actions ? (
            <Button kind="secondary" icon="archive" busy={busy === 'all'} disabled={busy !== undefined} onClick={() => void save('all')} data-testid="wf-save-all">
              {t('compute.tasks.saveAll')}
            </Button>
          ) : null}
          <Button kind="secondary" icon="refresh" busy={props.busy} onClick={() => props.onResult(0)}>
            {t('wf.task.refresh')}
          </Button>
        </>
      }
    >
      {props.error ? <Notice kind="error">{props.error}</Notice> : null}
      <RowNoteView note={notes.all} testId="wf-save-all-note" />
      {result && files.length > 0 ? (
        <div class="field wf-result-filter">
          <label class="field-label" for="wf-result-filter">
            {t('wf.result.filter')}
          </label>
          <span class="field-control">
            <input
              id="wf-result-filter"
              type="search"
              spellcheck={false}
              value={filter}
              placeholder={t('wf.result.filterHint')}
              onInput={(event) => setFilter((event.currentTarget as HTMLInputElement).value)}
            />
          </span>
        </div>
      ) : null}
      {result && files.length > 0 && groups.length === 0 ? <p class="wf-quiet">{t('wf.result.filterNone')}</p> : null}
      {groups.map((group) => (
        <details key={group.key} class="wf-file-group" data-group={group.key} open={needle !== '' || files.length <= OPEN_GROUPS_UP_TO}>
          <summary>
            <span class="wf-file-group-name">{groupName(group.key)}</span>
            <span class="wf-quiet">{t('wf.result.groupCount', { count: group.files.length })}</span>
          </summary>
          <ul class="wf-files">
            {group.files.map((file) => {
              const previewKey = `preview:${file.path}`;
              const rowNote = notes[previewKey] ?? notes[file.path];
              return (
                <li key={file.path} class="wf-file" data-path={file.path} data-size={file.size}>
                  <Icon name="file" size={16} />
                  <WrappedPath class="wf-file-path" path={file.path} />
                  <span class="wf-file-meta">
                    <span class="st-badge wf-tag">{stateText(t, 'wf.result.kind', file.kind ?? 'file')}</span>
                    <span class="wf-quiet">{formatBytes(file.size)}</span>
                    <span class="wf-file-actions">
                      {previewable(file) && actions ? (
                        <Button
                          kind="ghost"
                          busy={busy === previewKey}
                          disabled={busy !== undefined}
                          aria-label={t('wf.result.previewOne', { name: file.path })}
                          onClick={() => void preview(file)}
                        >
                          {t('wf.result.preview')}
                        </Button>
                      ) : null}
                      {actions ? (
                        <Button
                          kind="ghost"
                          busy={busy === file.path}
                          disabled={busy !== undefined}
                          aria-label={t('compute.tasks.saveOne', { name: file.path })}
                          onClick={() => void save(file.path, [file.path])}
                        >
                          {t('compute.tasks.save')}
                        </Button>
                      ) : null}
                    </span>
                  </span>
                  {rowNote ? (
                    <div class="wf-file-note">
                      <RowNoteView note={rowNote} />
                    </div>
                  ) : null}
                </li>
              );
            })}
          </ul>
        </details>
      ))}
      {result?.nextOffset ? (
        <Button kind="secondary" busy={props.busy} onClick={() => props.onResult(result.nextOffset!)}>
          {t('wf.result.more')}
        </Button>
      ) : null}
      {shown ? <PreviewDialog preview={shown} onClose={() => setShown(undefined)} /> : null}
    </Card>
  );
}

function RowNoteView(props: { note: RowNote | undefined; testId?: string }) {
  if (!props.note) return null;
  return 'path' in props.note ? (
    <SavedNote path={props.note.path} testId={props.testId} />
  ) : (
    <Notice kind="error" testId={props.testId}>
      {props.note.error}
    </Notice>
  );
}

function PreviewDialog(props: { preview: Preview; onClose: () => void }) {
  const t = useT();
  const { preview } = props;
  return (
    <Modal
      title={preview.path}
      heading={<WrappedPath path={preview.path} />}
      wide
      onClose={props.onClose}
      testId="wf-preview"
      actions={
        <Button kind="secondary" onClick={props.onClose}>
          {t('wf.result.close')}
        </Button>
      }
    >
      <div class="wf-preview-body">
        <PreviewBody preview={preview} />
        {preview.truncated ? <p class="wf-quiet">{t('wf.result.truncated')}</p> : null}
      </div>
    </Modal>
  );
}

function PreviewBody(props: { preview: Preview }) {
  const t = useT();
  const { preview } = props;
  const suffix = suffixOf(preview.path);
  if (preview.base64 && preview.mime === 'application/pdf') return <PdfView base64={preview.base64} />;
  if (preview.base64 && preview.mime?.startsWith('image/'))
    return <img class="wf-preview-image" alt={preview.path} src={`data:${preview.mime};base64,${preview.base64}`} />;
  const text = preview.text ?? '';
  if (suffix === '.html')
    return (
      <>
        <p class="wf-quiet">{t('wf.result.reportClosed')}</p>
        <iframe class="wf-preview-frame" title={preview.path} sandbox="" referrerpolicy="no-referrer" srcdoc={reportDocument(text)} data-testid="wf-report-frame" />
      </>
    );
  if (suffix === '.tsv' || suffix === '.csv') return <TableView text={text} delimiter={suffix === '.tsv' ? '\t' : ','} truncated={preview.truncated === true} />;
  return <pre class="wf-code wf-preview-text selectable">{text}</pre>;
}

function TableView(props: { text: string; delimiter: string; truncated: boolean }) {
  const t = useT();
  const rows = useMemo(() => tableRows(props.text, props.delimiter, props.truncated), [props.text, props.delimiter, props.truncated]);
  const [head, ...body] = rows;
  const columns = Math.max(0, ...rows.map((row) => row.length));
  const cut = body.length > TABLE_ROWS || columns > TABLE_COLUMNS;
  const cells = (row: string[]) => row.slice(0, TABLE_COLUMNS);
  return (
    <>
      <div class="wf-table-box" tabIndex={0} data-testid="wf-preview-table">
        <table class="wf-table selectable">
          {head ? (
            <thead>
              <tr>
                {cells(head).map((cell, index) => (
                  <th key={index}>{cell}</th>
                ))}
              </tr>
            </thead>
          ) : null}
          <tbody>
            {body.slice(0, TABLE_ROWS).map((row, index) => (
              <tr key={index}>
                {cells(row).map((cell, column) => (
                  <td key={column}>{cell}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {cut ? <p class="wf-quiet">{t('wf.result.tableCut', { rows: TABLE_ROWS, columns: TABLE_COLUMNS })}</p> : null}
    </>
  );
}

// A PDF shown by the view's own PDF reader, from a local copy of its bytes.
function PdfView(props: { base64: string }) {
  const t = useT();
  const url = useMemo(() => {
    const bytes = Uint8Array.from(atob(props.base64), (char) => char.charCodeAt(0));
    return URL.createObjectURL(new Blob([bytes], { type: 'application/pdf' }));
  }, [props.base64]);
  useEffect(() => () => URL.revokeObjectURL(url), [url]);
  return (
    <object class="wf-preview-frame" type="application/pdf" data={url} data-testid="wf-preview-pdf">
      <p class="wf-quiet">{t('wf.result.pdfUnshown')}</p>
    </object>
  );
}
