// A server's tasks: their states, one task's log followed as it grows, its
// cancel, and its result files, which the user saves to this computer.
import { useEffect, useRef, useState } from 'preact/hooks';
import { failureText } from '../../bridge/native';
import { useNativeText, useT } from '../../i18n';
import type { Translate } from '../../i18n';
import { ConfirmDialog } from '../../ui/confirm_dialog';
import { Button, IconButton, Notice } from '../../ui/controls';
import { Icon } from '../../ui/icons';
import { startPoll, STOP_POLLING } from '../../ui/poll';
import type { ComputeCalls, ResultFile, TaskRow } from './compute';
import { formatBytes, formatModified } from './format';
import { followLog, keptLog, startLog } from './log_follow';
import type { LogCursor } from './log_follow';
import { PolledList } from './PolledList';
import { SavedNote } from './SavedNote';
import { usePolled } from './polled';

export const TASKS_POLL_MS = 5_000;
export const LOG_POLL_MS = 2_000;
const LIVE = new Set(['queued', 'running']);

const taskTitle = (task: TaskRow, untitled: string) => task.spec?.title?.trim() || untitled;

// A task's end as the runner words it: "exit=" and the program's exit code,
// else a text of its own.
function taskDetail(detail: string, t: Translate, native: (text: string) => string): string {
  const exit = /^exit=(-?\d+)$/.exec(detail.trim());
  return exit ? t('compute.tasks.exit', { code: exit[1]! }) : native(detail);
}

