// "一体化分析流程": the ten fixed workflows. Pick one, choose its steps and
// parameters, give the data folder and the server, prepare the environment,
// review the plan, confirm it and follow the task to its result files; or
// pick up the plan the agent left last.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useT } from '../i18n';
import { Button, Notice, Tabs } from '../ui/controls';
import { PaneHeader } from './settings/common';
import { defaultSelection, fieldLabel, inRunOrder, stepFields } from './workflow/catalog';
import type { ParameterField, Workflow } from './workflow/catalog';
import { nativeWorkflowCalls } from './workflow/calls';
import type { WorkflowCalls } from './workflow/calls';
import { inboxEntry } from './workflow/answers';
import type { InboxEntry } from './workflow/answers';
import { missingRequired, planBody } from './workflow/plan';
import type { Choices, StepEdits } from './workflow/plan';
import { resultActions } from './workflow/ResultFiles';
import { EnvironmentPanel, RunPanel } from './workflow/RunPanels';
import { DATA_LABELS, dataProblems, DataPanel, emptyDataForm, PlacementCard } from './workflow/SetupPanels';
import type { DataForm } from './workflow/SetupPanels';
import { StepList } from './workflow/StepList';
import { useCatalog, useCatalogWords, useWorkflowWords } from './workflow/use_catalog';
import { CatalogWaiting, WorkflowGrid } from './workflow/WorkflowGrid';
import { useRun } from './workflow/use_run';
import { keepData, keepListTop, keepSteps, keptData, keptListTop, keptSteps } from './workflow/kept';
import type { WorkflowTab } from './workflow/kept';
import { refusalTarget } from './workflow/refusal';
import { resourceFields, runnerResources } from './workflow/resources';
import { useWorkflowMarks } from './workflow/marks';

