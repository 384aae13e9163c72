// The user's list of protected raw data on a server: nothing the agent or a
// task does through the runner may write, move or delete those paths. Only
// the user changes the list, and each change is confirmed first.
import { useState } from 'preact/hooks';
import { failureText } from '../../bridge/native';
import { useT } from '../../i18n';
import { ConfirmDialog } from '../../ui/confirm_dialog';
import { Button, Field, IconButton, Notice } from '../../ui/controls';
import { Icon } from '../../ui/icons';
import type { ComputeCalls, ProtectedPath } from './compute';
import { formatModified } from './format';
import { PathPicker } from './PathPicker';
import { usePolled } from './polled';
import { serverCalls } from './requests';
import type { ServerCalls } from './requests';
import { WrappedPath } from '../../ui/path_text';

type Asking = { kind: 'add' | 'remove'; path: string };

// The path checks the runner makes too, so that a plain slip is named at
// once beside the field.
export function pathProblem(path: string): 'needPath' | 'absolute' | undefined {
  const trimmed = path.trim();
  if (trimmed === '' || /[\0\r\n]/.test(trimmed)) return 'needPath';
  if (!trimmed.startsWith('/') && !trimmed.startsWith('~')) return 'absolute';
  return undefined;
}

export function ProtectionView(props: { id: string; calls: ComputeCalls; files?: ServerCalls }) {
  const t = useT();
  const { id, calls } = props;
  const polled = usePolled<ProtectedPath[]>(() => calls.protectedPaths(id), id);
  const [draft, setDraft] = useState('');
  const [fieldError, setFieldError] = useState<string | undefined>(undefined);
  const [asking, setAsking] = useState<Asking | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState<string | undefined>(undefined);
  const [rowError, setRowError] = useState<{ path: string; text: string } | undefined>(undefined);
  const [list, setList] = useState<ProtectedPath[] | undefined>(undefined);
  const [picking, setPicking] = useState(false);
  const shown = list ?? polled.value;

  const ask = (event: Event) => {
    event.preventDefault();
    const problem = pathProblem(draft);
    setDone(undefined);
    if (problem) {
      setFieldError(t(`compute.protect.${problem}`));
      return;
    }
    setFieldError(undefined);
    setAsking({ kind: 'add', path: draft.trim() });
  };

  const decide = async (question: Asking) => {
    setAsking(undefined);
    setBusy(true);
    setDone(undefined);
    setRowError(undefined);
    try {
      const answer = question.kind === 'add' ? await calls.protect(id, question.path) : await calls.unprotect(id, question.path);
      setList(answer);
      if (question.kind === 'add') setDraft('');
      setDone(t(question.kind === 'add' ? 'compute.protect.added' : 'compute.protect.removed', { path: question.path }));
    } catch (reason) {
      if (question.kind === 'add') setFieldError(failureText(reason));
      else setRowError({ path: question.path, text: failureText(reason) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="cp-view" data-testid="protection-view">
      <div class="cp-view-head">
        <div class="cp-view-title">
          <h4 class="sv-section-title">{t('compute.protect.title')}</h4>
          <p class="cp-view-text">{t('compute.protect.text')}</p>
        </div>
      </div>
      <form class="cp-add" onSubmit={ask} data-testid="protect-form">
        <Field label={t('compute.protect.path')} error={fieldError}>
          <input
            type="text"
            class="st-mono-input"
            name="protect-path"
            value={draft}
            placeholder={t('compute.protect.placeholder')}
            spellcheck={false}
            autocomplete="off"
            disabled={busy}
            onInput={(event) => {
              setDraft((event.target as HTMLInputElement).value);
              setFieldError(undefined);
            }}
          />
        </Field>
        <Button kind="secondary" icon="folder" disabled={busy} onClick={() => setPicking(true)}>
          {t('compute.pick.browse')}
        </Button>
        <Button type="submit" icon="shield" busy={busy && asking === undefined} disabled={busy}>
          {t('compute.protect.add')}
        </Button>
      </form>
      {picking ? (
        <PathPicker
          id={id}
          calls={props.files ?? serverCalls}
          kind="any"
          start={draft}
          title={t('compute.pick.protectTitle')}
          onClose={() => setPicking(false)}
          onPick={(path) => {
            setPicking(false);
            setDraft(path);
            setFieldError(undefined);
          }}
        />
      ) : null}
      {done ? (
        <Notice kind="success" testId="protect-done">
          {done}
        </Notice>
      ) : null}
      {polled.error && !shown ? (
        <Notice kind="error" testId="protect-error">
          {polled.error}
        </Notice>
      ) : !shown ? (
        <div class="sv-waiting" data-testid="protect-loading">
          <span class="spinner" aria-hidden="true" />
          <span>{t('compute.loading')}</span>
        </div>
      ) : shown.length === 0 ? (
        <div class="st-empty cp-empty" data-testid="protect-empty">
          <span class="st-empty-icon" aria-hidden="true">
            <Icon name="shield" size={22} />
          </span>
          <div class="st-empty-title">{t('compute.protect.empty')}</div>
          <div class="st-empty-text">{t('compute.protect.emptyHint')}</div>
        </div>
      ) : (
        <ul class="cp-list" data-testid="protect-list">
          {shown.map((entry) => (
            <li class="cp-item" key={entry.path} data-testid="protected-path">
              <div class="cp-item-main">
                <span class="cp-item-icon" aria-hidden="true">
                  <Icon name={entry.directory ? 'folder' : 'file'} size={16} />
                </span>
                <div class="cp-item-text">
                  <WrappedPath class="cp-item-path st-mono" path={entry.path} testId="protected-path-text" />
                  <span class="cp-quiet">
                    {entry.directory ? t('compute.protect.folder') : t('compute.protect.file')}
                    {entry.created ? ` · ${t('compute.protect.since', { time: formatModified(entry.created) })}` : ''}
                  </span>
                </div>
                <IconButton
                  icon="trash"
                  danger
                  label={t('compute.protect.remove', { path: entry.path })}
                  disabled={busy}
                  onClick={() => setAsking({ kind: 'remove', path: entry.path })}
                />
              </div>
              {rowError?.path === entry.path ? (
                <Notice kind="error" testId="protect-row-error">
                  {rowError.text}
                </Notice>
              ) : null}
            </li>
          ))}
        </ul>
      )}
      {asking ? (
        <ConfirmDialog
          title={t(asking.kind === 'add' ? 'compute.protect.addTitle' : 'compute.protect.removeTitle')}
          testId="protect-confirm"
          no={t('common.cancel')}
          yes={t(asking.kind === 'add' ? 'compute.protect.addConfirm' : 'compute.protect.removeConfirm')}
          yesKind={asking.kind === 'add' ? 'primary' : 'danger'}
          yesIcon="shield"
          onAnswer={(yes) => (yes ? void decide(asking) : setAsking(undefined))}
        >
          <p>{t(asking.kind === 'add' ? 'compute.protect.addBody' : 'compute.protect.removeBody')}</p>
          <p class="cp-confirm-path st-mono selectable" data-testid="protect-confirm-path">
            {asking.path}
          </p>
        </ConfirmDialog>
      ) : null}
    </div>
  );
}
