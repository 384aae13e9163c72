// "定制化AI": a workflow handed to the agent. The user picks the workflow,
// the project and, if they like, the server, data folder and steps; a new
// conversation of that project is bound to the workflow ("workflow.select")
// and the chat view opens on it.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Workspace } from '../bridge/dsh';
import { failureText } from '../bridge/native';
import { useT } from '../i18n';
import { Button, Card, Checkbox, Notice } from '../ui/controls';
import { PaneHeader } from './settings/common';
import { defaultSelection, inRunOrder } from './workflow/catalog';
import type { Workflow } from './workflow/catalog';
import { nativeWorkflowCalls } from './workflow/calls';
import type { WorkflowCalls } from './workflow/calls';
import { absoluteFolder } from './workflow/answers';
import { StepList } from './workflow/StepList';
import { useCatalog, useWorkflowWords } from './workflow/use_catalog';
import { CatalogWaiting, WorkflowGrid } from './workflow/WorkflowGrid';

export function AgentWorkflowPane(props: { calls?: WorkflowCalls; onOpenChat: (sessionId: string) => void }) {
  const t = useT();
  const calls = props.calls ?? nativeWorkflowCalls;
  const { catalog, error, hosts, reload } = useCatalog(calls);
  const words = useWorkflowWords();
  const [workflowId, setWorkflowId] = useState<string | undefined>(undefined);
  const [projects, setProjects] = useState<Workspace[] | undefined>(undefined);
  const [projectId, setProjectId] = useState('');
  const [withChoices, setWithChoices] = useState(false);
  const [serverId, setServerId] = useState('');
  const [input, setInput] = useState('');
  const [steps, setSteps] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | undefined>(undefined);
  // A conversation made for an attempt whose binding was refused: still
  // unbound, so the next attempt in the same project uses it.
  const [unbound, setUnbound] = useState<{ projectId: string; sessionId: string } | undefined>(undefined);

  useEffect(() => {
    calls
      .workspaces()
      .then((list) => {
        const items = (Array.isArray(list.items) ? list.items : []).filter((item) => typeof item?.workspaceId === 'string');
        setProjects(items);
        if (items[0]) setProjectId(items[0].workspaceId);
      })
      .catch(() => setProjects([]));
  }, []);

  const pick = (next: Workflow) => {
    setWorkflowId(next.id);
    setSteps(defaultSelection(next));
    setProblem(undefined);
  };

  const workflow = catalog?.workflows.find((each) => each.id === workflowId);
  // The chosen workflow's card comes into view below the ten.
  const starter = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (workflowId) starter.current?.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
  }, [workflowId]);
  const inputBad = withChoices && !absoluteFolder(input);

  const start = async () => {
    if (!workflow || !catalog || !projectId) return;
    if (inputBad) {
      setProblem(input.trim() === '' ? t('wf.data.inputMissing') : t('wf.data.inputAbsolute'));
      return;
    }
    setBusy(true);
    setProblem(undefined);
    try {
      const sessionId = unbound?.projectId === projectId ? unbound.sessionId : await calls.newSession(projectId);
      setUnbound({ projectId, sessionId });
      const payload: Record<string, unknown> = { sessionId, workflowId: workflow.id, version: catalog.version };
      if (withChoices) {
        const selection: Record<string, unknown> = {
          workflow: workflow.id,
          version: catalog.version,
          input: input.trim(),
          steps: inRunOrder(workflow, steps),
          parameters: {},
          configs: {},
        };
        if (serverId) selection.serverId = serverId;
        payload.selection = selection;
      }
      await calls.select(payload);
      setUnbound(undefined);
      props.onOpenChat(sessionId);
    } catch (reason) {
      setProblem(failureText(reason));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="pane pane-wide wf-pane">
      <PaneHeader title={t('wf.ai.title')} description={t('wf.ai.description')} />
      {!catalog ? (
        <CatalogWaiting error={error} onRetry={reload} />
      ) : (
        <div class="wf-stack">
          <h2 class="wf-section-title">{t('wf.ai.pick')}</h2>
          <WorkflowGrid workflows={catalog.workflows} onPick={pick} current={workflowId} />
          <div ref={starter}>
          {workflow ? (
            <Card title={words(workflow, t).name} description={t('wf.ai.hint')} testId="wf-ai-start">
              <div class="field">
                <label class="field-label" for="wf-ai-project">
                  {t('wf.ai.project')}
                </label>
                <span class="field-control">
                  <select id="wf-ai-project" value={projectId} disabled={!projects || projects.length === 0} onChange={(event) => setProjectId((event.currentTarget as HTMLSelectElement).value)}>
                    {projects && projects.length === 0 ? <option value="">{t('wf.ai.projectNone')}</option> : null}
                    {(projects ?? []).map((project) => (
                      <option key={project.workspaceId} value={project.workspaceId}>
                        {project.title}
                      </option>
                    ))}
                  </select>
                </span>
              </div>
              <Checkbox checked={withChoices} onChange={setWithChoices}>
                {t('wf.ai.withChoices')}
              </Checkbox>
              {withChoices ? (
                <div class="wf-stack wf-ai-choices">
                  <div class="wf-param-grid">
                    <div class="field">
                      <label class="field-label" for="wf-ai-server">
                        {t('wf.data.server')}
                      </label>
                      <span class="field-control">
                        <select id="wf-ai-server" value={serverId} onChange={(event) => setServerId((event.currentTarget as HTMLSelectElement).value)}>
                          <option value="">{hosts.length === 0 ? t('wf.data.serverNone') : t('wf.data.serverPick')}</option>
                          {hosts.map((host) => (
                            <option key={host.id} value={host.id}>
                              {host.name}
                            </option>
                          ))}
                        </select>
                      </span>
                    </div>
                    <div class={inputBad && input !== '' ? 'field has-error' : 'field'}>
                      <label class="field-label" for="wf-ai-input">
                        {t('wf.data.input')}
                      </label>
                      <span class="field-control">
                        <input id="wf-ai-input" type="text" spellcheck={false} value={input} placeholder="/home/…" onInput={(event) => setInput((event.currentTarget as HTMLInputElement).value)} />
                      </span>
                      <span class="field-hint">{t('wf.data.inputHint')}</span>
                    </div>
                  </div>
                  <StepList workflow={workflow} chosen={steps} onChosen={setSteps} edits={{}} onEdit={() => undefined} withParameters={false} />
                </div>
              ) : null}
              {problem ? <Notice kind="error">{problem}</Notice> : null}
              <div>
                <Button icon="chat" busy={busy} disabled={!projectId} onClick={() => void start()}>
                  {busy ? t('wf.ai.starting') : t('wf.ai.start')}
                </Button>
              </div>
            </Card>
          ) : null}
          </div>
        </div>
      )}
    </section>
  );
}
