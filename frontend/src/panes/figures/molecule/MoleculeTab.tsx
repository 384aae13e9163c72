// "分子结构与对接图": a protein and its docked ligand poses in a 3-D view, with
// display settings, labels, a model's style proposal, the interaction table
// and its 2-D picture; saved, opened and exported through `drawing`.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useLanguage, useT } from '../../../i18n';
import type { Translate } from '../../../i18n';
import { failureText } from '../../../bridge/native';
import { useAppData } from '../../../app/app_data';
import { Button, Notice } from '../../../ui/controls';
import { answeredPath, answeredText, nativeFigureCalls } from '../calls';
import type { FigureCalls } from '../calls';
import { svgDataUrl } from '../clean_svg';
import { rasterise } from '../diagram/render';
import {
  DEFAULT_OPTIONS, MoleculeRefused, STYLES, applyStyleReply, checkResult, interactionPicture, ligandPoses, moleculeDocument,
  normaliseOptions, readMoleculeDocument, readStructure,
} from './record';
import type { DisplayOptions, MoleculeState, MoleculeStyle, Structure } from './record';
import { createViewer, drawScene, renderPng } from './viewer';
import type { ViewerHandle } from './viewer';

type Message = { kind: 'error' | 'success' | 'warning' | 'info'; text: string };
type Panel = '3d' | '2d';
// The analysis program's fixed note, worded in the page's language.
const ANALYSIS_NOTE = '按输入结构、质子化状态与 ProLIF 几何规则识别；不代表结合亲和力或实验验证。';
const PNG_WIDTH = 2400;
const PNG_HEIGHT = 1800;
// The example protein (PDB entry 1CRN), bundled with the page.
const EXAMPLE_NAME = '1CRN.pdb';

const emptyState = (): MoleculeState => ({
  annotations: [], protein: null, ligand: null, options: { ...DEFAULT_OPTIONS }, pose: 0, compare: -1, site: '', view: null, result: null,
});

const text = (reason: unknown, t: Translate) => (reason instanceof MoleculeRefused ? t(reason.key) : failureText(reason));

export const moleculeDraftKey = (userId: string | undefined) => `zelqa.molecule.${userId || 'local'}`;

interface Draft {
  state: MoleculeState;
  panel: Panel;
  prompt: string;
  server: string;
  python: string;
}

function readDraft(storage: Storage, key: string): Draft | undefined {
  try {
    const raw = storage.getItem(key);
    if (raw === null) return undefined;
    const value = JSON.parse(raw) as Record<string, unknown>;
    const state = value.protein ? readMoleculeDocument({ ...value, format: 'zelqa-molecule', version: 1 }) : { ...emptyState(), options: normaliseOptions(value.options) };
    const textOf = (member: unknown) => (typeof member === 'string' ? member : '');
    return { state, panel: value.panel === '2d' ? '2d' : '3d', prompt: textOf(value.prompt), server: textOf(value.server), python: textOf(value.python) };
  } catch {
    return undefined;
  }
}

function readFileText(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error('read failed'));
    reader.readAsText(file);
  });
}

