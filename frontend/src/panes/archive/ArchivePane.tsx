// The analysis results of one conversation: every source's archives merged
// newest first, each opened to its detail, its files and their contents; an
// archive can be collected again, and a server's file saved to this computer
// through a transfer.
import { useEffect, useState } from 'preact/hooks';
import { useNativeText, useT } from '../../i18n';
import { Button, Notice } from '../../ui/controls';
import { SavedNote } from '../servers/SavedNote';
import { callSource, decodePiece, acceptedAnswer, mergeNewestFirst, LOCAL_SOURCE, saveSource } from './sources';
import type { ArchiveCalls, ArchiveContext, ArchiveEntry, ArchiveSource } from './sources';
import { errorOf, useSourceLists } from './use_sources';

const FALLBACK = '归档读取失败';

export interface SaveCall {
  (server: string, body: ReturnType<typeof saveSource>): Promise<unknown>;
}

export function ArchivePane(props: { context: ArchiveContext; sources: ArchiveSource[]; calls: ArchiveCalls; save: SaveCall }) {
  const t = useT();
  const native = useNativeText();
  const states = useSourceLists(props.calls, props.context, props.sources, FALLBACK);
  const [chosen, setChosen] = useState<{ source: string; id: string } | undefined>(undefined);
  const entries = mergeNewestFirst(props.sources.map((source) => ({ source: source.key, items: states[source.key]?.items ?? [] })));
  const label = (key: string) =>
    key === LOCAL_SOURCE ? t('archive.local') : props.sources.find((source) => source.key === key)?.name || key;
  const open = entries.find((entry) => entry.source === chosen?.source && entry.id === chosen?.id);
  const loading = props.sources.some((source) => !states[source.key]?.loaded);

  return (
    <div class="archive" data-testid="archive-pane">
      <ul class="archive-sources" aria-label={t('archive.sources')}>
        {props.sources.map((source) => {
          const state = states[source.key];
          return (
            <li key={source.key} class="archive-source" data-source={source.key}>
              <strong>{label(source.key)}</strong>
              {state?.error ? (
                <Notice kind="error" testId="archive-source-error">
                  {native(state.error)} {t('archive.retryIn', { seconds: Math.max(0, Math.round(((state.nextAt ?? Date.now()) - Date.now()) / 1000)) })}
                </Notice>
              ) : null}
              {(state?.warnings ?? []).map((warning) => (
                <Notice kind="warning" key={warning} testId="archive-source-warning">{native(warning)}</Notice>
              ))}
            </li>
          );
        })}
      </ul>
      {entries.length === 0 ? (
        <p class="archive-empty" data-testid="archive-empty">{loading ? t('common.loading') : t('archive.empty')}</p>
      ) : (
        <ul class="archive-list" data-testid="archive-list">
          {entries.map((entry) => (
            <li key={`${entry.source}/${entry.id}`}>
              <button
                type="button"
                class={entry === open ? 'archive-item is-active' : 'archive-item'}
                aria-current={entry === open ? 'true' : undefined}
                data-archive={entry.id}
                onClick={() => setChosen({ source: entry.source, id: entry.id })}
              >
                <span class="archive-item-title">{entry.title ?? entry.id}</span>
                <span class="archive-item-meta">
                  {label(entry.source)} · {t(`archive.state.${entry.archiveState ?? 'unknown'}`)}
                  {entry.updatedAt !== null ? ` · ${new Date(entry.updatedAt * 1000).toLocaleString()}` : ''}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {open ? (
        <ArchiveDetail
          key={`${open.source}/${open.id}`}
          entry={open}
          source={props.sources.find((source) => source.key === open.source)!}
          context={props.context}
          calls={props.calls}
          save={props.save}
        />
      ) : null}
    </div>
  );
}

interface TreeNode {
  name: string;
  path: string;
  kind: 'directory' | 'file';
  version?: string;
}

function nodesOf(value: unknown): TreeNode[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((raw: unknown) => {
    if (typeof raw !== 'object' || raw === null) return [];
    const node = raw as Record<string, unknown>;
    if (typeof node.name !== 'string' || typeof node.path !== 'string') return [];
    const kind = node.kind === 'directory' ? 'directory' : 'file';
    return [{ name: node.name, path: node.path, kind, ...(typeof node.version === 'string' ? { version: node.version } : {}) }];
  });
}

type Loaded<T> = { kind: 'loading' } | { kind: 'ready'; value: T } | { kind: 'failed'; text: string };

function ArchiveDetail(props: {
  entry: ArchiveEntry;
  source: ArchiveSource;
  context: ArchiveContext;
  calls: ArchiveCalls;
  save: SaveCall;
}) {
  const t = useT();
  const native = useNativeText();
  const { entry, source, context, calls } = props;
  const ask = async (action: 'files' | 'read' | 'detail' | 'retry', request: Record<string, unknown>) =>
    acceptedAnswer(await callSource(calls, source, context, action, { id: entry.id, ...request }), FALLBACK);
  const [detail, setDetail] = useState<Loaded<Record<string, unknown>>>({ kind: 'loading' });
  const [folder, setFolder] = useState('');
  const [files, setFiles] = useState<Loaded<{ nodes: TreeNode[]; next: number | null }>>({ kind: 'loading' });
  const [preview, setPreview] = useState<Loaded<{ path: string; text: string }> | undefined>(undefined);
  const [retry, setRetry] = useState<Loaded<null> | undefined>(undefined);
  const [saved, setSaved] = useState<{ path: string; where: Loaded<string> } | undefined>(undefined);

  useEffect(() => {
    let live = true;
    ask('detail', { offset: 0 }).then(
      (value) => live && setDetail({ kind: 'ready', value }),
      (reason) => live && setDetail({ kind: 'failed', text: errorOf(reason) }),
    );
    return () => {
      live = false;
    };
  }, []);

  const loadFiles = async (path: string, offset: number) => {
    try {
      const answer = await ask('files', { path, offset });
      const next = typeof answer.nextOffset === 'number' ? answer.nextOffset : null;
      setFiles((current) => ({
        kind: 'ready',
        value: { nodes: [...(offset > 0 && current.kind === 'ready' ? current.value.nodes : []), ...nodesOf(answer.items)], next },
      }));
    } catch (reason) {
      setFiles({ kind: 'failed', text: errorOf(reason) });
    }
  };
  useEffect(() => {
    setFiles({ kind: 'loading' });
    void loadFiles(folder, 0);
  }, [folder]);

  const read = async (node: TreeNode) => {
    setPreview({ kind: 'loading' });
    try {
      const answer = await ask('read', { path: node.path, offset: 0, ...(node.version ? { version: node.version } : {}) });
      setPreview({ kind: 'ready', value: { path: node.path, text: decodePiece(answer.data) } });
    } catch (reason) {
      setPreview({ kind: 'failed', text: errorOf(reason) });
    }
  };
  const collectAgain = async () => {
    setRetry({ kind: 'loading' });
    try {
      await ask('retry', {});
      setRetry({ kind: 'ready', value: null });
    } catch (reason) {
      setRetry({ kind: 'failed', text: errorOf(reason) });
    }
  };
  const saveFile = async (node: TreeNode) => {
    setSaved({ path: node.path, where: { kind: 'loading' } });
    try {
      const answer = (await props.save(source.key, saveSource(entry, context, node.path))) as { path?: unknown };
      setSaved({ path: node.path, where: { kind: 'ready', value: typeof answer?.path === 'string' ? answer.path : '' } });
    } catch (reason) {
      setSaved({ path: node.path, where: { kind: 'failed', text: errorOf(reason) } });
    }
  };

  const parent = folder.includes('/') ? folder.slice(0, folder.lastIndexOf('/')) : '';
  const archiveError = detail.kind === 'ready' && typeof detail.value.archiveError === 'string' ? detail.value.archiveError : undefined;
  return (
    <section class="archive-detail" data-testid="archive-detail" aria-label={entry.title ?? entry.id}>
      <header class="archive-detail-head">
        <h2>{entry.title ?? entry.id}</h2>
        <Button kind="secondary" icon="refresh" busy={retry?.kind === 'loading'} onClick={() => void collectAgain()} data-testid="archive-retry">
          {t('archive.retry')}
        </Button>
      </header>
      {retry?.kind === 'ready' ? <Notice kind="success" testId="archive-retry-note">{t('archive.queued')}</Notice> : null}
      {retry?.kind === 'failed' ? <Notice kind="error" testId="archive-retry-error">{native(retry.text)}</Notice> : null}
      {detail.kind === 'failed' ? <Notice kind="error" testId="archive-detail-error">{native(detail.text)}</Notice> : null}
      {archiveError ? <Notice kind="error" testId="archive-failed">{native(archiveError)}</Notice> : null}
      {entry.gaps.length > 0 ? (
        <ul class="archive-gaps" aria-label={t('archive.gaps')}>
          {entry.gaps.map((gap) => <li key={gap} class="selectable">{native(gap)}</li>)}
        </ul>
      ) : null}
      <div class="archive-files" data-testid="archive-files">
        <div class="archive-folder">
          <span class="selectable">/{folder}</span>
          {folder !== '' ? (
            <Button kind="ghost" onClick={() => setFolder(parent)} data-testid="archive-up">{t('archive.up')}</Button>
          ) : null}
        </div>
        {files.kind === 'loading' ? <p>{t('common.loading')}</p> : null}
        {files.kind === 'failed' ? <Notice kind="error" testId="archive-files-error">{native(files.text)}</Notice> : null}
        {files.kind === 'ready' ? (
          <ul class="archive-tree">
            {files.value.nodes.map((node) => (
              <li key={node.path} class="archive-node" data-path={node.path}>
                <button type="button" class="archive-node-name" onClick={() => (node.kind === 'directory' ? setFolder(node.path) : void read(node))}>
                  {node.kind === 'directory' ? `${node.name}/` : node.name}
                </button>
                {node.kind === 'file' && source.key !== LOCAL_SOURCE ? (
                  <Button kind="ghost" icon="folder" busy={saved?.path === node.path && saved.where.kind === 'loading'} onClick={() => void saveFile(node)}>
                    {t('archive.save')}
                  </Button>
                ) : null}
                {saved?.path === node.path && saved.where.kind === 'failed' ? (
                  <Notice kind="error" testId="archive-save-error">{native(saved.where.text)}</Notice>
                ) : null}
                {saved?.path === node.path && saved.where.kind === 'ready' ? <SavedNote path={saved.where.value} testId="archive-saved" /> : null}
              </li>
            ))}
            {files.value.nodes.length === 0 ? <li class="archive-empty">{t('archive.noFiles')}</li> : null}
          </ul>
        ) : null}
        {files.kind === 'ready' && files.value.next !== null ? (
          <Button kind="secondary" onClick={() => void loadFiles(folder, files.value.next!)} data-testid="archive-more">{t('archive.more')}</Button>
        ) : null}
      </div>
      {preview?.kind === 'loading' ? <p>{t('common.loading')}</p> : null}
      {preview?.kind === 'failed' ? <Notice kind="error" testId="archive-read-error">{native(preview.text)}</Notice> : null}
      {preview?.kind === 'ready' ? (
        <figure class="archive-preview" data-testid="archive-preview">
          <figcaption class="selectable">{preview.value.path}</figcaption>
          <pre class="selectable">{preview.value.text}</pre>
        </figure>
      ) : null}
    </section>
  );
}
