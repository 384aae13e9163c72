// The environment panel (readiness and preparation) and the run panel (the
// plan, its confirmation, the task's progress and its result files).
import { useEffect, useRef, useState } from 'preact/hooks';
import { useNativeText, useT } from '../../i18n';
import type { Translate } from '../../i18n';
import { Button, Card, Notice } from '../../ui/controls';
import { Icon } from '../../ui/icons';
import { fieldLabel, shownValue } from './catalog';
import type { Workflow } from './catalog';
import { ACTIVE_PREPARE, formatDuration, shortDigest, stateText } from './answers';
import { FINISHED_TASK, planChanges } from './plan';
import type { Change } from './plan';
import { ResultCard } from './ResultFiles';
import type { ResultActions } from './ResultFiles';
import type { RunState, ShownPlan } from './use_run';
import { useCatalogWords } from './use_catalog';
import { ConfirmRun, PlanInput } from './ConfirmRun';
import { gigabytes, hours, resourceText } from './resources';
import { TaskCard } from './TaskCard';

export function EnvironmentPanel(props: {
  workflow: Workflow;
  run: RunState;
  hasServer: boolean;
  onReadiness: () => void;
  onPrepare: () => void;
  onCancel: () => void;
}) {
  const t = useT();
  const words = useCatalogWords();
  const native = useNativeText();
  const { readiness, prepare } = props.run;
  // A check that ran out of time found nothing missing: it asks for another check, not for an environment.
  const timedOut = readiness?.steps.filter((step) => step.state === 'timed_out') ?? [];
  const notReady = readiness?.steps.filter((step) => !['ready', 'unchecked', 'timed_out'].includes(step.state)) ?? [];
  const active = prepare?.id !== undefined && ACTIVE_PREPARE.has(prepare.state);
  return (
    <div class="wf-stack">
      <Card
        title={t('wf.ready.title')}
        testId="wf-readiness"
        actions={
          <Button kind="secondary" icon="refresh" busy={props.run.busy.readiness} disabled={!props.hasServer} onClick={props.onReadiness}>
            {t('wf.ready.check')}
          </Button>
        }
      >
        {!props.hasServer ? <Notice kind="info">{t('wf.ready.needServer')}</Notice> : null}
        {props.run.errors.readiness ? <Notice kind="error">{props.run.errors.readiness}</Notice> : null}
        {props.run.busy.readiness && !readiness ? <p class="wf-quiet">{t('wf.ready.checking')}</p> : null}
        {readiness ? (
          <>
            <p class="wf-quiet">{readiness.image ? t('wf.ready.environment', { image: readiness.image }) : t('wf.ready.noEnvironment')}</p>
            <ul class="wf-ready-list">
              {readiness.steps.map((step) => (
                <li key={step.step} class="wf-ready-row" data-step={step.step} data-state={step.state}>
                  <span class="wf-ready-name">{words.stepName(props.workflow, step.step)}</span>
                  <span class={`st-badge wf-state is-${readyTone(step.state)}`}>{stateText(t, 'wf.ready.state', step.state)}</span>
                  {step.detail ? <span class="wf-ready-detail selectable">{native(step.detail)}</span> : null}
                </li>
              ))}
            </ul>
            {notReady.length > 0 ? <Notice kind="warning">{t('wf.ready.someMissing', { count: notReady.length })}</Notice> : null}
            {timedOut.length > 0 ? <Notice kind="warning">{t('wf.ready.timedOut', { count: timedOut.length })}</Notice> : null}
            {notReady.length === 0 && timedOut.length === 0 ? <Notice kind="success">{t('wf.ready.allReady')}</Notice> : null}
          </>
        ) : null}
      </Card>
      <Card
        title={t('wf.prepare.title')}
        description={t('wf.prepare.hint')}
        testId="wf-prepare"
        actions={
          active ? (
            <Button kind="secondary" busy={props.run.busy.prepare} onClick={props.onCancel}>
              {t('wf.prepare.cancel')}
            </Button>
          ) : (
            <Button icon="plug" busy={props.run.busy.prepare} disabled={!props.hasServer} onClick={props.onPrepare}>
              {t('wf.prepare.start')}
            </Button>
          )
        }
      >
        {props.run.errors.prepare ? <Notice kind="error">{props.run.errors.prepare}</Notice> : null}
        {prepare?.nextAction === 'server_placement' ? <Notice kind="warning">{t('wf.prepare.placement')}</Notice> : null}
        {prepare && prepare.nextAction !== 'server_placement' ? <PrepareProgress workflow={props.workflow} status={prepare} /> : null}
      </Card>
    </div>
  );
}

