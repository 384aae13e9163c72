// "课题研究": per project a topic and its evidence, a generated analysis (a
// graph of questions, papers, methods and findings, and suggestions), and
// the hand-off of a suggestion to the project's main conversation.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useLanguage, useT } from '../../i18n';
import { Button, IconButton, Notice } from '../../ui/controls';
import { failureText } from '../../bridge/native';
import { PaneHeader } from '../settings/common';
import type { Project } from '../chat/projects';
import { nativeResearchCalls } from './calls';
import type { ResearchCalls } from './calls';
import {
  EVIDENCE_KINDS, EVIDENCE_MAX, HandoffIds, TOPIC_MAX, edited, evidenceProblem, handoffContext, handoffOutcome, handoffSummary,
  nextEvidenceId, planOf, progressOf, withAnalysis,
} from './plan';
import type { Analysis, Evidence, EvidenceKind, Progress, ResearchState, Suggestion } from './plan';
import { ResearchGraph } from './ResearchGraph';

interface Running {
  requestId: string;
  project: string;
  // When it started (ms since the epoch), for the seconds waited.
  startedAt: number;
}

// What the last generation came to, until the plan or the project changes.
type Outcome = 'saved' | 'cancelled';

type HandoffState = { busy: true } | { busy: false; outcome: 'accepted' | 'notReady' | 'failed' };

