import { describe, expect, it } from 'vitest';
import { act, renderHook } from '@testing-library/preact';
import type { WorkflowCalls } from '../../src/panes/workflow/calls';
import { useWorkflowMarks, workflowMarks } from '../../src/panes/workflow/marks';
import type { PlanRow } from '../../src/panes/workflow/plan';

const row = (workflow: string, digest: string, task: unknown = null, state?: string) =>
  ({ plan: { id: `${workflow}-${digest}`, workflow }, digest, task, ...(state ? { state } : {}) }) as unknown as PlanRow;

describe('workflow marks', () => {
  it.each([
    ['a plan being prepared', [row('rnaseq', '')], { rnaseq: 'running' }],
    ['a failed preparation', [row('rnaseq', '', null, 'preparation_failed')], {}],
    ['a plan made, not run', [row('rnaseq', 'd1')], { rnaseq: 'plan' }],
    ['a running task beside a declined plan', [row('rnaseq', 'd1'), row('rnaseq', 'd2', { state: 'running' })], { rnaseq: 'running' }],
    ['a finished task', [row('rnaseq', 'd2', { state: 'complete' })], { rnaseq: 'plan' }],
    ['no workflow named', [{ plan: { id: 'x' }, digest: 'd' } as unknown as PlanRow], {}],
  ])('marks %s', (_what, rows, expected) => {
    expect(workflowMarks(rows)).toEqual(expected);
  });

  // Coming back to the list after confirming a plan, the mark of the list's
  // earlier showing ("plan") must not stand in for the servers' new answer.
  it('marks nothing from an earlier showing of the list until the servers answer again', async () => {
    const answers: ((rows: unknown) => void)[] = [];
    // Answers a pending call, then lets its promises settle.
    const answer = (rows: PlanRow[]) =>
      act(async () => {
        answers.shift()!(rows);
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
    const calls = {
      operation: () => new Promise<unknown>((resolve) => answers.push(resolve)),
    } as unknown as WorkflowCalls;
    const { result, rerender } = renderHook((props: { ids: string[] }) => useWorkflowMarks(calls, props.ids), {
      initialProps: { ids: ['s1'] },
    });
    await answer([row('rnaseq', 'd1')]);
    expect(result.current).toEqual({ rnaseq: 'plan' });

    rerender({ ids: [] });
    expect(result.current).toEqual({});
    rerender({ ids: ['s1'] });
    expect(result.current).toEqual({});
    await answer([row('rnaseq', 'd1'), row('rnaseq', 'd2', { state: 'running' })]);
    expect(result.current).toEqual({ rnaseq: 'running' });
  });
});
