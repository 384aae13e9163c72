// The road of one workflow on one server, from placement to results: each
// stage's answer, its failure (shown next to it) and the polls that follow
// a preparation, a plan made on a cluster and a running task.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ComputeAction } from '../../bridge/generated/compute_actions';
import { failureText } from '../../bridge/native';
import { usePoll } from '../../ui/poll';
import { POLL_MS } from './calls';
import type { WorkflowCalls } from './calls';
import { ACTIVE_PREPARE, planRows } from './answers';
import type { Placement, PlanAnswer, PrepareStatus, Readiness, ResultAnswer } from './answers';
import { keepMadeFrom, keptMadeFrom } from './kept';
import { FINISHED_TASK, previousPlan } from './plan';
import type { PlanBody, PlanRow, PlanValue } from './plan';

export type Stage = 'placement' | 'readiness' | 'prepare' | 'plan' | 'restore' | 'confirm' | 'task' | 'result' | 'cancel' | 'resume' | 'log';

export interface ShownPlan {
  value: PlanValue;
  digest: string;
  confirmed: boolean;
  // The previous plan of the workflow; null when this is the first.
  previous: PlanValue | null;
  byAgent: boolean;
}

export interface TaskState {
  id: string;
  state: string;
  detail?: string | undefined;
  progress: Record<string, StepProgress>;
  // The Slurm job the task runs in, on a cluster.
  jobId?: string | undefined;
}

// A step's progress as the task records it: its state, and when it started
// and ended (seconds since 1970, the server's clock).
export interface StepProgress {
  state?: string;
  started?: number;
  finished?: number;
}

export interface PendingPlan {
  operationId: string;
  known: string[];
  jobId?: string | undefined;
  state?: string | undefined;
  detail?: string | undefined;
  slurmState?: string | undefined;
  // The bytes of the inputs read so far, and in all, while the plan signs them.
  readBytes?: number | undefined;
  totalBytes?: number | undefined;
}

export interface RunState {
  busy: Partial<Record<Stage, boolean>>;
  errors: Partial<Record<Stage, string>>;
  placement?: Placement | undefined;
  readiness?: Readiness | undefined;
  prepare?: PrepareStatus | undefined;
  // A plan being made on a compute node: its operation and the plans known before it.
  // Its batch job, when the runner named it, the state the runner last gave and where Slurm has the job.
  pending?: PendingPlan | undefined;
  plan?: ShownPlan | undefined;
  // The body the shown plan was made from on this page; none for a plan picked up.
  madeFrom?: string | undefined;
  task?: TaskState | undefined;
  result?: ResultAnswer | undefined;
  // The end of the task's log: the running step's output, or what a failed step wrote last.
  log?: string | undefined;
  // What the page brings into view next: the new plan, or the task just confirmed.
  bring?: { what: 'plan' | 'task'; at: number } | undefined;
}

// The end of a task's log the page shows, in bytes.
const LOG_TAIL = 16_384;
let brought = 0;

const INTENT = { source: 'user', executionRequested: true };