export function ResearchView(props: { calls?: ResearchCalls; onOpenChat?: (sessionId: string) => void }) {
  const calls = props.calls ?? nativeResearchCalls;
  const t = useT();
  const language = useLanguage();
  const [projects, setProjects] = useState<Project[] | undefined>(undefined);
  const [projectsError, setProjectsError] = useState<string | undefined>(undefined);
  const [project, setProject] = useState<Project | undefined>(undefined);
  const [plan, setPlan] = useState<ResearchState | undefined>(undefined);
  const [loadError, setLoadError] = useState<string | undefined>(undefined);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | undefined>(undefined);
  const [running, setRunning] = useState<Running | undefined>(undefined);
  const [progress, setProgress] = useState<Progress | undefined>(undefined);
  const [generateError, setGenerateError] = useState<string | undefined>(undefined);
  const [outcome, setOutcome] = useState<Outcome | undefined>(undefined);
  const [now, setNow] = useState(() => Date.now());
  const [handoffs, setHandoffs] = useState<Record<string, HandoffState>>({});
  const runningRef = useRef<Running | undefined>(undefined);
  const planRef = useRef<ResearchState | undefined>(undefined);
  planRef.current = plan;
  const projectRef = useRef<string | undefined>(undefined);
  projectRef.current = project?.path;
  const handoffIds = useRef(new HandoffIds(calls.newId));

  useEffect(() => {
    calls.projects().then(
      (list) => setProjects(list.filter((each) => each.path !== '')),
      (reason: unknown) => setProjectsError(failureText(reason)),
    );
  }, []);

  // A generation that is still running when its project is left (another
  // project, another view) is stopped; its answer is no longer wanted.
  const stopRunning = (): boolean => {
    const current = runningRef.current;
    if (!current) return false;
    runningRef.current = undefined;
    setRunning(undefined);
    setProgress(undefined);
    calls.research('cancel', { requestId: current.requestId }).catch(() => undefined);
    return true;
  };
  useEffect(() => () => void stopRunning(), []);
  // The user's stop says so at once; the native side's answer is not awaited.
  const cancel = () => {
    if (stopRunning()) setOutcome('cancelled');
  };

  // The seconds waited count on while a generation runs.
  useEffect(() => {
    if (!running) return undefined;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running]);

  // Progress events may come out of order: the count shown never goes back.
  useEffect(
    () =>
      calls.events((event) => {
        const current = runningRef.current;
        if (!current) return;
        const next = progressOf(event, current.requestId);
        if (next) setProgress((before) => ({ ...next, receivedChars: Math.max(before?.receivedChars ?? 0, next.receivedChars) }));
      }),
    [],
  );

  const openProject = (path: string) => {
    stopRunning();
    const chosen = projects?.find((each) => each.path === path);
    setProject(chosen);
    projectRef.current = chosen?.path;
    setPlan(undefined);
    setLoadError(undefined);
    setSaveError(undefined);
    setGenerateError(undefined);
    setOutcome(undefined);
    setHandoffs({});
    setDirty(false);
    if (!chosen) return;
    calls.research('load', { project: chosen.path }).then(
      (value) => {
        if (projectRef.current === chosen.path) setPlan(planOf(value));
      },
      (reason: unknown) => {
        if (projectRef.current === chosen.path) setLoadError(failureText(reason));
      },
    );
  };

  const change = (next: Partial<Pick<ResearchState, 'topic' | 'evidence'>>) => {
    if (!plan) return;
    setPlan(edited(plan, next));
    setDirty(true);
    setSaveError(undefined);
    setOutcome(undefined);
  };

  const store = async (state: ResearchState, expectedRevision: number, folder: string): Promise<boolean> => {
    setSaving(true);
    setSaveError(undefined);
    try {
      const stored = planOf(await calls.research('save', { project: folder, expectedRevision, state }));
      if (projectRef.current === folder) {
        setPlan(stored);
        setDirty(false);
      }
      return true;
    } catch (reason) {
      setSaveError(failureText(reason));
      return false;
    } finally {
      setSaving(false);
    }
  };

  const generate = async () => {
    if (!plan || !project || running) return;
    const started = plan;
    const requestId = calls.newId();
    const run = { requestId, project: project.path, startedAt: Date.now() };
    runningRef.current = run;
    setRunning(run);
    setNow(run.startedAt);
    setGenerateError(undefined);
    setOutcome(undefined);
    setProgress({ phase: 'connecting', receivedChars: 0 });
    let analysis: Analysis;
    try {
      analysis = (await calls.research('generate', {
        project: project.path, requestId, topic: started.topic.trim(), evidence: started.evidence, lang: language,
      })) as Analysis;
    } catch (reason) {
      if (runningRef.current === run) {
        runningRef.current = undefined;
        setRunning(undefined);
        setProgress(undefined);
        setGenerateError(failureText(reason));
      }
      return;
    }
    if (runningRef.current !== run) return;
    runningRef.current = undefined;
    setRunning(undefined);
    setProgress(undefined);
    // Saved against the revision the generation started from, so that a plan
    // changed meanwhile (here or in another window) is not overwritten; edits
    // made here since then keep the analysis marked out of date.
    const current = planRef.current ?? started;
    const changed = current.topic !== started.topic || JSON.stringify(current.evidence) !== JSON.stringify(started.evidence);
    const next = { ...withAnalysis(current, analysis), analysisStale: changed };
    setPlan(next);
    setDirty(true);
    const saved = await store({ ...next, revision: started.revision }, started.revision, run.project);
    if (saved && projectRef.current === run.project) setOutcome('saved');
  };

  const handOff = async (suggestion: Suggestion) => {
    if (!plan || !project) return;
    setHandoffs((all) => ({ ...all, [suggestion.id]: { busy: true } }));
    const finish = (outcome: 'accepted' | 'notReady' | 'failed') =>
      setHandoffs((all) => ({ ...all, [suggestion.id]: { busy: false, outcome } }));
    try {
      const sessionId = project.conversations[0]?.sessionId ?? (await calls.newSession(project.workspaceId));
      const summary = handoffSummary(suggestion.title);
      const context = handoffContext(plan, suggestion);
      const requestId = handoffIds.current.for(sessionId, summary, context);
      const answer = await calls.handoff({ sessionId, summary, context, requestId, project: project.path });
      const outcome = handoffOutcome({ answer });
      finish(outcome);
      if (outcome === 'accepted') props.onOpenChat?.(sessionId);
    } catch (reason) {
      finish(handoffOutcome({ error: failureText(reason) }));
    }
  };

  return (
    <section class="pane research-pane" data-testid="research-view">
      <PaneHeader title={t('nav.research')} description={t('research.description')} />
      <label class="research-field">
        <span class="research-label">{t('research.project')}</span>
        <select
          class="input"
          data-testid="research-project"
          value={project?.path ?? ''}
          disabled={projects === undefined}
          onChange={(event) => openProject((event.currentTarget as HTMLSelectElement).value)}
        >
          <option value="">{projects === undefined ? t('research.projectsLoading') : t('research.projectChoose')}</option>
          {(projects ?? []).map((each) => (
            <option key={each.workspaceId} value={each.path}>
              {each.title ? `${each.title} — ${each.path}` : each.path}
            </option>
          ))}
        </select>
      </label>
      {projectsError ? <Notice kind="error">{projectsError}</Notice> : null}
      {projects !== undefined && projects.length === 0 ? <p class="research-quiet">{t('research.noProjects')}</p> : null}
      {loadError ? <Notice kind="error" testId="research-load-error">{loadError}</Notice> : null}
      {project && !plan && !loadError ? <p class="research-quiet">{t('research.loading')}</p> : null}
      {plan ? (
        <PlanEditor
          plan={plan}
          onChange={change}
          locked={running !== undefined}
        />
      ) : null}
      {plan ? (
        <div class="research-actions">
          <Button kind="secondary" busy={saving} disabled={!dirty || running !== undefined} onClick={() => void store(plan, plan.revision, project!.path)} data-testid="research-save">
            {t('research.save')}
          </Button>
          {running ? (
            <Button kind="danger" onClick={cancel} data-testid="research-cancel">{t('research.cancel')}</Button>
          ) : (
            <Button icon="spark" disabled={saving} onClick={() => void generate()} data-testid="research-generate">
              {plan.analysis ? t('research.regenerate') : t('research.generate')}
            </Button>
          )}
          {progress && running ? (
            <span class="research-progress" role="status" data-testid="research-progress">
              {t(`research.phase.${progress.phase}`)}
              {` · ${t('research.waited', { count: Math.max(0, Math.floor((now - running.startedAt) / 1000)) })}`}
              {progress.receivedChars > 0 ? ` · ${t('research.received', { count: progress.receivedChars })}` : ''}
            </span>
          ) : null}
          {!dirty && plan.revision > 0 && !saving ? <span class="research-quiet">{t('research.saved')}</span> : null}
        </div>
      ) : null}
      {outcome === 'saved' ? <Notice kind="success" testId="research-outcome">{t('research.updated')}</Notice> : null}
      {outcome === 'cancelled' ? <Notice kind="info" testId="research-outcome">{t('research.cancelled')}</Notice> : null}
      {saveError ? <Notice kind="error" testId="research-save-error">{saveError}</Notice> : null}
      {generateError ? <Notice kind="error" testId="research-generate-error">{generateError}</Notice> : null}
      {plan?.analysis ? (
        <AnalysisView
          analysis={plan.analysis}
          stale={plan.analysisStale}
          evidence={plan.evidence}
          handoffs={handoffs}
          onHandOff={(suggestion) => void handOff(suggestion)}
        />
      ) : null}
    </section>
  );
}