export function TasksView(props: { id: string; calls: ComputeCalls }) {
  const t = useT();
  const native = useNativeText();
  const { id, calls } = props;
  const polled = usePolled<TaskRow[]>(() => calls.jobs(id), id, TASKS_POLL_MS);
  const [open, setOpen] = useState<string | undefined>(undefined);
  const list = polled.value;
  const task = list?.find((row) => row.id === open);

  if (task) return <TaskDetail key={task.id} id={id} calls={calls} task={task} onBack={() => setOpen(undefined)} onChanged={() => void polled.reload()} />;

  return (
    <div class="cp-view" data-testid="tasks-view">
      <div class="cp-view-head">
        <div class="cp-view-title">
          <h4 class="sv-section-title">{t('compute.tasks.title')}</h4>
          <p class="cp-view-text">{t('compute.tasks.text')}</p>
        </div>
        <Button kind="secondary" icon="refresh" busy={polled.loading && list !== undefined} onClick={() => void polled.reload()}>
          {t('compute.refresh')}
        </Button>
      </div>
      <PolledList polled={polled} name="tasks" icon="archive" empty={t('compute.tasks.empty')} emptyHint={t('compute.tasks.emptyHint')}>
        {(list) => (
          <ul class="cp-list" data-testid="task-list">
            {list.map((row) => {
              const title = taskTitle(row, t('compute.tasks.untitled'));
              return (
                <li class="cp-item" key={row.id} data-testid="task-row" data-id={row.id} data-state={row.state}>
                  <button type="button" class="cp-item-main cp-item-button" aria-label={t('compute.tasks.open', { title })} onClick={() => setOpen(row.id)}>
                    <TaskMark state={row.state} />
                    <div class="cp-item-text">
                      <span class="cp-item-title">{title}</span>
                      <span class="cp-quiet">
                        <span class="st-mono">{row.id.slice(0, 8)}</span> · {t('compute.tasks.created', { time: formatModified(row.created) })}
                      </span>
                      {row.schedulerJobId ? <SlurmJob job={row.schedulerJobId} /> : null}
                      {row.detail && !LIVE.has(row.state) ? <span class="cp-item-detail">{taskDetail(row.detail, t, native)}</span> : null}
                    </div>
                    <TaskState state={row.state} />
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </PolledList>
    </div>
  );
}

// The Slurm job a task went to on a cluster, on a line of its own, to look it up with Slurm's own tools.
function SlurmJob(props: { job: string }) {
  const t = useT();
  return (
    <span class="cp-quiet selectable" data-testid="task-job">
      {t('compute.tasks.job', { job: props.job })}
    </span>
  );
}

function TaskMark(props: { state: string }) {
  const { state } = props;
  return (
    <span class={`cp-item-icon is-${state}`} aria-hidden="true">
      {state === 'running' ? <span class="spinner" /> : <Icon name={state === 'succeeded' || state === 'complete' ? 'check' : state === 'queued' ? 'more' : state === 'cancelled' ? 'close' : state === 'failed' || state === 'interrupted' || state === 'invalid_result' ? 'alert' : 'archive'} size={15} />}
    </span>
  );
}

function TaskState(props: { state: string }) {
  const t = useT();
  const known = ['queued', 'running', 'succeeded', 'complete', 'failed', 'cancelled', 'interrupted', 'partial', 'invalid_result'];
  return (
    <span class={`st-badge cp-badge is-${props.state}`} data-testid="task-state">
      {known.includes(props.state) ? t(`compute.tasks.state.${props.state}`) : props.state}
    </span>
  );
}

function TaskDetail(props: { id: string; calls: ComputeCalls; task: TaskRow; onBack: () => void; onChanged: () => void }) {
  const t = useT();
  const native = useNativeText();
  const { id, calls, task } = props;
  const title = taskTitle(task, t('compute.tasks.untitled'));
  const live = LIVE.has(task.state);
  const [asking, setAsking] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [cancelNote, setCancelNote] = useState<{ kind: 'success' | 'error'; text: string } | undefined>(undefined);

  const cancel = async () => {
    setAsking(false);
    setCancelling(true);
    setCancelNote(undefined);
    try {
      await calls.cancel(id, task.id);
      setCancelNote({ kind: 'success', text: t('compute.tasks.cancelRequested') });
      props.onChanged();
    } catch (reason) {
      setCancelNote({ kind: 'error', text: failureText(reason) });
    } finally {
      setCancelling(false);
    }
  };

  return (
    <div class="cp-view" data-testid="task-detail" data-id={task.id} data-state={task.state}>
      <div class="cp-task-head">
        <IconButton icon="arrow-up" class="cp-back" label={t('compute.tasks.back')} onClick={props.onBack} />
        <TaskMark state={task.state} />
        <div class="cp-item-text">
          <span class="cp-item-title">{title}</span>
          <span class="cp-quiet">
            <span class="st-mono selectable">{task.id}</span> · {t('compute.tasks.created', { time: formatModified(task.created) })}
          </span>
          {task.schedulerJobId ? <SlurmJob job={task.schedulerJobId} /> : null}
        </div>
        <TaskState state={task.state} />
        {live ? (
          <Button kind="danger" icon="close" busy={cancelling} onClick={() => setAsking(true)}>
            {t('compute.tasks.cancel')}
          </Button>
        ) : null}
      </div>
      {cancelNote ? (
        <Notice kind={cancelNote.kind} testId="task-cancel-note">
          {cancelNote.text}
        </Notice>
      ) : null}
      {task.detail && !live ? (
        <div class={`cp-detail is-${task.state}`} data-testid="task-detail-text">
          {taskDetail(task.detail, t, native)}
        </div>
      ) : null}
      <LogView id={id} calls={calls} task={task.id} live={live} />
      <ResultsView id={id} calls={calls} task={task} />
      {asking ? (
        <ConfirmDialog
          title={t('compute.tasks.cancelTitle')}
          testId="task-cancel-confirm"
          no={t('compute.tasks.keep')}
          yes={t('compute.tasks.cancelConfirm')}
          yesKind="danger"
          onAnswer={(yes) => (yes ? void cancel() : setAsking(false))}
        >
          <p>{t('compute.tasks.cancelBody', { title })}</p>
        </ConfirmDialog>
      ) : null}
    </div>
  );
}

// The task's log: the last page first, then what is written after it, every
// two seconds while the task runs, and once more when it has ended.
function LogView(props: { id: string; calls: ComputeCalls; task: string; live: boolean }) {
  const t = useT();
  const { id, calls, task } = props;
  const [text, setText] = useState<string | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const cursor = useRef<LogCursor | undefined>(undefined);
  const liveRef = useRef(props.live);
  liveRef.current = props.live;
  const box = useRef<HTMLPreElement>(null);
  const stuck = useRef(true);

  useEffect(() => {
    let stopped = false;
    let lastRead = false;
    const read = (body: { segment?: string; offset?: number; limitBytes: number }) => calls.logs(id, { id: task, ...body });
    const tick = async () => {
      const wasLive = liveRef.current;
      try {
        if (!cursor.current) {
          const first = await startLog(read);
          if (stopped) return undefined;
          cursor.current = first.cursor;
          setText(first.text);
        } else {
          const more = await followLog(read, cursor.current);
          if (stopped) return undefined;
          cursor.current = more.cursor;
          if (more.text) setText((shown) => keptLog(shown ?? '', more.text));
        }
        setError(undefined);
      } catch (reason) {
        if (!stopped) setError(failureText(reason));
      }
      // One more read after the task ended, for its last lines.
      if (!wasLive) {
        if (lastRead) return STOP_POLLING;
        lastRead = true;
      }
      return undefined;
    };
    const stop = startPoll(tick, LOG_POLL_MS);
    return () => {
      stopped = true;
      stop();
    };
  }, [id, task]);

  // The view stays at the end while the user has not scrolled up.
  useEffect(() => {
    const element = box.current;
    if (element && stuck.current) element.scrollTop = element.scrollHeight;
  }, [text]);

  return (
    <section class="cp-log" data-testid="task-log">
      <div class="cp-log-head">
        <h5 class="cp-sub-title">{t('compute.tasks.log')}</h5>
        {props.live ? (
          <span class="cp-following" data-testid="log-following">
            <span class="cp-pulse" aria-hidden="true" />
            {t('compute.tasks.following')}
          </span>
        ) : null}
      </div>
      {error ? (
        <Notice kind="error" testId="log-error">
          {error}
        </Notice>
      ) : null}
      <pre
        class="cp-pre cp-log-text selectable"
        ref={box}
        tabIndex={0}
        data-testid="log-text"
        onScroll={(event) => {
          const element = event.currentTarget;
          stuck.current = element.scrollHeight - element.scrollTop - element.clientHeight < 24;
        }}
      >
        {text === undefined ? t('compute.loading') : text === '' ? t('compute.tasks.logEmpty') : text}
      </pre>
    </section>
  );
}

function ResultsView(props: { id: string; calls: ComputeCalls; task: TaskRow }) {
  const t = useT();
  const { id, calls, task } = props;
  const settled = !LIVE.has(task.state);
  const [files, setFiles] = useState<ResultFile[] | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [saving, setSaving] = useState<string | undefined>(undefined);
  const [saved, setSaved] = useState<{ path: string } | { error: string } | undefined>(undefined);

  useEffect(() => {
    if (!settled) return;
    let live = true;
    setError(undefined);
    calls.results(id, task.id).then(
      (answer) => live && setFiles([...answer].sort((a, b) => a.name.localeCompare(b.name))),
      (reason: unknown) => live && setError(failureText(reason)),
    );
    return () => {
      live = false;
    };
  }, [id, task.id, settled]);

  const save = async (names: string[], key: string) => {
    setSaving(key);
    setSaved(undefined);
    try {
      const answer = await calls.saveToDesktop(id, task.id, names);
      setSaved({ path: answer.path });
    } catch (reason) {
      setSaved({ error: failureText(reason) });
    } finally {
      setSaving(undefined);
    }
  };

  return (
    <section class="cp-results" data-testid="task-results">
      <div class="cp-log-head">
        <h5 class="cp-sub-title">{t('compute.tasks.results')}</h5>
        {files && files.length > 1 ? (
          <Button kind="secondary" class="cp-save-all" busy={saving === '*'} disabled={saving !== undefined} onClick={() => void save(files.map((file) => file.name), '*')}>
            {t('compute.tasks.saveAll')}
          </Button>
        ) : null}
      </div>
      {saved && 'path' in saved ? <SavedNote path={saved.path} testId="result-saved" /> : null}
      {saved && 'error' in saved ? (
        <Notice kind="error" testId="result-saved">
          {saved.error}
        </Notice>
      ) : null}
      {!settled ? (
        <div class="cp-quiet">{t('compute.tasks.resultsWaiting')}</div>
      ) : error ? (
        <Notice kind="error" testId="results-error">
          {error}
        </Notice>
      ) : !files ? (
        <div class="sv-waiting">
          <span class="spinner" aria-hidden="true" />
          <span>{t('compute.loading')}</span>
        </div>
      ) : files.length === 0 ? (
        <div class="cp-quiet" data-testid="results-empty">
          {t('compute.tasks.resultsEmpty')}
        </div>
      ) : (
        <ul class="cp-files" data-testid="result-files">
          {files.map((file) => (
            <li class="cp-file" key={file.name} data-testid="result-file">
              <Icon name="file" size={15} class="sv-file-icon" />
              <span class="cp-file-name st-mono selectable" data-tip={file.name}>
                {file.name}
              </span>
              <span class="cp-quiet cp-file-size">{formatBytes(file.size)}</span>
              <Button kind="ghost" class="cp-save" aria-label={t('compute.tasks.saveOne', { name: file.name })} busy={saving === file.name} disabled={saving !== undefined} onClick={() => void save([file.name], file.name)}>
                {t('compute.tasks.save')}
              </Button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
