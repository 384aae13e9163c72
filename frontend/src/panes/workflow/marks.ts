// Which workflows have a plan or a task under way on the user's servers,
// for the list of workflows to show.
import { useEffect, useState } from 'preact/hooks';
import type { WorkflowCalls } from './calls';
import { planRows } from './answers';
import { FINISHED_TASK } from './plan';
import type { PlanRow } from './plan';

export type WorkflowMark = 'running' | 'plan';

export function workflowMarks(rows: PlanRow[], into: Record<string, WorkflowMark> = {}): Record<string, WorkflowMark> {
  for (const row of rows) {
    const workflow = row.plan.workflow;
    if (typeof workflow !== 'string') continue;
    const running =
      (row.digest === '' && row.state !== 'preparation_failed') || (row.task !== null && row.task !== undefined && !FINISHED_TASK.has(row.task.state));
    if (running) into[workflow] = 'running';
    else if (row.digest !== '' && into[workflow] === undefined) into[workflow] = 'plan';
  }
  return into;
}

// Asked once each time the list shows; a server that does not answer marks
// nothing. Until the answers of this showing come, nothing is marked: the
// marks of an earlier showing may no longer hold (a plan since confirmed runs).
export function useWorkflowMarks(calls: WorkflowCalls, serverIds: string[]): Record<string, WorkflowMark> {
  const [marks, setMarks] = useState<Record<string, WorkflowMark>>({});
  const key = serverIds.join('\u0000');
  useEffect(() => {
    setMarks({});
    if (serverIds.length === 0) return;
    let alive = true;
    void Promise.all(
      serverIds.map((id) =>
        calls.operation(id, 'workflow_plans', {}).then(
          (answer) => planRows(answer),
          () => [] as PlanRow[],
        ),
      ),
    ).then((all) => {
      if (!alive) return;
      // Keyed by what a server sends: no inherited members to collide with.
      const found: Record<string, WorkflowMark> = Object.create(null) as Record<string, WorkflowMark>;
      for (const rows of all) workflowMarks(rows, found);
      setMarks(found);
    });
    return () => {
      alive = false;
    };
  }, [key]);
  return marks;
}