function PlanEditor(props: { plan: ResearchState; onChange: (change: Partial<Pick<ResearchState, 'topic' | 'evidence'>>) => void; locked: boolean }) {
  const t = useT();
  const { plan } = props;
  const [kind, setKind] = useState<EvidenceKind>('paper');
  const [title, setTitle] = useState('');
  const [detail, setDetail] = useState('');
  const [url, setUrl] = useState('');
  const [problem, setProblem] = useState<string | undefined>(undefined);
  const topicLength = Array.from(plan.topic).length;
  // The item being changed in the form, or none while a new one is added.
  const [editing, setEditing] = useState<string | undefined>(undefined);
  const clear = () => {
    setEditing(undefined);
    setTitle('');
    setDetail('');
    setUrl('');
    setProblem(undefined);
  };
  const startEdit = (item: Evidence) => {
    setEditing(item.id);
    setKind(item.kind);
    setTitle(item.title);
    setDetail(item.detail);
    setUrl(item.url ?? '');
    setProblem(undefined);
  };
  const add = () => {
    const found = evidenceProblem({ title, detail, url });
    if (found) {
      setProblem(found);
      return;
    }
    const before = plan.evidence.find((each) => each.id === editing);
    // A changed item keeps its id (the analysis cites it) and its other references.
    const item: Evidence = { ...(before ?? {}), id: before?.id ?? nextEvidenceId(plan.evidence), kind, title: title.trim(), detail: detail.trim() };
    if (url.trim() !== '') item.url = url.trim();
    else delete item.url;
    props.onChange({ evidence: before ? plan.evidence.map((each) => (each.id === before.id ? item : each)) : [...plan.evidence, item] });
    clear();
  };
  return (
    <div class="research-editor">
      <label class="research-field">
        <span class="research-label">{t('research.topic')}</span>
        <textarea
          class="input"
          rows={3}
          data-testid="research-topic"
          value={plan.topic}
          disabled={props.locked}
          placeholder={t('research.topicHint')}
          onInput={(event) => {
            const text = (event.currentTarget as HTMLTextAreaElement).value;
            props.onChange({ topic: Array.from(text).slice(0, TOPIC_MAX).join('') });
          }}
        />
        <span class="research-quiet">{t('research.topicCount', { count: topicLength, max: TOPIC_MAX })}</span>
      </label>
      <div class="research-heading">{t('research.evidence', { count: plan.evidence.length })}</div>
      {plan.evidence.length === 0 ? <p class="research-quiet">{t('research.evidenceEmpty')}</p> : null}
      <ul class="research-evidence" data-testid="research-evidence">
        {plan.evidence.map((item) => (
          <li key={item.id} class="research-evidence-item">
            <span class="research-tag">{t(`research.kind.${item.kind}`)}</span>
            <span class="research-evidence-text">
              <strong>{item.title}</strong>
              {item.detail ? <span class="research-quiet">{item.detail}</span> : null}
              {item.url ? <span class="research-quiet">{item.url}</span> : null}
            </span>
            <IconButton
              icon="pencil"
              label={t('research.evidenceEdit', { title: item.title })}
              disabled={props.locked}
              onClick={() => startEdit(item)}
            />
            <IconButton
              icon="trash"
              label={t('research.evidenceRemove', { title: item.title })}
              disabled={props.locked}
              onClick={() => {
                if (editing === item.id) clear();
                props.onChange({ evidence: plan.evidence.filter((each) => each.id !== item.id) });
              }}
            />
          </li>
        ))}
      </ul>
      {plan.evidence.length < EVIDENCE_MAX || editing !== undefined ? (
        <div class="research-add" data-testid="research-add">
          <select class="input" aria-label={t('research.evidenceKind')} value={kind} disabled={props.locked} onChange={(event) => setKind((event.currentTarget as HTMLSelectElement).value as EvidenceKind)}>
            {EVIDENCE_KINDS.map((each) => (
              <option key={each} value={each}>{t(`research.kind.${each}`)}</option>
            ))}
          </select>
          <input class="input" aria-label={t('research.evidenceTitle')} placeholder={t('research.evidenceTitle')} value={title} disabled={props.locked} onInput={(event) => setTitle((event.currentTarget as HTMLInputElement).value)} />
          <input class="input" aria-label={t('research.evidenceUrl')} placeholder={t('research.evidenceUrl')} value={url} disabled={props.locked} onInput={(event) => setUrl((event.currentTarget as HTMLInputElement).value)} />
          <textarea class="input" rows={2} aria-label={t('research.evidenceDetail')} placeholder={t('research.evidenceDetail')} value={detail} disabled={props.locked} onInput={(event) => setDetail((event.currentTarget as HTMLTextAreaElement).value)} />
          <div class="research-actions">
            <Button kind="secondary" icon={editing ? 'check' : 'plus'} disabled={props.locked} onClick={add} data-testid="research-add-evidence">
              {editing ? t('research.evidenceApply') : t('research.evidenceAdd')}
            </Button>
            {editing ? <Button kind="ghost" onClick={clear}>{t('research.evidenceCancelEdit')}</Button> : null}
          </div>
          {problem ? <Notice kind="error" testId="research-evidence-error">{t(problem)}</Notice> : null}
        </div>
      ) : (
        <p class="research-quiet">{t('research.evidenceFull', { max: EVIDENCE_MAX })}</p>
      )}
    </div>
  );
}

