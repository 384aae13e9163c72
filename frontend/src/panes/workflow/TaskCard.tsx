// A confirmed plan's task: each step with its state and time, the end of
// the log (the running step's output, or what a failed step wrote last), a
// way to cancel it while it runs, and after a failure the failed step in
// words, the steps that never ran, and the user's way on: resume or a new plan.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useNativeText, useT } from '../../i18n';
import { ConfirmDialog } from '../../ui/confirm_dialog';
import { Button, Card, Notice } from '../../ui/controls';
import { Icon } from '../../ui/icons';
import type { Workflow } from './catalog';
import { formatDuration, stateText } from './answers';
import { FINISHED_TASK } from './plan';
import type { ShownPlan, StepProgress, TaskState } from './use_run';
import { STOPPED_SHORT } from './use_run';
import { useCatalogWords } from './use_catalog';

// The step that stopped the task: the one marked failed, else the one still
// marked running when the task ended, else the first that did not finish.
export function failedStep(steps: string[], task: TaskState): string | undefined {
  const state = (step: string) => task.progress[step]?.state;
  return (
    steps.find((step) => state(step) === 'failed' || state(step) === 'invalid') ??
    steps.find((step) => state(step) === 'running') ??
    steps.find((step) => state(step) !== 'done')
  );
}

// A step's state as shown: once the task has ended, a step it never reached is "not run".
function shownState(step: string, task: TaskState, failed: string | undefined): string {
  const state = task.progress[step]?.state;
  if (!FINISHED_TASK.has(task.state)) return state ?? 'waiting';
  if (step === failed && state !== 'done') return state === 'invalid' ? 'invalid' : 'failed';
  return state === 'done' || state === 'failed' || state === 'invalid' ? state : 'notRun';
}

// A step's time from the server's clock; nothing for times that do not read as times.
function elapsed(progress: StepProgress | undefined, now: number): number | undefined {
  const started = progress?.started;
  if (typeof started !== 'number' || !Number.isFinite(started)) return undefined;
  const end = typeof progress?.finished === 'number' && Number.isFinite(progress.finished) ? progress.finished : now / 1000;
  return Math.max(0, end - started);
}