function PrepareProgress(props: { workflow: Workflow; status: NonNullable<RunState['prepare']> }) {
  const t = useT();
  const native = useNativeText();
  const words = useCatalogWords();
  const status = props.status;
  const active = ACTIVE_PREPARE.has(status.state);
  const done = status.state === 'succeeded' || status.state === 'complete' || status.state === 'ready';
  return (
    <div class="wf-progress" data-testid="wf-prepare-status" data-state={status.state}>
      <div class="wf-progress-head">
        {active ? <span class="spinner" aria-hidden="true" /> : <Icon name={done ? 'check' : 'info'} size={16} />}
        <span class={`st-badge wf-state is-${done ? 'good' : status.state === 'failed' ? 'bad' : active ? 'busy' : 'quiet'}`}>
          {stateText(t, 'wf.prepare.state', status.state)}
        </span>
        {status.elapsedSeconds !== undefined && status.state !== 'idle' ? (
          <span class="wf-quiet">{t('wf.prepare.elapsed', { time: formatDuration(status.elapsedSeconds, t) })}</span>
        ) : null}
      </div>
      {status.stage ? <p class="wf-quiet">{t('wf.prepare.stage', { stage: words.stepName(props.workflow, status.stage) })}</p> : null}
      {status.detail && !status.stage ? <p class="wf-detail selectable">{native(status.detail)}</p> : null}
      {status.scheduler?.jobId ? (
        <p class="wf-quiet" data-testid="wf-prepare-job">
          {t('wf.prepare.slurm', { job: status.scheduler.jobId, state: stateText(t, 'wf.slurm', status.scheduler.state ?? 'PENDING') })}
        </p>
      ) : null}
      {status.log !== undefined ? <InstallLog log={status.log} /> : null}
    </div>
  );
}

// The install log: open where it ends and following what is added while the
// user has not scrolled up; it stays as the user left it, open or closed,
// when the preparation ends.
function InstallLog(props: { log: string }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLPreElement>(null);
  const stuck = useRef(true);
  useEffect(() => {
    const element = box.current;
    if (open && element && stuck.current) element.scrollTop = element.scrollHeight;
  }, [open, props.log]);
  return (
    <details
      class="wf-log"
      open={open}
      data-testid="wf-prepare-log"
      onToggle={(event) => {
        const opened = (event.currentTarget as HTMLDetailsElement).open;
        if (opened) stuck.current = true;
        setOpen(opened);
      }}
    >
      <summary>{t('wf.prepare.log')}</summary>
      <pre
        class="wf-code selectable"
        ref={box}
        tabIndex={0}
        onScroll={(event) => {
          const element = event.currentTarget;
          stuck.current = element.scrollHeight - element.scrollTop - element.clientHeight < 24;
        }}
      >
        {props.log === '' ? t('wf.prepare.logEmpty') : props.log}
      </pre>
    </details>
  );
}

// Bytes as decimal gigabytes with one decimal, as the server counts its disks.
const decimalGb = (bytes: number): string => (bytes / 1e9).toFixed(1);

function readyTone(state: string): string {
  if (state === 'ready') return 'good';
  if (state === 'unchecked') return 'quiet';
  if (state === 'timed_out') return 'warn';
  return 'bad';
}

