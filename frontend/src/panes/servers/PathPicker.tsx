// Picks a folder or a file on a server from the same listing the servers
// pane's file browser reads, instead of a path typed by hand.
import { useEffect } from 'preact/hooks';
import { useT } from '../../i18n';
import { Button, Modal, Notice } from '../../ui/controls';
import { Icon } from '../../ui/icons';
import { HOME_PATH, useFolder } from './FileBrowser';
import type { ServerCalls } from './requests';
import { WrappedPath } from '../../ui/path_text';

export type PickKind = 'folder' | 'file' | 'any';

const PAGE = { showHidden: false, limit: 200 };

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
  const { shown, loading: busy, error, load, startAt } = useFolder(props.id, props.calls);
  const loading = busy !== undefined;
  const open = (path: string, offset = 0) => void load(path, offset, PAGE);

  useEffect(() => {
    const start = props.start?.trim();
    return startAt(start && start.startsWith('/') ? start : HOME_PATH, PAGE);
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
        <Button kind="ghost" icon="arrow-up" disabled={!shown?.parent || loading} onClick={() => shown?.parent && open(shown.parent)}>
          {t('compute.pick.up')}
        </Button>
        <WrappedPath class="pp-path st-mono" path={shown?.path ?? ''} testId="path-picker-path" />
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
                  <button type="button" class="pp-open" disabled={loading} onClick={() => open(entry.path)}>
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
        <Button kind="secondary" busy={loading} onClick={() => open(shown.path, shown.nextOffset!)}>
          {t('compute.pick.more')}
        </Button>
      ) : null}
    </Modal>
  );
}
