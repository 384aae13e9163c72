// From the user's choices to the runner's plan body, and from two plans to
// what changed between them.
import type { PlanRow, PlanValue } from '../../bridge/generated/compute_actions';
import { inRunOrder, sameValue, stepFields } from './catalog';
import type { Workflow } from './catalog';

// What the user changed on a step, by target and key.
export interface StepEdits {
  parameters: Record<string, unknown>;
  configs: Record<string, unknown>;
}

export interface Choices {
  serverId: string;
  input: string;
  prefix: string;
  steps: string[];
  edits: Record<string, StepEdits>;
  cpu?: number | undefined;
  memoryMb?: number | undefined;
  timeoutSeconds?: number | undefined;
}

export interface PlanBody {
  workflow: string;
  input: string;
  steps: string[];
  prefix?: string;
  parameters: Record<string, Record<string, unknown>>;
  configs: Record<string, Record<string, unknown>>;
  cpu?: number;
  memoryMb?: number;
  timeoutSeconds?: number;
}

// The body of "workflow_validate" and "workflow_plan": the chosen steps in
// run order and, for those steps only, the values that differ from the
// catalogue's, so that the runner's own defaults apply to the rest.
export function planBody(workflow: Workflow, choices: Choices): PlanBody {
  const steps = inRunOrder(workflow, choices.steps);
  const body: PlanBody = { workflow: workflow.id, input: choices.input.trim(), steps, parameters: {}, configs: {} };
  const prefix = choices.prefix.trim();
  if (prefix) body.prefix = prefix;
  for (const id of steps) {
    const step = workflow.steps.find((each) => each.id === id)!;
    const edits = choices.edits[id];
    if (!edits) continue;
    for (const field of stepFields(step)) {
      const given = edits[field.target];
      if (!(field.key in given)) continue;
      const value = given[field.key];
      if (value === null || value === undefined || sameValue(value, field.automatic ? undefined : field.initial)) continue;
      (body[field.target][id] ??= {})[field.key] = value;
    }
  }
  if (choices.cpu !== undefined) body.cpu = choices.cpu;
  if (choices.memoryMb !== undefined) body.memoryMb = choices.memoryMb;
  if (choices.timeoutSeconds !== undefined) body.timeoutSeconds = choices.timeoutSeconds;
  return body;
}

// Required parameters of the chosen steps still without a value.
export function missingRequired(workflow: Workflow, choices: Choices): { step: string; key: string; label: string }[] {
  const missing: { step: string; key: string; label: string }[] = [];
  for (const id of inRunOrder(workflow, choices.steps)) {
    const step = workflow.steps.find((each) => each.id === id)!;
    for (const field of stepFields(step)) {
      if (!field.required || field.automatic) continue;
      const given = choices.edits[id]?.[field.target];
      const value = given && field.key in given ? given[field.key] : field.initial;
      if (value === null || value === undefined || value === '' || (Array.isArray(value) && value.length === 0))
        missing.push({ step: id, key: field.key, label: field.label });
    }
  }
  return missing;
}

// A stored plan as the runner answers it (only what the pages read), and one
// row of "workflow_plans" (a stored plan with its task, or a preparation
// still under way on a cluster): declared with the actions.
export type { PlanRow, PlanValue } from '../../bridge/generated/compute_actions';

export type Change =
  | { kind: 'stepAdded' | 'stepRemoved'; step: string }
  | { kind: 'value'; step: string; target: 'parameters' | 'configs'; key: string; before: unknown; after: unknown }
  | { kind: 'input'; before: string; after: string }
  | { kind: 'inputFiles'; before: number; after: number }
  | { kind: 'prefix'; before: string; after: string }
  | { kind: 'resource'; key: 'cpu' | 'memoryMb' | 'timeoutSeconds'; before: unknown; after: unknown }
  | { kind: 'environment'; step: string }
  | { kind: 'code' };

function valueChanges(step: string, target: 'parameters' | 'configs', before: Record<string, unknown>, after: Record<string, unknown>): Change[] {
  const keys = [...new Set([...Object.keys(before), ...Object.keys(after)])].sort();
  return keys
    .filter((key) => !sameValue(before[key], after[key]))
    .map((key) => ({ kind: 'value', step, target, key, before: before[key] ?? null, after: after[key] ?? null }));
}

const fileKey = (file: { path?: string; size?: number; sha256?: string; mtime?: number }) =>
  `${file.path ?? ''}\u0000${file.size ?? ''}\u0000${file.sha256 ?? ''}\u0000${file.mtime ?? ''}`;

// What the new plan does differently from the one before it.
export function planChanges(before: PlanValue, after: PlanValue): Change[] {
  const changes: Change[] = [];
  const had = new Set(before.steps);
  const has = new Set(after.steps);
  for (const step of after.steps) if (!had.has(step)) changes.push({ kind: 'stepAdded', step });
  for (const step of before.steps) if (!has.has(step)) changes.push({ kind: 'stepRemoved', step });
  for (const step of after.steps) {
    if (!had.has(step)) continue;
    for (const target of ['parameters', 'configs'] as const)
      changes.push(...valueChanges(step, target, before[target]?.[step] ?? {}, after[target]?.[step] ?? {}));
  }
  const beforeInput = before.input?.path ?? '';
  const afterInput = after.input?.path ?? '';
  if (beforeInput !== afterInput || (before.input?.source ?? null) !== (after.input?.source ?? null))
    changes.push({ kind: 'input', before: beforeInput, after: afterInput });
  else {
    const beforeFiles = (before.input?.files ?? []).map(fileKey).sort();
    const afterFiles = (after.input?.files ?? []).map(fileKey).sort();
    if (!sameValue(beforeFiles, afterFiles))
      changes.push({ kind: 'inputFiles', before: beforeFiles.length, after: afterFiles.length });
  }
  if ((before.prefix ?? '') !== (after.prefix ?? ''))
    changes.push({ kind: 'prefix', before: before.prefix ?? '', after: after.prefix ?? '' });
  for (const key of ['cpu', 'memoryMb', 'timeoutSeconds'] as const) {
    if (!sameValue(before.resources?.[key], after.resources?.[key]))
      changes.push({ kind: 'resource', key, before: before.resources?.[key] ?? null, after: after.resources?.[key] ?? null });
  }
  for (const step of after.steps) {
    if (!had.has(step)) continue;
    const image = after.environments?.[step] ?? null;
    const previous = before.environments?.[step] ?? null;
    const boundNow = image ? after.bindings?.[image] : undefined;
    const boundThen = previous ? before.bindings?.[previous] : undefined;
    if (image !== previous || !sameValue(boundNow, boundThen)) changes.push({ kind: 'environment', step });
  }
  if (
    before.engineHash !== after.engineHash ||
    before.bundleDigest !== after.bundleDigest ||
    before.catalogVersion !== after.catalogVersion
  )
    changes.push({ kind: 'code' });
  return changes;
}

// The newest stored plan of the same workflow before this one.
export function previousPlan(rows: PlanRow[], current: PlanValue): PlanValue | undefined {
  return rows
    .filter((row) => row.digest !== '' && row.plan.workflow === current.workflow && row.plan.id !== current.id)
    .filter((row) => (row.plan.created ?? 0) <= (current.created ?? Number.POSITIVE_INFINITY))
    .sort((a, b) => (b.plan.created ?? 0) - (a.plan.created ?? 0))[0]?.plan;
}

// A task's states the runner reports once it can run no further.
export const FINISHED_TASK = new Set(['complete', 'partial', 'failed', 'invalid_result', 'cancelled', 'interrupted', 'succeeded']);