export function RunPanel(props: {
  workflow: Workflow;
  run: RunState;
  workflowName: string;
  serverName: string;
  blockers: string[];
  // The plan's refusal concerns the environment: a way to its tab.
  toEnvironment: (() => void) | undefined;
  // A refusal of a step's field, worded with the step's and field's names, and a way to the field.
  refusedField: string | undefined;
  toField: (() => void) | undefined;
  // A refusal of the data folder: a way to it.
  toData: (() => void) | undefined;
  // The choices on the page are no longer those the plan was made from.
  stale: boolean;
  onPlan: () => void;
  onConfirm: () => void;
  onPlacement: () => void;
  onCancelTask: () => void;
  onResume: () => void;
  onResult: (offset: number) => void;
  // What the result files can be asked for: their previews and saving them.
  results: ResultActions | undefined;
}) {
  const t = useT();
  const [asking, setAsking] = useState(false);
  const { plan, task } = props.run;
  const canConfirm = plan && !plan.confirmed && !task && !props.stale;
  const planView = useRef<HTMLDivElement>(null);
  const bring = props.run.bring;
  // A new plan comes into view with the focus on it.
  useEffect(() => {
    if (bring?.what !== 'plan' || !planView.current) return;
    planView.current.scrollIntoView({ block: 'start' });
    planView.current.focus({ preventScroll: true });
  }, [bring?.at]);
  const pending = props.run.pending;
  // Where Slurm has the job once the runner has asked it, else how far the making of the plan is.
  const pendingState = pending?.slurmState
    ? stateText(t, 'wf.slurm', pending.slurmState)
    : stateText(t, 'wf.plan.pendingState', pending?.state ?? 'preparing');
  return (
    <div class="wf-stack">
      <Card
        title={t('wf.plan.title')}
        description={t('wf.plan.hint')}
        testId="wf-plan"
        actions={
          <Button
            kind={canConfirm ? 'secondary' : 'primary'}
            icon="refresh"
            busy={props.run.busy.plan || props.run.pending !== undefined}
            disabled={props.blockers.length > 0 || (task !== undefined && !FINISHED_TASK.has(task.state))}
            onClick={props.onPlan}
          >
            {plan ? t('wf.plan.remake') : t('wf.plan.make')}
          </Button>
        }
      >
        {props.blockers.length > 0 ? <Notice kind="info">{t('wf.plan.fix', { what: props.blockers.join(t('wf.plan.fixJoin')) })}</Notice> : null}
        {props.run.errors.restore ? <Notice kind="error">{props.run.errors.restore}</Notice> : null}
        {props.run.errors.plan ? <Notice kind="error">{props.refusedField ?? props.run.errors.plan}</Notice> : null}
        {props.run.errors.plan && props.toField ? (
          <div>
            <button type="button" class="wf-link" onClick={props.toField}>
              {t('wf.plan.toField')}
            </button>
          </div>
        ) : null}
        {props.run.errors.plan && props.toData ? (
          <div>
            <button type="button" class="wf-link" onClick={props.toData}>
              {t('wf.plan.toData')}
            </button>
          </div>
        ) : null}
        {props.run.errors.plan && props.toEnvironment ? (
          <div>
            <button type="button" class="wf-link" onClick={props.toEnvironment}>
              {t('wf.plan.toEnvironment')}
            </button>
          </div>
        ) : null}
        {pending ? (
          <div class="wf-progress-head" data-testid="wf-plan-pending">
            <span class="spinner" aria-hidden="true" />
            <span>{pending.jobId ? t('wf.plan.preparing') : t('wf.plan.preparingHere')}</span>
            {pending.readBytes !== undefined && pending.totalBytes ? (
              <span class="wf-quiet" data-testid="wf-plan-reading">
                {t('wf.plan.reading', { done: decimalGb(pending.readBytes), total: decimalGb(pending.totalBytes) })}
              </span>
            ) : null}
            {pending.jobId ? (
              <span class="wf-quiet" data-testid="wf-plan-job">
                {t('wf.plan.preparingJob', { job: pending.jobId, state: pendingState })}
              </span>
            ) : (
              <span class="wf-quiet">{pendingState}</span>
            )}
          </div>
        ) : props.run.busy.plan ? (
          <div class="wf-progress-head">
            <span class="spinner" aria-hidden="true" />
            <span>{t('wf.plan.planning')}</span>
          </div>
        ) : null}
        {plan && !plan.confirmed && props.stale ? (
          <Notice kind="warning" testId="wf-plan-stale">
            {t('wf.plan.stale')}
          </Notice>
        ) : null}
        {plan ? (
          <div class="wf-plan-focus" ref={planView} tabIndex={-1} data-testid="wf-plan-focus">
            <PlanView workflow={props.workflow} plan={plan} />
          </div>
        ) : null}
        {props.run.errors.confirm ? <Notice kind="error">{props.run.errors.confirm}</Notice> : null}
        {canConfirm ? (
          <div class="wf-confirm-row">
            <Button
              icon="check"
              busy={props.run.busy.confirm}
              onClick={() => {
                if (!props.run.placement) props.onPlacement();
                setAsking(true);
              }}
              data-testid="wf-confirm"
            >
              {t('wf.confirm.button')}
            </Button>
          </div>
        ) : null}
      </Card>
      {task ? (
        <TaskCard
          workflow={props.workflow}
          task={task}
          plan={plan}
          log={props.run.log}
          errors={props.run.errors}
          busy={props.run.busy}
          bring={bring?.what === 'task' ? bring.at : undefined}
          onCancel={props.onCancelTask}
          onResume={props.onResume}
          onNewPlan={props.onPlan}
        />
      ) : null}
      {task && FINISHED_TASK.has(task.state) ? (
        <ResultCard
          workflow={props.workflow}
          result={props.run.result}
          busy={props.run.busy.result}
          error={props.run.errors.result}
          actions={props.results}
          onResult={props.onResult}
        />
      ) : null}
      {asking && plan ? (
        <ConfirmRun
          workflowName={props.workflowName}
          plan={plan}
          serverName={props.serverName}
          placement={props.run.placement}
          onAnswer={(yes) => {
            setAsking(false);
            if (yes) props.onConfirm();
          }}
        />
      ) : null}
    </div>
  );
}

