// A read-only browser of a server's folders: the home folder first, then any
// folder or its parent, one page at a time, hidden files on request.
import { useEffect, useRef, useState } from 'preact/hooks';
import { failureText } from '../../bridge/native';
import type { FileEntry, ListingBody } from '../../bridge/servers';
import { useT } from '../../i18n';
import { Button, IconButton, Notice, Switch } from '../../ui/controls';
import { Icon } from '../../ui/icons';
import { PathText } from '../../ui/path_text';
import { Choice } from '../settings/common';
import { formatBytes, formatModified } from './format';
import type { ServerCalls } from './requests';

export const HOME_PATH = '~';
export const PAGE_SIZES = [100, 200] as const;
export type PageSize = (typeof PAGE_SIZES)[number];

export interface Shown {
  path: string;
  parent: string | null;
  files: FileEntry[];
  nextOffset: number | null;
}

// One folder of a server shown a page at a time: the latest listing asked
// for, whether a folder or a further page is on its way, and its failure.
export function useFolder(id: string, calls: ServerCalls) {
  const [shown, setShown] = useState<Shown | undefined>(undefined);
  const [loading, setLoading] = useState<'folder' | 'more' | undefined>('folder');
  const [error, setError] = useState<string | undefined>(undefined);
  // Answers to an earlier request than the latest are dropped.
  const latest = useRef(0);

  const load = async (path: string, offset: number, options: { showHidden: boolean; limit: number }) => {
    const run = ++latest.current;
    setLoading(offset === 0 ? 'folder' : 'more');
    setError(undefined);
    const body: ListingBody = { path, offset, limit: options.limit, showHidden: options.showHidden };
    try {
      const listing = await calls.files(id, body);
      if (run !== latest.current) return;
      setShown((before) => ({
        path: listing.path,
        parent: listing.parent,
        files: offset === 0 || !before ? listing.files : [...before.files, ...listing.files],
        nextOffset: listing.nextOffset,
      }));
    } catch (reason) {
      if (run === latest.current) setError(failureText(reason));
    } finally {
      if (run === latest.current) setLoading(undefined);
    }
  };

  // Starts over at `start` for each server; answers after the end are dropped.
  const startAt = (start: string, options: { showHidden: boolean; limit: number }) => {
    setShown(undefined);
    void load(start, 0, options);
    return () => {
      latest.current += 1;
    };
  };
  return { shown, loading, error, load, startAt };
}

export function FileBrowser(props: { id: string; calls: ServerCalls }) {
  const t = useT();
  const [showHidden, setShowHidden] = useState(false);
  const [limit, setLimit] = useState<PageSize>(100);
  const { shown, loading, error, load, startAt } = useFolder(props.id, props.calls);

  useEffect(() => startAt(HOME_PATH, { showHidden, limit }), [props.id]);

  const here = shown?.path ?? HOME_PATH;
  const open = (path: string) => void load(path, 0, { showHidden, limit });

  return (
    <div class="sv-files" data-testid="file-browser">
      <div class="sv-files-bar">
        <IconButton
          icon="arrow-up"
          class="sv-files-btn"
          label={t('servers.files.up')}
          disabled={!shown || shown.parent === null || loading !== undefined}
          onClick={() => shown?.parent && open(shown.parent)}
        />
        <IconButton
          icon="home"
          class="sv-files-btn"
          label={t('servers.files.home')}
          disabled={loading !== undefined}
          onClick={() => open(HOME_PATH)}
        />
        <div class="sv-files-path st-mono" data-testid="file-path">
          <Icon name="folder" size={15} class="sv-files-path-icon" />
          {shown ? <PathText path={shown.path} /> : <span class="sv-quiet">{HOME_PATH}</span>}
        </div>
        <IconButton
          icon="refresh"
          class="sv-files-btn"
          label={t('servers.files.refresh')}
          disabled={loading !== undefined}
          onClick={() => open(here)}
        />
      </div>
      <div class="sv-files-options">
        <label class="sv-inline-switch">
          <Switch
            checked={showHidden}
            label={t('servers.files.hidden')}
            disabled={loading !== undefined}
            onChange={(checked) => {
              setShowHidden(checked);
              void load(here, 0, { showHidden: checked, limit });
            }}
          />
          <span aria-hidden="true">{t('servers.files.hidden')}</span>
        </label>
        <div class="sv-page-size">
          <span class="sv-quiet">{t('servers.files.pageSize')}</span>
          <Choice<string>
            label={t('servers.files.pageSize')}
            value={String(limit)}
            disabled={loading !== undefined}
            options={PAGE_SIZES.map((size) => ({ value: String(size), label: t('servers.files.perPage', { count: size }) }))}
            onChange={(value) => {
              const size = Number(value) as PageSize;
              setLimit(size);
              void load(here, 0, { showHidden, limit: size });
            }}
          />
        </div>
      </div>
      {error ? (
        <Notice kind="error" testId="file-error">
          {error}
        </Notice>
      ) : null}
      {loading === 'folder' ? (
        <div class="sv-waiting" data-testid="file-loading">
          <span class="spinner" aria-hidden="true" />
          <span>{t('servers.files.loading')}</span>
        </div>
      ) : shown ? (
        <>
          <table class="sv-table sv-file-table" data-testid="file-table">
            <thead>
              <tr>
                <th>{t('servers.files.name')}</th>
                <th class="sv-num">{t('servers.files.size')}</th>
                <th>{t('servers.files.modified')}</th>
                <th>{t('servers.files.permissions')}</th>
              </tr>
            </thead>
            <tbody>
              {shown.files.map((file) => (
                <FileRow key={file.path} file={file} onOpen={() => open(file.path)} />
              ))}
            </tbody>
          </table>
          {shown.files.length === 0 ? <div class="sv-quiet sv-files-empty">{t('servers.files.empty')}</div> : null}
          <div class="sv-files-foot">
            <span class="sv-quiet" data-testid="file-count">
              {t('servers.files.shown', { count: shown.files.length })}
            </span>
            {shown.nextOffset !== null ? (
              <Button
                kind="secondary"
                busy={loading === 'more'}
                disabled={loading !== undefined}
                onClick={() => shown.nextOffset !== null && void load(shown.path, shown.nextOffset, { showHidden, limit })}
              >
                {t('servers.files.more')}
              </Button>
            ) : null}
          </div>
        </>
      ) : null}
    </div>
  );
}

function FileRow(props: { file: FileEntry; onOpen: () => void }) {
  const t = useT();
  const { file } = props;
  const icon = file.directory ? 'folder' : file.link ? 'link' : 'file';
  return (
    <tr class={file.directory ? 'sv-file is-folder' : 'sv-file'} data-testid="file-row">
      <td class="sv-file-name">
        {file.directory ? (
          <button type="button" class="sv-file-open" data-tip={t('servers.files.open', { name: file.name })} onClick={props.onOpen}>
            <Icon name={icon} size={16} class="sv-file-icon" />
            <span class="sv-file-label">{file.name}</span>
          </button>
        ) : (
          <span class="sv-file-plain selectable" data-tip={file.name}>
            <Icon name={icon} size={16} class="sv-file-icon" />
            <span class="sv-file-label">{file.name}</span>
          </span>
        )}
        {file.link ? <span class="sv-file-link">{t('servers.files.link')}</span> : null}
      </td>
      <td class="sv-num">{file.directory ? '' : formatBytes(file.size)}</td>
      <td class="sv-file-time">{formatModified(file.modified)}</td>
      <td class="st-mono sv-file-perm">{file.permissions}</td>
    </tr>
  );
}
