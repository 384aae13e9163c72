// What the user chose for each workflow, kept while the program runs: leaving
// a workflow (for the list or another pane) and coming back finds its steps,
// parameters and data as they were. The data folder, prefix and resources
// belong to a server as well, so another server starts from its own.
import type { StepEdits } from './plan';

export type WorkflowTab = 'steps' | 'data' | 'environment' | 'run';

export interface KeptSteps {
  serverId: string;
  steps: string[];
  edits: Record<string, StepEdits>;
  // The tab the workflow was left on.
  tab: WorkflowTab;
}

export interface KeptData {
  input: string;
  prefix: string;
  cpu: string;
  memoryGb: string;
  timeHours: string;
}

const steps = new Map<string, KeptSteps>();
const data = new Map<string, KeptData>();
// The body the shown plan was made from, by server and workflow, so that a
// plan found again after leaving is still checked against the page's choices.
const madeFrom = new Map<string, { plan: string; body: string }>();

// How far down the list of workflows was scrolled when one of them opened.
let listTop = 0;

const scope = (serverId: string, workflowId: string) => `${serverId}\u0000${workflowId}`;

export const keptSteps = (workflowId: string): KeptSteps | undefined => steps.get(workflowId);
export const keepSteps = (workflowId: string, kept: KeptSteps) => void steps.set(workflowId, kept);
export const keptData = (serverId: string, workflowId: string): KeptData | undefined => data.get(scope(serverId, workflowId));
export const keepData = (serverId: string, workflowId: string, kept: KeptData) => void data.set(scope(serverId, workflowId), kept);
export const keptMadeFrom = (serverId: string, workflowId: string, plan: string): string | undefined => {
  const kept = madeFrom.get(scope(serverId, workflowId));
  return kept?.plan === plan ? kept.body : undefined;
};
export const keepMadeFrom = (serverId: string, workflowId: string, plan: string, body: string | undefined) => {
  if (body === undefined) madeFrom.delete(scope(serverId, workflowId));
  else madeFrom.set(scope(serverId, workflowId), { plan, body });
};
export const keptListTop = () => listTop;
export const keepListTop = (top: number) => {
  listTop = top;
};