function PlanView(props: { workflow: Workflow; plan: ShownPlan }) {
  const t = useT();
  const words = useCatalogWords();
  const { value, digest } = props.plan;
  const resources = value.resources ?? {};
  const values = [
    ...Object.entries(value.parameters ?? {}).flatMap(([step, given]) =>
      Object.entries(given).map(([key, v]) => ({ step, target: 'parameters' as const, key, v })),
    ),
    ...Object.entries(value.configs ?? {}).flatMap(([step, given]) =>
      Object.entries(given)
        .filter(([, v]) => !(typeof v === 'string' && v.startsWith('@output:')))
        .map(([key, v]) => ({ step, target: 'configs' as const, key, v })),
    ),
  ];
  // A field by its label on the steps tab, its key kept for the tip.
  const label = (step: string, target: 'parameters' | 'configs', key: string) => words.word(fieldLabel(props.workflow, step, target, key) ?? key);
  const changes = props.plan.previous ? planChanges(props.plan.previous, value) : undefined;
  return (
    <div class="wf-plan" data-testid="wf-plan-view">
      {props.plan.byAgent ? <Notice kind="info">{t('wf.plan.byAgent')}</Notice> : null}
      <dl class="wf-facts">
        <dt>{t('wf.plan.digest')}</dt>
        <dd class="wf-mono selectable" data-testid="wf-plan-digest" title={digest}>
          {digest}
        </dd>
        <dt>{t('wf.plan.id')}</dt>
        <dd class="wf-mono selectable">{value.id}</dd>
        <dt>{t('wf.plan.input')}</dt>
        <dd data-testid="wf-plan-input">
          <PlanInput value={value} />
        </dd>
        <dt>{t('wf.plan.prefix')}</dt>
        <dd>{value.prefix ?? ''}</dd>
        <dt>{t('wf.plan.environment')}</dt>
        <dd class="wf-mono selectable" title={value.environment ?? ''}>
          {shortDigest(value.environment ?? '')}
        </dd>
        <dt>{t('wf.plan.resources')}</dt>
        <dd>{resourceText(t, resources)}</dd>
      </dl>
      <div>
        <h4 class="wf-subtitle">{t('wf.plan.steps')}</h4>
        <ol class="wf-plan-steps">
          {value.steps.map((step) => (
            <li key={step}>
              <span>{words.stepName(props.workflow, step)}</span>
              {value.environments?.[step] && value.environments[step] !== value.environment ? (
                <span class="wf-quiet wf-mono" title={value.environments[step] ?? ''}>
                  {shortDigest(value.environments[step] ?? '')}
                </span>
              ) : null}
            </li>
          ))}
        </ol>
      </div>
      <div>
        <h4 class="wf-subtitle">{t('wf.plan.values')}</h4>
        {values.length === 0 ? (
          <p class="wf-quiet">{t('wf.plan.noValues')}</p>
        ) : (
          <ul class="wf-values">
            {values.map(({ step, target, key, v }) => (
              <li key={`${step}.${target}.${key}`} data-key={key}>
                <span class="wf-quiet">{words.stepName(props.workflow, step)}</span> · <span title={key}>{label(step, target, key)}</span> ={' '}
                <span class="wf-mono selectable">{shownValue(v)}</span>
              </li>
            ))}
          </ul>
        )}
      </div>
      <div data-testid="wf-plan-changes">
        <h4 class="wf-subtitle">{t('wf.plan.changes')}</h4>
        {changes === undefined ? (
          <p class="wf-quiet">{t('wf.plan.firstPlan')}</p>
        ) : changes.length === 0 ? (
          <p class="wf-quiet">{t('wf.plan.noChanges')}</p>
        ) : (
          <ul class="wf-changes">
            {changes.map((change, index) => (
              <li key={index}>{changeText(change, t, words.stepName.bind(null, props.workflow), label)}</li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}

function changeText(
  change: Change,
  t: Translate,
  stepName: (id: string) => string,
  label: (step: string, target: 'parameters' | 'configs', key: string) => string,
): string {
  const shown = (value: unknown) => (value === null || value === '' ? t('wf.field.empty') : shownValue(value));
  switch (change.kind) {
    case 'stepAdded':
    case 'stepRemoved':
      return t(`wf.plan.change.${change.kind}`, { step: stepName(change.step) });
    case 'value':
      return t('wf.plan.change.value', {
        step: stepName(change.step),
        field: label(change.step, change.target, change.key),
        before: shown(change.before),
        after: shown(change.after),
      });
    case 'input':
    case 'prefix':
      return t(`wf.plan.change.${change.kind}`, { before: shown(change.before), after: shown(change.after) });
    case 'inputFiles':
      return t('wf.plan.change.inputFiles', { before: change.before, count: change.after });
    case 'resource': {
      // Memory and time in the units the page asks them in.
      const unit = (value: unknown) =>
        typeof value !== 'number' ? value : change.key === 'memoryMb' ? gigabytes(value) : change.key === 'timeoutSeconds' ? hours(value) : value;
      return t(`wf.plan.change.resource.${change.key}`, { before: shown(unit(change.before)), after: shown(unit(change.after)) });
    }
    case 'environment':
      return t('wf.plan.change.environment', { step: stepName(change.step) });
    case 'code':
      return t('wf.plan.change.code');
  }
}