export function useRun(calls: WorkflowCalls, serverId: string, workflowId: string) {
  const [state, setState] = useState<RunState>({ busy: {}, errors: {} });
  const current = useRef(state);
  current.current = state;
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  // A new server or workflow starts over.
  const scope = `${serverId}\u0000${workflowId}`;
  const scopeRef = useRef(scope);
  useEffect(() => {
    scopeRef.current = scope;
    setState({ busy: {}, errors: {} });
    if (serverId && workflowId) void restore();
  }, [scope]);

  const update = (from: string, change: (state: RunState) => RunState) => {
    if (alive.current && scopeRef.current === from) setState((previous) => change(previous));
  };
  const op = (action: ComputeAction, body: Record<string, unknown>) => calls.operation(serverId, action, body);

  // Runs one stage: marks it busy, clears its error, and shows its failure next to it.
  const stage = async <T>(name: Stage, work: () => Promise<T>): Promise<T | undefined> => {
    const from = scope;
    update(from, (s) => ({ ...s, busy: { ...s.busy, [name]: true }, errors: { ...s.errors, [name]: undefined } }));
    try {
      return await work();
    } catch (reason) {
      update(from, (s) => ({ ...s, errors: { ...s.errors, [name]: failureText(reason) } }));
      return undefined;
    } finally {
      update(from, (s) => ({ ...s, busy: { ...s.busy, [name]: false } }));
    }
  };

  const checkPlacement = () =>
    stage('placement', async () => {
      const placement = (await op('server_placement', {})) as Placement;
      update(scope, (s) => ({ ...s, placement }));
    });

  const confirmPlacement = (mode: 'standalone' | 'cluster', confirmation: string) =>
    stage('placement', async () => {
      const placement = (await op('server_placement', { mode, confirmation })) as Placement;
      update(scope, (s) => ({ ...s, placement }));
    });

  const checkReadiness = (steps: string[]) =>
    stage('readiness', async () => {
      const readiness = (await op('workflow_readiness', { workflow: workflowId, steps })) as Readiness;
      update(scope, (s) => ({ ...s, readiness }));
    });

  const readPrepare = async (id?: string) => {
    const status = (await op('workflow_prepare_status', id ? { id } : { workflow: workflowId })) as PrepareStatus;
    update(scope, (s) => ({ ...s, prepare: status }));
    return status;
  };

  const startPrepare = (body: Pick<PlanBody, 'steps' | 'parameters' | 'configs'>) =>
    stage('prepare', async () => {
      const status = (await op('workflow_prepare', { workflow: workflowId, ...body })) as PrepareStatus;
      update(scope, (s) => ({ ...s, prepare: status }));
    });

  const cancelPrepare = () =>
    stage('prepare', async () => {
      const id = current.current.prepare?.id;
      if (!id) return;
      await op('workflow_prepare_cancel', { id });
      await readPrepare(id);
    });

  const readPlans = async () => planRows(await op('workflow_plans', {}));

  const showPlan = (value: PlanValue, digest: string, confirmed: boolean, rows: PlanRow[], byAgent: boolean, bring = false) => {
    const row = rows.find((each) => each.plan.id === value.id);
    const task = row?.task ? taskOf(row.task) : undefined;
    update(scope, (s) => ({
      ...s,
      pending: undefined,
      plan: { value, digest, confirmed, previous: previousPlan(rows, value) ?? null, byAgent },
      task: confirmed ? task : undefined,
      result: undefined,
      log: undefined,
      bring: bring ? { what: 'plan', at: (brought += 1) } : s.bring,
    }));
  };

  // The workflow's latest plan on this server, with its task, or the plan a
  // cluster is still making: what the user left when they went elsewhere.
  const restore = () =>
    stage('restore', async () => {
      const rows = await readPlans();
      const mine = rows.filter((row) => row.plan.workflow === workflowId);
      const waiting = mine.find((row) => row.digest === '' && row.state !== 'preparation_failed');
      if (waiting) {
        const known = rows.filter((row) => row.digest !== '').map((row) => row.plan.id);
        update(scope, (s) => (s.plan || s.pending ? s : { ...s, pending: { operationId: waiting.plan.id, known, ...pendingOf(waiting) } }));
        return;
      }
      const latest = mine.filter((row) => row.digest !== '').sort((a, b) => (b.plan.created ?? 0) - (a.plan.created ?? 0))[0];
      if (!latest || current.current.plan || current.current.pending) return;
      update(scope, (s) => ({ ...s, madeFrom: keptMadeFrom(serverId, workflowId, latest.plan.id) }));
      showPlan(latest.plan, latest.digest, latest.confirmed, rows, latest.plan.parameterOrigin === 'model_proposal');
    });

  const makePlan = (body: PlanBody) =>
    stage('plan', async () => {
      update(scope, (s) => ({ ...s, plan: undefined, task: undefined, result: undefined, pending: undefined, madeFrom: JSON.stringify(body) }));
      await op('workflow_validate', body as unknown as Record<string, unknown>);
      const known = (await readPlans()).map((row) => row.plan.id);
      const answer = (await op('workflow_plan', body as unknown as Record<string, unknown>)) as PlanAnswer;
      if (answer.plan && answer.digest) {
        showPlan(answer.plan, answer.digest, answer.confirmed === true, await readPlans(), false, true);
      } else if (answer.operationId) {
        const pending = { operationId: answer.operationId, known, jobId: answer.schedulerJobId ?? undefined, state: answer.state };
        update(scope, (s) => ({ ...s, pending }));
      }
    });

  // A plan the agent left: found among the server's plans by its id or its preparation.
  const pickUp = (id: string) =>
    stage('plan', async () => {
      const rows = await readPlans();
      const stored = rows.find((row) => row.digest !== '' && row.plan.id === id);
      update(scope, (s) => ({ ...s, madeFrom: undefined }));
      if (stored) {
        showPlan(stored.plan, stored.digest, stored.confirmed, rows, true);
        return true;
      }
      const waiting = rows.find((row) => row.digest === '' && row.plan.id === id);
      if (waiting) {
        update(scope, (s) => ({ ...s, pending: { operationId: id, known: rows.map((row) => row.plan.id), ...pendingOf(waiting) } }));
        return true;
      }
      return false;
    });

  const confirm = () =>
    stage('confirm', async () => {
      const plan = current.current.plan;
      if (!plan) return;
      await op('workflow_confirm', { id: plan.value.id, digest: plan.digest, intent: INTENT });
      const taskId = plan.value.task ?? `wf-${plan.value.id}`;
      update(scope, (s) => ({
        ...s,
        plan: s.plan ? { ...s.plan, confirmed: true } : s.plan,
        task: { id: taskId, state: 'queued', progress: {} },
        bring: { what: 'task', at: (brought += 1) },
      }));
    });

  const cancelTask = () =>
    stage('cancel', async () => {
      const task = current.current.task;
      if (!task) return;
      await op('cancel', { id: task.id });
    });

  // The user's own resumption of a stopped task, from where its last finished step left it.
  const resume = () =>
    stage('resume', async () => {
      const { plan, task } = current.current;
      if (!plan || !task) return;
      await op('workflow_resume', { id: task.id, digest: plan.digest });
      update(scope, (s) => ({
        ...s,
        task: s.task ? { ...s.task, state: 'queued', detail: undefined } : s.task,
        result: undefined,
        log: undefined,
        errors: { ...s.errors, result: undefined, log: undefined },
        bring: { what: 'task', at: (brought += 1) },
      }));
    });

  const readLog = async (from: string, id: string) => {
    try {
      const page = (await op('logs', { id, tail: true, limitBytes: LOG_TAIL })) as { text?: unknown };
      update(from, (s) => ({ ...s, log: typeof page.text === 'string' ? page.text : '', errors: { ...s.errors, log: undefined } }));
    } catch (reason) {
      update(from, (s) => ({ ...s, errors: { ...s.errors, log: failureText(reason) } }));
    }
  };

  const loadResult = (offset = 0) =>
    stage('result', async () => {
      const task = current.current.task;
      if (!task) return;
      const answer = (await op('workflow_result', { id: task.id, offset })) as ResultAnswer;
      update(scope, (s) => ({ ...s, result: offset > 0 && s.result ? { ...answer, files: [...s.result.files, ...answer.files] } : answer }));
    });

  // Follows what is under way: a preparation, a plan on a compute node, a task.
  const tick = async () => {
    const s = current.current;
    const from = scope;
    if (s.prepare?.id && ACTIVE_PREPARE.has(s.prepare.state)) {
      const before = s.prepare.state;
      try {
        const status = await readPrepare(s.prepare.id);
        if (!ACTIVE_PREPARE.has(status.state) && before !== status.state && s.readiness) {
          await checkReadiness(s.readiness.steps.map((step) => step.step));
        }
      } catch (reason) {
        update(from, (next) => ({ ...next, errors: { ...next.errors, prepare: failureText(reason) } }));
      }
    }
    if (s.pending) {
      try {
        const rows = await readPlans();
        const waiting = rows.find((row) => row.digest === '' && row.plan.id === s.pending!.operationId);
        if (waiting?.state === 'preparation_failed') {
          update(from, (next) => ({ ...next, pending: undefined, errors: { ...next.errors, plan: waiting.detail ?? '' } }));
        } else if (waiting) {
          update(from, (next) =>
            next.pending ? { ...next, pending: { ...next.pending, ...pendingOf(waiting), jobId: waiting.schedulerJobId ?? next.pending.jobId } } : next,
          );
        } else {
          const made = rows
            .filter((row) => row.digest !== '' && row.plan.workflow === workflowId && !s.pending!.known.includes(row.plan.id))
            .sort((a, b) => (b.plan.created ?? 0) - (a.plan.created ?? 0))[0];
          if (made) showPlan(made.plan, made.digest, made.confirmed, rows, s.plan?.byAgent ?? false, true);
        }
      } catch (reason) {
        update(from, (next) => ({ ...next, errors: { ...next.errors, plan: failureText(reason) } }));
      }
    }
    if (s.task && !FINISHED_TASK.has(s.task.state) && s.plan) {
      try {
        const rows = await readPlans();
        const row = rows.find((each) => each.plan.id === s.plan!.value.id);
        if (row?.task) {
          const task = taskOf(row.task);
          update(from, (next) => ({ ...next, task }));
          if (task.state !== 'queued') await readLog(from, task.id);
          if (FINISHED_TASK.has(task.state)) {
            current.current = { ...current.current, task };
            await loadResult();
          }
        }
      } catch (reason) {
        update(from, (next) => ({ ...next, errors: { ...next.errors, task: failureText(reason) } }));
      }
    }
  };

  const following =
    (state.prepare?.id !== undefined && ACTIVE_PREPARE.has(state.prepare.state)) ||
    state.pending !== undefined ||
    (state.task !== undefined && !FINISHED_TASK.has(state.task.state));
  usePoll(tick, following ? POLL_MS : undefined, [scope], { immediate: false });

  // A task that had finished before the page looked: its results at once,
  // and for one that stopped short, the end of its log.
  useEffect(() => {
    const task = state.task;
    if (!task || !FINISHED_TASK.has(task.state)) return;
    if (!state.result && !state.busy.result && !state.errors.result) void loadResult();
    if (state.log === undefined && STOPPED_SHORT.has(task.state)) void readLog(scope, task.id);
  }, [state.task?.state]);

  // A plan made on this page is checked against the page's choices when it is found again.
  useEffect(() => {
    if (state.plan && serverId && workflowId) keepMadeFrom(serverId, workflowId, state.plan.value.id, state.madeFrom);
  }, [state.plan?.value.id, state.madeFrom]);

  return {
    state,
    checkPlacement,
    confirmPlacement,
    checkReadiness,
    startPrepare,
    cancelPrepare,
    makePlan,
    pickUp,
    confirm,
    cancelTask,
    resume,
    loadResult,
  };
}

// A task's states that end it before its last step: it can be resumed.
export const STOPPED_SHORT = new Set(['failed', 'invalid_result', 'cancelled', 'interrupted', 'partial']);

function taskOf(task: NonNullable<PlanRow['task']>): TaskState {
  const progress: Record<string, StepProgress> = {};
  for (const [step, value] of Object.entries(task.progress ?? {})) {
    if (value && typeof value === 'object') progress[step] = value as StepProgress;
  }
  return { id: task.id, state: task.state, detail: task.detail, progress, jobId: task.schedulerJobId ?? undefined };
}

// What a plan row still being made says of its making: its state and the batch job's.
function pendingOf(row: PlanRow): Omit<PendingPlan, 'operationId' | 'known'> {
  return {
    state: row.state,
    detail: row.detail,
    jobId: row.schedulerJobId ?? undefined,
    slurmState: row.schedulerState ?? undefined,
    readBytes: row.readBytes,
    totalBytes: row.totalBytes,
  };
}
