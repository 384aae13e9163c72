// Picks a folder or a file on a server from the same listing the servers
// pane's file browser reads, instead of a path typed by hand.
import { useEffect, useRef, useState } from 'preact/hooks';
import { failureText } from '../../bridge/native';
import type { FileEntry } from '../../bridge/servers';
import { useT } from '../../i18n';
import { Button, Modal, Notice } from '../../ui/controls';
import { Icon } from '../../ui/icons';
import { HOME_PATH } from './FileBrowser';
import type { ServerCalls } from './requests';

export type PickKind = 'folder' | 'file' | 'any';

const PAGE = 200;

interface Shown {
  path: string;
  parent: string | null;
  files: FileEntry[];
  nextOffset: number | null;
}

export function PathPicker(props: {
  id: string;
  calls: ServerCalls;
  kind: PickKind;
  // Where to start: an absolute folder, else the home folder.
  start?: string;
  title: string;
  onPick: (path: string) => void;
  onClose: () => void;
}) {
  const t = useT();
  const [shown, setShown] = useState<Shown | undefined>(undefined);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | undefined>(undefined);
  // Answers to an earlier request than the latest are dropped.
  const latest = useRef(0);

  const load = async (path: string, offset = 0) => {
    const run = ++latest.current;
    setLoading(true);
    setError(undefined);
    try {
      const listing = await props.calls.files(props.id, { path, offset, limit: PAGE, showHidden: false });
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
      if (run === latest.current) setLoading(false);
    }
  };

  useEffect(() => {
    const start = props.start?.trim();
    void load(start && start.startsWith('/') ? start : HOME_PATH);
    return () => {
      latest.current += 1;
    };
  }, [props.id]);

  const folders = props.kind !== 'file';
  return (
    <Modal
      title={props.title}
      wide
      onClose={props.onClose}
      testId="path-picker"
      actions={
        <>
          <Button kind="secondary" onClick={props.onClose}>
            {t('common.cancel')}
          </Button>
          {folders ? (
            <Button icon="check" disabled={!shown || loading} onClick={() => shown && props.onPick(shown.path)} data-testid="path-picker-here">
              {t('compute.pick.here')}
            </Button>
          ) : null}
        </>
      }
    >
      <div class="pp-head">
        <Button kind="ghost" icon="arrow-up" disabled={!shown?.parent || loading} onClick={() => shown?.parent && void load(shown.parent)}>
          {t('compute.pick.up')}
        </Button>
        <span class="pp-path st-mono selectable" data-testid="path-picker-path">
          {shown?.path ?? ''}
        </span>
      </div>
      {error ? (
        <Notice kind="error" testId="path-picker-error">
          {error}
        </Notice>
      ) : null}
      {loading && !shown ? (
        <div class="sv-waiting">
          <span class="spinner" aria-hidden="true" />
          <span>{t('compute.loading')}</span>
        </div>
      ) : null}
      {shown ? (
        <ul class="pp-list" data-testid="path-picker-list">
          {shown.files.length === 0 ? <li class="cp-quiet">{t('compute.pick.empty')}</li> : null}
          {shown.files.map((entry) => {
            const pickable = entry.directory ? props.kind !== 'file' : props.kind !== 'folder';
            return (
              <li key={entry.path} class="pp-entry" data-path={entry.path} data-directory={entry.directory}>
                {entry.directory ? (
                  <button type="button" class="pp-open" disabled={loading} onClick={() => void load(entry.path)}>
                    <Icon name="folder" size={15} />
                    <span class="st-mono">{entry.name}</span>
                  </button>
                ) : (
                  <span class={pickable ? 'pp-file' : 'pp-file is-muted'}>
                    <Icon name="file" size={15} />
                    <span class="st-mono">{entry.name}</span>
                  </span>
                )}
                {pickable ? (
                  <Button kind="ghost" aria-label={t('compute.pick.chooseOne', { name: entry.name })} onClick={() => props.onPick(entry.path)}>
                    {t('compute.pick.choose')}
                  </Button>
                ) : null}
              </li>
            );
          })}
        </ul>
      ) : null}
      {shown?.nextOffset ? (
        <Button kind="secondary" busy={loading} onClick={() => void load(shown.path, shown.nextOffset!)}>
          {t('compute.pick.more')}
        </Button>
      ) : null}
    </Modal>
  );
}