export function TaskCard(props: {
  workflow: Workflow;
  task: TaskState;
  plan: ShownPlan | undefined;
  log: string | undefined;
  errors: { task?: string | undefined; log?: string | undefined; cancel?: string | undefined; resume?: string | undefined };
  busy: { cancel?: boolean | undefined; resume?: boolean | undefined };
  // The task was just confirmed or resumed: it comes into view and takes the focus.
  bring: number | undefined;
  onCancel: () => void;
  onResume: () => void;
  onNewPlan: () => void;
}) {
  const t = useT();
  const words = useCatalogWords();
  const native = useNativeText();
  const [asking, setAsking] = useState(false);
  const card = useRef<HTMLDivElement>(null);
  const logView = useRef<HTMLPreElement>(null);
  const { task } = props;
  const finished = FINISHED_TASK.has(task.state);
  const good = task.state === 'complete' || task.state === 'succeeded';
  const stopped = STOPPED_SHORT.has(task.state);
  const steps = props.plan?.value.steps ?? Object.keys(task.progress);
  const failed = stopped && task.state !== 'cancelled' ? failedStep(steps, task) : undefined;
  const now = Date.now();

  useEffect(() => {
    if (props.bring === undefined || !card.current) return;
    card.current.scrollIntoView({ block: 'start' });
    card.current.focus({ preventScroll: true });
  }, [props.bring]);
  // The newest lines of the log are the ones in view.
  useEffect(() => {
    if (logView.current) logView.current.scrollTop = logView.current.scrollHeight;
  }, [props.log]);

  const what = task.detail
    ? /^exit=(-?\d+)$/.test(task.detail)
      ? t('wf.task.exit', { code: task.detail.slice(5) })
      : native(task.detail)
    : t('wf.task.noReason');
  return (
    <div class="wf-task-card" ref={card} tabIndex={-1} data-testid="wf-task-focus">
      <Card title={t('wf.task.title')} description={t('wf.task.id', { id: task.id })} testId="wf-task">
        {props.errors.task ? <Notice kind="error">{props.errors.task}</Notice> : null}
        <div class="wf-progress-head" data-testid="wf-task-state" data-state={task.state}>
          {finished ? <Icon name={good ? 'check' : 'alert'} size={16} /> : <span class="spinner" aria-hidden="true" />}
          <span class={`st-badge wf-state is-${good ? 'good' : finished ? (task.state === 'partial' ? 'warn' : 'bad') : 'busy'}`}>
            {stateText(t, 'wf.task.state', task.state)}
          </span>
          {task.detail && !stopped ? <span class="wf-detail selectable">{native(task.detail)}</span> : null}
          {task.jobId ? (
            <span class="wf-quiet selectable" data-testid="wf-task-job">
              {t('wf.task.job', { job: task.jobId })}
            </span>
          ) : null}
        </div>
        {stopped && task.state !== 'cancelled' ? (
          <div class="notice notice-error wf-task-failure" role="alert" data-testid="wf-task-failure">
            <Icon name="alert" size={16} />
            <div class="notice-text selectable">
              {failed
                ? t('wf.task.failedStep', { step: words.stepName(props.workflow, failed), what })
                : t('wf.task.failedTask', { what })}
            </div>
          </div>
        ) : null}
        {props.errors.resume ? <Notice kind="error">{props.errors.resume}</Notice> : null}
        {stopped ? (
          <div class="wf-task-actions">
            <Button icon="refresh" busy={props.busy.resume} onClick={props.onResume} data-testid="wf-resume">
              {t('wf.task.resume')}
            </Button>
            <Button kind="secondary" onClick={props.onNewPlan}>
              {t('wf.task.newPlan')}
            </Button>
            <span class="wf-quiet">{t('wf.task.resumeHint')}</span>
          </div>
        ) : null}
        <ol class="wf-task-steps">
          {steps.map((step) => {
            const state = shownState(step, task, failed);
            const time = state === 'notRun' || state === 'waiting' ? undefined : elapsed(task.progress[step], now);
            return (
              <li key={step} data-step={step} data-state={state} class={`wf-task-step is-${state}`}>
                <span class="wf-task-mark" aria-hidden="true">
                  {state === 'done' ? (
                    <Icon name="check" size={12} />
                  ) : state === 'running' ? (
                    <span class="spinner" />
                  ) : state === 'failed' || state === 'invalid' ? (
                    <Icon name="alert" size={12} />
                  ) : null}
                </span>
                <span class="wf-task-name">{words.stepName(props.workflow, step)}</span>
                <span class="wf-quiet">{stateText(t, 'wf.task.step', state)}</span>
                {time !== undefined ? (
                  <span class="wf-quiet wf-task-time" data-testid="wf-step-time">
                    {t('wf.task.elapsed', { time: formatDuration(time, t) })}
                  </span>
                ) : null}
              </li>
            );
          })}
        </ol>
        {props.log !== undefined || props.errors.log ? (
          <div class="wf-task-log">
            <h4 class="wf-subtitle">{finished ? t('wf.task.log.end') : t('wf.task.log.running')}</h4>
            {props.errors.log ? <Notice kind="warning">{props.errors.log}</Notice> : null}
            {props.log !== undefined ? (
              <pre class="wf-code selectable" data-testid="wf-task-log" ref={logView}>
                {props.log === '' ? t('wf.task.log.empty') : props.log}
              </pre>
            ) : null}
          </div>
        ) : null}
        {props.errors.cancel ? <Notice kind="error">{props.errors.cancel}</Notice> : null}
        {!finished ? (
          <div class="wf-task-actions">
            <Button kind="secondary" icon="close" busy={props.busy.cancel} onClick={() => setAsking(true)}>
              {t('wf.task.cancel')}
            </Button>
          </div>
        ) : null}
      </Card>
      {asking ? (
        <ConfirmDialog
          title={t('wf.task.cancelTitle')}
          testId="wf-cancel-dialog"
          no={t('wf.task.cancelNo')}
          yes={t('wf.task.cancelYes')}
          yesKind="danger"
          onAnswer={(yes) => {
            setAsking(false);
            if (yes) props.onCancel();
          }}
        >
          <p>{t('wf.task.cancelBody')}</p>
        </ConfirmDialog>
      ) : null}
    </div>
  );
}