function AnalysisView(props: {
  analysis: Analysis;
  stale: boolean;
  evidence: Evidence[];
  handoffs: Record<string, HandoffState>;
  onHandOff: (suggestion: Suggestion) => void;
}) {
  const t = useT();
  const { analysis } = props;
  return (
    <div class="research-analysis" data-testid="research-analysis">
      {props.stale ? <Notice kind="warning" testId="research-stale">{t('research.stale')}</Notice> : null}
      <h3 class="research-title">{analysis.title}</h3>
      {analysis.summary ? <p class="research-summary selectable">{analysis.summary}</p> : null}
      {analysis.nodes.length > 0 ? <ResearchGraph analysis={analysis} /> : null}
      <div class="research-heading">{t('research.suggestions')}</div>
      {analysis.suggestions.length === 0 ? <p class="research-quiet">{t('research.suggestionsEmpty')}</p> : null}
      <ol class="research-suggestions">
        {analysis.suggestions.map((suggestion) => {
          const state = props.handoffs[suggestion.id];
          return (
            <li key={suggestion.id} class="research-suggestion" data-testid={`research-suggestion-${suggestion.id}`}>
              <strong class="research-suggestion-title">{suggestion.title}</strong>
              <p class="selectable">{suggestion.reason}</p>
              {suggestion.requirements.length > 0 ? (
                <ul class="research-list">{suggestion.requirements.map((item, at) => <li key={at}>{item}</li>)}</ul>
              ) : null}
              <ol class="research-list">{suggestion.steps.map((step, at) => <li key={at}>{step}</li>)}</ol>
              <p class="research-quiet">{t('research.limitations', { text: suggestion.limitations })}</p>
              {suggestion.evidenceIds.length > 0 ? (
                <p class="research-quiet">
                  {t('research.cites', {
                    list: suggestion.evidenceIds.map((id) => props.evidence.find((item) => item.id === id)?.title ?? id).join('；'),
                  })}
                </p>
              ) : null}
              <div class="research-actions">
                <Button kind="secondary" icon="send" busy={state?.busy === true} onClick={() => props.onHandOff(suggestion)} data-testid="research-handoff">
                  {t('research.handoff')}
                </Button>
              </div>
              {state && !state.busy && state.outcome === 'accepted' ? <Notice kind="success">{t('research.handoffAccepted')}</Notice> : null}
              {state && !state.busy && state.outcome === 'notReady' ? <Notice kind="warning" testId="research-handoff-not-ready">{t('research.handoffNotReady')}</Notice> : null}
              {state && !state.busy && state.outcome === 'failed' ? <Notice kind="error" testId="research-handoff-failed">{t('research.handoffFailed')}</Notice> : null}
            </li>
          );
        })}
      </ol>
    </div>
  );
}