export function WorkflowPane(props: { calls?: WorkflowCalls } = {}) {
  const t = useT();
  const calls = props.calls ?? nativeWorkflowCalls;
  const { catalog, error, hosts, reload } = useCatalog(calls);
  const words = useWorkflowWords();
  const catalogWords = useCatalogWords();
  const [workflowId, setWorkflowId] = useState<string | undefined>(undefined);
  const [tab, setTab] = useState<WorkflowTab>('steps');
  const [steps, setSteps] = useState<string[]>([]);
  const [edits, setEdits] = useState<Record<string, StepEdits>>({});
  const [form, setForm] = useState<DataForm>(emptyDataForm());
  const [inbox, setInbox] = useState<InboxEntry | undefined>(undefined);
  const [inboxNote, setInboxNote] = useState<string | undefined>(undefined);
  const workflow = catalog?.workflows.find((each) => each.id === workflowId);
  const run = useRun(calls, form.serverId, workflowId ?? '');

  useEffect(() => {
    calls
      .operation('', 'workflow_inbox', {})
      .then((value) => setInbox(inboxEntry(value)))
      .catch(() => setInbox(undefined));
  }, []);

  // One server: it is chosen for the user.
  useEffect(() => {
    if (!form.serverId && hosts.length === 1) setForm((previous) => ({ ...previous, serverId: hosts[0]!.id }));
  }, [hosts]);

  // The pane's scrolling area: the list is found there again as it was left.
  const pane = useRef<HTMLElement>(null);
  const scroller = () => pane.current?.closest<HTMLElement>('.content') ?? null;
  const leftFrom = useRef<string | undefined>(undefined);
  const open = (id: string) => {
    if (!workflowId) keepListTop(scroller()?.scrollTop ?? 0);
    setWorkflowId(id);
  };

  // A workflow opens as the user left it, at the tab they left it on, or
  // from its own defaults: nothing of another workflow's data comes with it.
  const pick = (next: Workflow) => {
    const kept = keptSteps(next.id);
    const serverId = kept?.serverId || (hosts.length === 1 ? hosts[0]!.id : form.serverId);
    open(next.id);
    setSteps(kept?.steps ?? defaultSelection(next));
    setEdits(kept?.edits ?? {});
    setForm({ ...emptyDataForm(serverId), ...keptData(serverId, next.id) });
    setTab(kept?.tab ?? 'steps');
  };

  // Back at the list: where it was scrolled to, the workflow just left in focus.
  const back = () => {
    leftFrom.current = workflowId;
    setWorkflowId(undefined);
  };
  useLayoutEffect(() => {
    const left = leftFrom.current;
    if (workflowId || left === undefined || !pane.current) return;
    leftFrom.current = undefined;
    const box = scroller();
    if (box) box.scrollTop = keptListTop();
    pane.current.querySelector<HTMLElement>(`.wf-card[data-workflow="${left}"]`)?.focus({ preventScroll: true });
  }, [workflowId]);

  // What the user chose stays with the workflow and the server.
  useEffect(() => {
    if (!workflowId) return;
    keepSteps(workflowId, { serverId: form.serverId, steps, edits, tab });
    if (form.serverId) {
      const { input, prefix, cpu, memoryGb, timeHours } = form;
      keepData(form.serverId, workflowId, { input, prefix, cpu, memoryGb, timeHours });
    }
  }, [workflowId, steps, edits, form, tab]);

  // Another server: the data kept for this workflow on it, or none.
  const changeForm = (update: (form: DataForm) => DataForm) =>
    setForm((previous) => {
      const next = update(previous);
      if (next.serverId === previous.serverId || !workflowId) return next;
      return { ...emptyDataForm(next.serverId), ...keptData(next.serverId, workflowId) };
    });

  // The opened workflow takes the focus at its name.
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (workflowId) heading.current?.focus();
  }, [workflowId]);

  const edit = (step: string, target: ParameterField['target'], key: string, value: unknown) => {
    setEdits((previous) => {
      const current = previous[step] ?? { parameters: {}, configs: {} };
      const nextTarget = { ...current[target] };
      if (value === undefined) delete nextTarget[key];
      else nextTarget[key] = value;
      return { ...previous, [step]: { ...current, [target]: nextTarget } };
    });
  };

  const choices = (): Choices => ({
    serverId: form.serverId,
    input: form.input,
    prefix: form.prefix,
    steps,
    edits,
    ...runnerResources(form),
  });

  // The agent's plan: its workflow, server and choices on the page, then the plan itself.
  const pickUpInbox = async (entry: InboxEntry) => {
    const chosen = catalog?.workflows.find((each) => each.id === entry.workflow);
    if (!chosen) return;
    const selection = entry.selection ?? {};
    open(chosen.id);
    const given = Array.isArray(selection.steps) ? selection.steps.filter((step): step is string => typeof step === 'string') : [];
    setSteps(given.length > 0 ? inRunOrder(chosen, given) : defaultSelection(chosen));
    const taken: Record<string, StepEdits> = {};
    for (const target of ['parameters', 'configs'] as const) {
      const values = selection[target];
      if (!values || typeof values !== 'object') continue;
      for (const [step, object] of Object.entries(values as Record<string, unknown>)) {
        if (!object || typeof object !== 'object') continue;
        (taken[step] ??= { parameters: {}, configs: {} })[target] = { ...(object as Record<string, unknown>) };
      }
    }
    setEdits(taken);
    const text = (value: unknown) => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '');
    setForm({
      serverId: entry.host,
      input: text(selection.input),
      prefix: text(selection.prefix),
      ...resourceFields(selection),
    });
    setInboxNote(undefined);
    setTab(entry.state === 'needs_environment' ? 'environment' : 'run');
  };

  // Once the page shows the agent's server and workflow, its plan is looked up there.
  const [lookUp, setLookUp] = useState<InboxEntry | undefined>(undefined);
  useEffect(() => {
    if (!lookUp || lookUp.host !== form.serverId || lookUp.workflow !== workflowId || lookUp.state === 'needs_environment') return;
    setLookUp(undefined);
    void run.pickUp(lookUp.id).then((found) => {
      if (found === false) setInboxNote(t('wf.inbox.notFound'));
    });
  }, [lookUp, form.serverId, workflowId]);

  const marks = useWorkflowMarks(calls, workflow ? [] : hosts.map((each) => each.id));

  const header = <PaneHeader title={t('wf.title')} description={t('wf.description')} />;
  if (!catalog) {
    return (
      <section class="pane pane-wide wf-pane">
        {header}
        <CatalogWaiting error={error} onRetry={reload} />
      </section>
    );
  }

  const inboxWorkflow = inbox ? catalog.workflows.find((each) => each.id === inbox.workflow) : undefined;
  const inboxCard =
    inbox && inboxWorkflow ? (
      <div class="wf-inbox" data-testid="wf-inbox">
        <div class="wf-inbox-text">
          <span class="wf-inbox-title">{t('wf.inbox.title')}</span>
          <span class="wf-quiet">
            {t('wf.inbox.body', {
              workflow: words(inboxWorkflow, t).name,
              server: hosts.find((host) => host.id === inbox.host)?.name ?? t('wf.inbox.unknownServer'),
              state: t(`wf.inbox.state.${inbox.state}`),
            })}
          </span>
        </div>
        <Button
          kind="secondary"
          onClick={() => {
            void pickUpInbox(inbox);
            setLookUp(inbox);
          }}
        >
          {t('wf.inbox.open')}
        </Button>
      </div>
    ) : null;

  if (!workflow) {
    return (
      <section class="pane pane-wide wf-pane" ref={pane}>
        {header}
        {inboxCard}
        <WorkflowGrid workflows={catalog.workflows} onPick={pick} marks={marks} />
        <p class="wf-quiet wf-version">{t('wf.version', { version: catalog.version })}</p>
      </section>
    );
  }

  const current = choices();
  const host = hosts.find((each) => each.id === form.serverId);
  const problems = dataProblems(form);
  const blockers = [
    ...(steps.length === 0 ? [t('wf.steps.none')] : []),
    ...Object.entries(problems).map(([field, key]) => t('wf.plan.fieldProblem', { field: t(DATA_LABELS[field as keyof DataForm]), problem: t(key) })),
    ...missingRequired(workflow, current).map((item) =>
      t('wf.plan.missing', { step: catalogWords.stepName(workflow, item.step), label: catalogWords.word(item.label) }),
    ),
  ];
  const body = planBody(workflow, current);
  const { name, about } = words(workflow, t);
  // A refusal of the plan that names a step's field or the data folder shows there too.
  const refused = refusalTarget(workflow, run.state.errors.plan);
  const fieldRefusal = refused?.kind === 'field' ? { ...refused, text: run.state.errors.plan! } : undefined;
  const mark = (label: string, on: boolean) => (on ? `${label} ⚠` : label);
  const fieldCount = steps.reduce((sum, id) => sum + stepFields(workflow.steps.find((step) => step.id === id)!).length, 0);

  return (
    <section class="pane pane-wide wf-pane" ref={pane}>
      <div class="wf-head">
        <Button kind="ghost" icon="arrow-up" class="wf-back" onClick={back}>
          {t('wf.back')}
        </Button>
        <div class="wf-head-text">
          <h1 class="pane-title" data-testid="wf-name" tabIndex={-1} ref={heading}>
            {name}
          </h1>
          <p class="pane-description">{about}</p>
        </div>
      </div>
      {inboxNote ? <Notice kind="warning">{inboxNote}</Notice> : null}
      <Tabs<WorkflowTab>
        label={name}
        value={tab}
        onChange={setTab}
        options={[
          { value: 'steps', label: mark(`${t('wf.tab.steps')} · ${steps.length}`, fieldRefusal !== undefined) },
          { value: 'data', label: mark(t('wf.tab.data'), refused?.kind === 'input') },
          { value: 'environment', label: t('wf.tab.environment') },
          { value: 'run', label: t('wf.tab.run') },
        ]}
      />
      <div class="wf-tab" role="tabpanel" data-tab={tab} data-fields={fieldCount}>
        {tab === 'steps' ? (
          <div class="card wf-card-plain">
            <div class="card-body">
              <p class="wf-quiet">{t('wf.steps.hint')}</p>
              <StepList
                workflow={workflow}
                chosen={steps}
                onChosen={setSteps}
                edits={edits}
                onEdit={edit}
                refused={fieldRefusal}
                files={{ serverId: form.serverId, input: form.input }}
              />
            </div>
          </div>
        ) : null}
        {tab === 'data' ? (
          <div class="wf-stack">
            <DataPanel
              form={form}
              onForm={changeForm}
              hosts={hosts}
              templates={workflow.templates}
              showProblems={form.input !== '' || form.prefix !== '' || form.cpu !== '' || form.memoryGb !== '' || form.timeHours !== ''}
              inputRefused={refused?.kind === 'input' ? run.state.errors.plan : undefined}
            />
            <PlacementCard
              placement={run.state.placement}
              busy={run.state.busy.placement === true}
              error={run.state.errors.placement}
              disabled={!form.serverId}
              onCheck={() => void run.checkPlacement()}
              onConfirm={(mode, text) => void run.confirmPlacement(mode, text)}
            />
          </div>
        ) : null}
        {tab === 'environment' ? (
          <EnvironmentPanel
            workflow={workflow}
            run={run.state}
            hasServer={form.serverId !== ''}
            onReadiness={() => void run.checkReadiness(body.steps)}
            onPrepare={() => void run.startPrepare({ steps: body.steps, parameters: body.parameters, configs: body.configs })}
            onCancel={() => void run.cancelPrepare()}
          />
        ) : null}
        {tab === 'run' ? (
          <RunPanel
            workflow={workflow}
            run={run.state}
            workflowName={name}
            serverName={host?.name ?? form.serverId}
            blockers={blockers}
            toEnvironment={refused?.kind === 'environment' ? () => setTab('environment') : undefined}
            refusedField={
              fieldRefusal
                ? t('wf.refused.named', {
                    step: catalogWords.stepName(workflow, fieldRefusal.step),
                    label: catalogWords.word(fieldLabel(workflow, fieldRefusal.step, fieldRefusal.target, fieldRefusal.key) ?? fieldRefusal.key),
                    problem: t(`wf.refused.${fieldRefusal.problem}`),
                  })
                : undefined
            }
            toField={fieldRefusal ? () => setTab('steps') : undefined}
            toData={refused?.kind === 'input' ? () => setTab('data') : undefined}
            stale={run.state.madeFrom !== undefined && run.state.madeFrom !== JSON.stringify(body)}
            onPlan={() => void run.makePlan(body)}
            onConfirm={() => void run.confirm()}
            onPlacement={() => void run.checkPlacement()}
            onCancelTask={() => void run.cancelTask()}
            onResume={() => void run.resume()}
            onResult={(offset) => void run.loadResult(offset)}
            results={run.state.task ? resultActions(calls, form.serverId, run.state.task.id) : undefined}
          />
        ) : null}
      </div>
    </section>
  );
}