export function MoleculeTab(props: { calls?: FigureCalls; storage?: Storage }) {
  const t = useT();
  const language = useLanguage();
  const calls = props.calls ?? nativeFigureCalls;
  const storage = props.storage ?? window.localStorage;
  const data = useAppData();
  const key = moleculeDraftKey(data.status.user.id);
  const initial = useMemo(() => readDraft(storage, key), [key]);
  const [state, setState] = useState<MoleculeState>(initial?.state ?? emptyState());
  const [panel, setPanel] = useState<Panel>(initial?.panel ?? '3d');
  const [prompt, setPrompt] = useState(initial?.prompt ?? '');
  const [server, setServer] = useState(initial?.server ?? '');
  const [python, setPython] = useState(initial?.python ?? '');
  const [project, setProject] = useState('');
  const [servers, setServers] = useState<{ id: string; name: string }[]>([]);
  const [busy, setBusy] = useState<string | undefined>(undefined);
  const [fileMessage, setFileMessage] = useState<Message | undefined>(undefined);
  const [styleMessage, setStyleMessage] = useState<Message | undefined>(undefined);
  const [analysisMessage, setAnalysisMessage] = useState<Message | undefined>(undefined);
  const [viewerProblem, setViewerProblem] = useState(false);
  const [sceneProblem, setSceneProblem] = useState(false);
  const [draftFailed, setDraftFailed] = useState(false);
  const holder = useRef<HTMLDivElement>(null);
  const handle = useRef<ViewerHandle | undefined>(undefined);
  // The scene as it is now, for the 3-D view that becomes ready later: files
  // imported while it was loading are drawn, not the scene it started with.
  const latest = useRef(state);
  latest.current = state;

  useEffect(() => {
    calls.servers().then(setServers).catch(() => setServers([]));
  }, []);

  useEffect(() => {
    try {
      storage.setItem(key, JSON.stringify({ ...JSON.parse(moleculeDocument(state)), panel, prompt, server, python }));
      setDraftFailed(false);
    } catch {
      setDraftFailed(true);
    }
  }, [state, panel, prompt, server, python]);

  // The 3-D view starts once; the scene is drawn again on every change.
  useEffect(() => {
    let live = true;
    if (!holder.current) return;
    createViewer(holder.current)
      .then((made) => {
        if (!live) return;
        if (!made) setViewerProblem(true);
        handle.current = made;
        redraw(latest.current, true);
      })
      .catch(() => live && setViewerProblem(true));
    return () => {
      live = false;
      handle.current?.viewer.clear();
      handle.current = undefined;
    };
  }, []);

  const pick = (atom: { text: string; position: { x: number; y: number; z: number } }) =>
    setState((previous) => {
      const at = previous.annotations.findIndex((label) => label.position.x === atom.position.x && label.position.y === atom.position.y && label.position.z === atom.position.z);
      if (at >= 0) return { ...previous, annotations: previous.annotations.filter((_, index) => index !== at) };
      if (previous.annotations.length >= 200) return previous;
      return { ...previous, annotations: [...previous.annotations, { text: [...atom.text].slice(0, 100).join(''), position: atom.position }] };
    });

  const redraw = (scene: MoleculeState, reframe: boolean) => {
    const made = handle.current;
    if (!made) return;
    try {
      drawScene(made.viewer, made.module, scene, pick);
      if (reframe) {
        if (scene.view) made.viewer.setView(scene.view);
        else made.viewer.zoomTo();
        made.viewer.render();
      }
      setSceneProblem(false);
    } catch {
      // The view runs, but 3Dmol could not read this structure.
      setSceneProblem(true);
    }
  };

  const structureKey = `${state.protein?.name}|${state.protein?.text.length}|${state.ligand?.name}|${state.ligand?.text.length}`;
  useEffect(() => redraw(state, true), [structureKey]);
  useEffect(() => redraw(state, false), [state.options, state.pose, state.compare, state.annotations]);

  const poses = useMemo(() => (state.ligand ? ligandPoses(state.ligand) : []), [state.ligand]);
  const pictureWords = {
    overview: t('figures.molecule.picture.overview'),
    notice: t('figures.molecule.picture.notice'),
    newerNotice: t('figures.molecule.picture.newer'),
    basis: t('figures.molecule.picture.basis'),
  };
  const picture = useMemo((): { svg?: string; error?: string } => {
    if (!state.result) return {};
    try {
      return { svg: interactionPicture(state.result, Math.min(state.pose, state.result.poses.length - 1), state.compare, pictureWords) };
    } catch (reason) {
      return { error: text(reason, t) };
    }
  }, [state.result, state.pose, state.compare, language]);

  const run = async (name: string, work: () => Promise<void>, onError: (message: Message) => void) => {
    setBusy(name);
    try {
      await work();
    } catch (reason) {
      onError({ kind: 'error', text: text(reason, t) });
    } finally {
      setBusy(undefined);
    }
  };

  // A file the user picked and the example protein take the same road: the
  // structure check, then a fresh camera and no result of the old structures.
  const loadStructure = (role: 'protein' | 'ligand', task: string, read: () => Promise<{ name: string; text: string }>) =>
    run(task, async () => {
      setFileMessage(undefined);
      const file = await read();
      const structure: Structure = readStructure(file.name, file.text);
      setState((previous) => ({ ...previous, [role]: structure, view: null, result: null, pose: role === 'ligand' ? 0 : previous.pose, compare: role === 'ligand' ? -1 : previous.compare }));
    }, setFileMessage);

  const importStructure = (role: 'protein' | 'ligand', file: File) =>
    loadStructure(role, `import-${role}`, async () => ({ name: file.name, text: await readFileText(file) }));

  // Crambin, fetched only when asked for so the page does not carry it.
  const showExample = () =>
    loadStructure('protein', 'example', async () => ({ name: EXAMPLE_NAME, text: (await import('./1CRN.pdb?raw')).default }));

  const currentView = () => {
    try {
      const view = handle.current?.viewer.getView();
      return Array.isArray(view) && view.length === 8 && view.every((n) => typeof n === 'number' && Number.isFinite(n)) ? (view as number[]) : state.view;
    } catch {
      return state.view;
    }
  };

  const openFile = () =>
    run('open', async () => {
      setFileMessage(undefined);
      const value = await calls.drawing('open', {}, language);
      if (value === null) return;
      const opened = readMoleculeDocument(value);
      setState(opened);
    }, setFileMessage);

  const chooseProject = async () => {
    const folder = await calls.pickFolder();
    if (folder) setProject(folder);
    return folder ?? undefined;
  };

  // Without a 3-D view here (no WebGL) the picture cannot be drawn: the user
  // is told so in their words.
  const threeD = () =>
    renderPng(state, currentView(), PNG_WIDTH, PNG_HEIGHT).catch(() => {
      throw new MoleculeRefused('figures.molecule.noViewer');
    });

  const save = () =>
    run('save', async () => {
      setFileMessage(undefined);
      const folder = project || (await chooseProject());
      if (!folder) return;
      const saved = { ...state, view: currentView() };
      const body: Record<string, unknown> = { project: folder, document: moleculeDocument(saved), png: await threeD() };
      if (picture.svg) body.svg = picture.svg;
      const path = answeredPath(await calls.drawing('save_molecule', body, language));
      if (path) setFileMessage({ kind: 'success', text: t('figures.saved', { path }) });
    }, setFileMessage);

  const exportAs = (what: '3d' | '2d-svg' | '2d-png') =>
    run(`export-${what}`, async () => {
      setFileMessage(undefined);
      let body: Record<string, unknown>;
      if (what === '3d') body = { format: 'png', png: await threeD() };
      else if (what === '2d-svg') body = { format: 'svg', svg: picture.svg };
      else {
        const svg = picture.svg!;
        const height = Number(/height="(\d+)"/.exec(svg)?.[1] ?? 440);
        body = { format: 'png', png: await rasterise(svg, 1040, height) };
      }
      const path = answeredPath(await calls.drawing('export', body, language));
      if (path) setFileMessage({ kind: 'success', text: t('figures.exported', { path }) });
    }, setFileMessage);

  const askStyle = () => {
    const request = prompt.trim();
    if (request === '') return;
    void run('style', async () => {
      setStyleMessage(undefined);
      const answer = await calls.drawing('molecule_style', { prompt: request, context: JSON.stringify(state.options) }, language);
      const change = applyStyleReply(state.options, answeredText(answer) ?? '');
      const viewer = handle.current?.viewer;
      if (viewer) {
        if (change.rotateX) viewer.rotate(change.rotateX, 'x');
        if (change.rotateY) viewer.rotate(change.rotateY, 'y');
        if (change.zoom !== undefined) viewer.zoom(change.zoom);
      }
      setState((previous) => ({ ...previous, options: change.options }));
      setStyleMessage({ kind: 'success', text: t('figures.molecule.styleApplied') });
    }, setStyleMessage);
  };

  const analyse = () => {
    if (state.protein?.format !== 'pdb' || state.ligand?.format !== 'sdf') {
      setAnalysisMessage({ kind: 'error', text: t('figures.molecule.needPdbSdf') });
      return;
    }
    const body = { protein: state.protein.text, ligand: state.ligand.text, server, python };
    void run('analyse', async () => {
      setAnalysisMessage(undefined);
      const result = checkResult(await calls.drawing('interactions', body, language));
      setState((previous) => ({ ...previous, result, pose: Math.min(previous.pose, result.poses.length - 1) }));
    }, setAnalysisMessage);
  };

  const setOptions = (patch: Partial<DisplayOptions>) => setState((previous) => ({ ...previous, options: normaliseOptions({ ...previous.options, ...patch }) }));
  const disabled = busy !== undefined;
  const resultPose = state.result?.poses[Math.min(state.pose, state.result.poses.length - 1)];
  const poseCount = Math.max(poses.length, state.result?.poses.length ?? 0);

  return (
    <div class="molecule" data-testid="molecule-tab">
      <div class="figures-toolbar" role="toolbar" aria-label={t('figures.molecule.toolbar')}>
        <FileButton label={t('figures.molecule.importProtein')} testId="molecule-protein" disabled={disabled} onFile={(file) => void importStructure('protein', file)} />
        <FileButton label={t('figures.molecule.importLigand')} testId="molecule-ligand" disabled={disabled} onFile={(file) => void importStructure('ligand', file)} />
        <Button kind="secondary" data-testid="molecule-example" title={t('figures.molecule.exampleTitle')} onClick={() => void showExample()} busy={busy === 'example'} disabled={disabled}>{t('figures.molecule.example')}</Button>
        <Button kind="secondary" data-testid="molecule-open" onClick={() => void openFile()} busy={busy === 'open'} disabled={disabled}>{t('figures.open')}</Button>
        <Button onClick={() => void save()} busy={busy === 'save'} disabled={disabled || !state.protein}>{t('figures.saveToProject')}</Button>
        <Button kind="secondary" data-testid="molecule-export-3d" onClick={() => void exportAs('3d')} busy={busy === 'export-3d'} disabled={disabled || !state.protein || viewerProblem}>{t('figures.molecule.export3d')}</Button>
        <Button kind="secondary" data-testid="molecule-export-2d-svg" onClick={() => void exportAs('2d-svg')} busy={busy === 'export-2d-svg'} disabled={disabled || !picture.svg}>{t('figures.molecule.export2dSvg')}</Button>
        <Button kind="secondary" data-testid="molecule-export-2d-png" onClick={() => void exportAs('2d-png')} busy={busy === 'export-2d-png'} disabled={disabled || !picture.svg}>{t('figures.molecule.export2dPng')}</Button>
      </div>
      <p class="figures-quiet molecule-files">
        {t('figures.molecule.proteinName', { name: state.protein?.name ?? t('figures.molecule.none') })}
        {' · '}
        {t('figures.molecule.ligandName', { name: state.ligand?.name ?? t('figures.molecule.none') })}
        {project ? <>{' · '}{t('figures.project', { path: project })}</> : null}
      </p>
      {fileMessage ? <Notice kind={fileMessage.kind} testId="molecule-file-message">{fileMessage.text}</Notice> : null}
      {draftFailed ? <Notice kind="warning">{t('figures.molecule.draftFailed')}</Notice> : null}
      <div class="molecule-body">
        <div class="molecule-stage">
          <div class="tabs molecule-panels" role="tablist" aria-label={t('figures.molecule.panels')}>
            {(['3d', '2d'] as const).map((each) => (
              <button type="button" role="tab" key={each} aria-selected={panel === each} class={panel === each ? 'tab is-active' : 'tab'} onClick={() => setPanel(each)}>
                {t(`figures.molecule.panel.${each}`)}
              </button>
            ))}
          </div>
          <div class="molecule-viewer" ref={holder} data-testid="molecule-viewer" hidden={panel !== '3d' || viewerProblem} aria-label={t('figures.molecule.panel.3d')} />
          {panel === '3d' && viewerProblem ? <Notice kind="warning">{t('figures.molecule.noViewer')}</Notice> : null}
          {panel === '3d' && sceneProblem && !viewerProblem ? <Notice kind="error" testId="molecule-scene-problem">{t('figures.molecule.unreadable')}</Notice> : null}
          {panel === '3d' && !state.protein ? <p class="figures-quiet">{t('figures.molecule.empty')}</p> : null}
          {panel === '2d' ? (
            <div class="molecule-picture">
              {picture.svg ? <img src={svgDataUrl(picture.svg)} alt={t('figures.molecule.pictureAlt')} data-testid="molecule-picture" /> : null}
              {picture.error ? <Notice kind="error">{picture.error}</Notice> : null}
              {!state.result ? <p class="figures-quiet">{t('figures.molecule.noResult')}</p> : null}
            </div>
          ) : null}
        </div>
        <aside class="molecule-side">
          <section class="molecule-section" aria-label={t('figures.molecule.display')}>
            <h3 class="figures-heading">{t('figures.molecule.display')}</h3>
            <label class="field"><span class="field-label">{t('figures.molecule.style')}</span>
              <select class="input" value={state.options.style} onChange={(event) => setOptions({ style: (event.currentTarget as HTMLSelectElement).value as MoleculeStyle })}>
                {STYLES.map((style) => <option key={style} value={style}>{t(`figures.molecule.style.${style}`)}</option>)}
              </select></label>
            <div class="molecule-row">
              <label class="field"><span class="field-label">{t('figures.molecule.color')}</span>
                <input type="color" value={state.options.color} onChange={(event) => setOptions({ color: (event.currentTarget as HTMLInputElement).value })} /></label>
              <label class="field molecule-radius"><span class="field-label">{t('figures.molecule.radius', { value: state.options.radius })}</span>
                <input type="range" min="2" max="12" step="0.5" value={state.options.radius} onInput={(event) => setOptions({ radius: Number((event.currentTarget as HTMLInputElement).value) })} /></label>
            </div>
            <label class="checkbox-line"><input type="checkbox" checked={state.options.labels} onChange={(event) => setOptions({ labels: (event.currentTarget as HTMLInputElement).checked })} />
              <span>{t('figures.molecule.labels')}</span></label>
            <label class="checkbox-line"><input type="checkbox" checked={state.options.surface} onChange={(event) => setOptions({ surface: (event.currentTarget as HTMLInputElement).checked })} />
              <span>{t('figures.molecule.surface')}</span></label>
            {state.annotations.length > 0 ? (
              <Button kind="ghost" onClick={() => setState((previous) => ({ ...previous, annotations: [] }))}>{t('figures.molecule.clearLabels', { n: state.annotations.length })}</Button>
            ) : null}
            {poseCount > 1 ? (
              <div class="molecule-row">
                <label class="field"><span class="field-label">{t('figures.molecule.pose')}</span>
                  <select class="input" value={state.pose} onChange={(event) => setState((previous) => ({ ...previous, pose: Number((event.currentTarget as HTMLSelectElement).value) }))}>
                    {Array.from({ length: poseCount }, (_, index) => <option key={index} value={index}>{state.result?.poses[index]?.name ?? t('figures.molecule.poseNumber', { n: index + 1 })}</option>)}
                  </select></label>
                <label class="field"><span class="field-label">{t('figures.molecule.compare')}</span>
                  <select class="input" value={state.compare} onChange={(event) => setState((previous) => ({ ...previous, compare: Number((event.currentTarget as HTMLSelectElement).value) }))}>
                    <option value={-1}>{t('figures.molecule.noCompare')}</option>
                    {Array.from({ length: poseCount }, (_, index) => <option key={index} value={index}>{state.result?.poses[index]?.name ?? t('figures.molecule.poseNumber', { n: index + 1 })}</option>)}
                  </select></label>
              </div>
            ) : null}
          </section>
          <section class="molecule-section" aria-label={t('figures.molecule.styleAsk')}>
            <h3 class="figures-heading">{t('figures.molecule.styleAsk')}</h3>
            <textarea class="input" rows={3} maxLength={4000} value={prompt} aria-label={t('figures.molecule.styleAsk')} placeholder={t('figures.molecule.styleHint')}
              onInput={(event) => setPrompt((event.currentTarget as HTMLTextAreaElement).value)} />
            <Button onClick={askStyle} busy={busy === 'style'} disabled={disabled || prompt.trim() === ''}>{t('figures.molecule.styleSend')}</Button>
            {styleMessage ? <Notice kind={styleMessage.kind} testId="molecule-style-message">{styleMessage.text}</Notice> : null}
          </section>
          <section class="molecule-section" aria-label={t('figures.molecule.analysis')}>
            <h3 class="figures-heading">{t('figures.molecule.analysis')}</h3>
            <label class="field"><span class="field-label">{t('figures.molecule.where')}</span>
              <select class="input" value={server} onChange={(event) => setServer((event.currentTarget as HTMLSelectElement).value)}>
                <option value="">{t('figures.molecule.local')}</option>
                {servers.map((each) => <option key={each.id} value={each.id}>{each.name}</option>)}
              </select></label>
            <label class="field"><span class="field-label">{t('figures.molecule.python')}</span>
              <input class="input" type="text" value={python} placeholder={server ? '/home/user/env/bin/python' : t('figures.molecule.pythonLocal')}
                onInput={(event) => setPython((event.currentTarget as HTMLInputElement).value)} /></label>
            {!server && !python.trim() ? <p class="figures-quiet">{t('figures.molecule.firstUse')}</p> : null}
            <Button onClick={analyse} busy={busy === 'analyse'} disabled={disabled || !state.protein || !state.ligand}>{t('figures.molecule.analyse')}</Button>
            {analysisMessage ? <Notice kind={analysisMessage.kind} testId="molecule-analysis-message">{analysisMessage.text}</Notice> : null}
          </section>
        </aside>
      </div>
      {resultPose ? (
        <section class="molecule-section molecule-table-wrap" aria-label={t('figures.molecule.table')}>
          <h3 class="figures-heading">{t('figures.molecule.tableOf', { name: resultPose.name })}</h3>
          {resultPose.rows.length === 0 ? (
            <p class="figures-quiet">{t('figures.molecule.noRows')}</p>
          ) : (
            <table class="molecule-table" data-testid="molecule-table">
              <thead><tr><th>{t('figures.molecule.residue')}</th><th>{t('figures.molecule.interaction')}</th><th>{t('figures.molecule.distance')}</th></tr></thead>
              <tbody>
                {resultPose.rows.slice(0, 2000).map((row, index) => (
                  <tr key={index}><td>{row.residue}</td><td>{row.type}</td><td>{row.distance === null ? '—' : row.distance.toFixed(2)}</td></tr>
                ))}
              </tbody>
            </table>
          )}
          <p class="figures-quiet">{state.result?.note === ANALYSIS_NOTE ? t('figures.molecule.note') : state.result?.note}</p>
        </section>
      ) : null}
    </div>
  );
}

function FileButton(props: { label: string; testId: string; disabled: boolean; onFile: (file: File) => void }) {
  return (
    <label class={props.disabled ? 'btn btn-secondary is-disabled' : 'btn btn-secondary'}>
      <span>{props.label}</span>
      <input type="file" class="visually-hidden" data-testid={props.testId} disabled={props.disabled} accept=".pdb,.sdf,.mol2,.cif,.pdbqt"
        onChange={(event) => {
          const input = event.currentTarget as HTMLInputElement;
          const file = input.files?.[0];
          input.value = '';
          if (file) props.onFile(file);
        }} />
    </label>
  );
}
