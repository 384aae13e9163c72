// "生物示意图": the diagram editor. The diagram lives in the page (with a draft
// in local storage and 50 steps of undo); the native side proposes, saves,
// opens and exports it.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { useLanguage, useT } from '../../../i18n';
import { failureText } from '../../../bridge/native';
import { useAppData } from '../../../app/app_data';
import { Button, Notice } from '../../../ui/controls';
import { answeredPath, answeredText, nativeFigureCalls } from '../calls';
import type { FigureCalls } from '../calls';
import { cleanImageDataUrl } from '../clean_svg';
import { DIAGRAM_ICONS, iconDataUrl, iconIds } from './icons';
import {
  DiagramRefused, SHAPES, MARKERS, diagramDocument, emptyDiagram, generateContext, mergeProposal, normaliseDiagram,
  readDocument, stripFence,
} from './record';
import type { Diagram, DiagramEdge, DiagramNode, GenerateMode, HistoryEntry, Shape } from './record';
import { DEFAULT_ZOOM, draftKey, pushState, readDraft, redo, startHistory, undo, writeDraft } from './draft';
import type { UndoHistory } from './draft';
import { DiagramContent, diagramBounds, diagramPng, diagramSvgText } from './render';

type Message = { kind: 'error' | 'success' | 'warning' | 'info'; text: string };

const PROMPT_MAX = 4000;
const MODES: readonly GenerateMode[] = ['new', 'selected', 'whole'];

function refusalText(reason: unknown, t: (key: string) => string): string {
  return reason instanceof DiagramRefused ? t(reason.key) : failureText(reason);
}

function uniqueId(prefix: string, taken: ReadonlySet<string>): string {
  for (let n = taken.size + 1; ; n += 1) if (!taken.has(`${prefix}${n}`)) return `${prefix}${n}`;
}

function readFileAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error('read failed'));
    reader.readAsDataURL(file);
  });
}

export function DiagramTab(props: { calls?: FigureCalls; storage?: Storage }) {
  const t = useT();
  const language = useLanguage();
  const calls = props.calls ?? nativeFigureCalls;
  const storage = props.storage ?? window.localStorage;
  const data = useAppData();
  const key = draftKey(data.status.user.id);
  const assets = useMemo(() => iconIds(), []);

  const initial = useMemo(() => readDraft(storage, key, assets), [key]);
  const [history, setHistory] = useState<UndoHistory<Diagram>>(() =>
    startHistory(initial.kind === 'draft' ? initial.draft.diagram : emptyDiagram()));
  const [conversation, setConversation] = useState<HistoryEntry[]>(initial.kind === 'draft' ? initial.draft.history : []);
  const [zoom, setZoom] = useState(initial.kind === 'draft' ? initial.draft.zoom : DEFAULT_ZOOM);
  const [project, setProject] = useState(initial.kind === 'draft' ? initial.draft.project : '');
  const [selected, setSelected] = useState<string[]>([]);
  const [fileMessage, setFileMessage] = useState<Message | undefined>(
    initial.kind === 'unreadable' ? { kind: 'warning', text: t('figures.diagram.draftUnreadable') } : undefined);
  const [draftFailed, setDraftFailed] = useState(false);
  const [busy, setBusy] = useState<string | undefined>(undefined);
  const [mode, setMode] = useState<GenerateMode>('new');
  const [prompt, setPrompt] = useState('');
  const [generateMessage, setGenerateMessage] = useState<Message | undefined>(undefined);
  const [preview, setPreview] = useState<Diagram | undefined>(undefined);
  const [iconFilter, setIconFilter] = useState('');
  const [dragging, setDragging] = useState<Diagram | undefined>(undefined);
  const diagram = history.present;
  const shown = dragging ?? diagram;
  // Nothing is written over an unreadable draft until the user changes something.
  const touched = useRef(initial.kind !== 'unreadable');

  useEffect(() => {
    if (!touched.current) return;
    setDraftFailed(!writeDraft(storage, key, { diagram, history: conversation, zoom, project }));
  }, [diagram, conversation, zoom, project]);

  const change = (next: Diagram) => {
    touched.current = true;
    setHistory((previous) => pushState(previous, next));
  };
  const changeNodes = (ids: readonly string[], patch: (node: DiagramNode) => DiagramNode) =>
    change({ ...diagram, nodes: diagram.nodes.map((node) => (ids.includes(node.id) && !node.locked ? patch(node) : node)) });

  const selectedNodes = diagram.nodes.filter((node) => selected.includes(node.id));
  const one = selectedNodes.length === 1 ? selectedNodes[0] : undefined;

  // Worked out from the diagram as it is when the change lands, so two quick
  // additions both stay.
  const addNode = (shape: Shape, extra: Partial<DiagramNode> = {}) => {
    touched.current = true;
    setHistory((previous) => {
      const current = previous.present;
      const id = uniqueId('n', new Set(current.nodes.map((node) => node.id)));
      const offset = (current.nodes.length % 10) * 24;
      try {
        const next = normaliseDiagram(
          { ...current, nodes: [...current.nodes, { id, x: 80 + offset, y: 80 + offset, shape, text: shape === 'text' ? t('figures.diagram.newText') : '', ...extra }] },
          assets,
        );
        setSelected([id]);
        return pushState(previous, next);
      } catch (reason) {
        setFileMessage({ kind: 'error', text: refusalText(reason, t) });
        return previous;
      }
    });
  };

  const removeSelected = () => {
    const gone = new Set(selectedNodes.filter((node) => !node.locked).map((node) => node.id));
    if (gone.size === 0) return;
    change({
      ...diagram,
      nodes: diagram.nodes.filter((node) => !gone.has(node.id)),
      edges: diagram.edges.filter((edge) => !gone.has(edge.from) && !gone.has(edge.to)),
    });
    setSelected([]);
  };

  const connect = () => {
    if (selected.length !== 2) return;
    const taken = new Set(diagram.edges.map((edge) => edge.id));
    const edge: Partial<DiagramEdge> = { id: uniqueId('e', taken), from: selected[0]!, to: selected[1]! };
    try {
      change(normaliseDiagram({ ...diagram, edges: [...diagram.edges, edge] }, assets));
    } catch (reason) {
      setFileMessage({ kind: 'error', text: refusalText(reason, t) });
    }
  };

  const moveSelected = (dx: number, dy: number) =>
    changeNodes(selected, (node) => ({
      ...node,
      x: Math.min(10000, Math.max(0, node.x + dx)),
      y: Math.min(10000, Math.max(0, node.y + dy)),
    }));

  const importPicture = async (file: File) => {
    setFileMessage(undefined);
    try {
      const url = cleanImageDataUrl(await readFileAsDataUrl(file));
      if (!url) throw new DiagramRefused('figures.diagram.refused.image');
      const image = { dataUrl: url, name: file.name.slice(0, 100), source: '用户导入' };
      if (one && !one.locked) {
        change(normaliseDiagram({ ...diagram, nodes: diagram.nodes.map((node) => (node.id === one.id ? { ...node, image } : node)) }, assets));
      } else {
        addNode('rectangle', { image, text: '', color: 'none', stroke: 'none' });
      }
    } catch (reason) {
      setFileMessage({ kind: 'error', text: refusalText(reason, t) });
    }
  };

  const run = async (name: string, work: () => Promise<void>, onError: (text: string) => void) => {
    setBusy(name);
    try {
      await work();
    } catch (reason) {
      onError(refusalText(reason, t));
    } finally {
      setBusy(undefined);
    }
  };

  const openFile = () =>
    run('open', async () => {
      setFileMessage(undefined);
      const value = await calls.drawing('open', {}, language);
      if (value === null) return;
      const opened = readDocument(value, assets);
      change(opened.diagram);
      setConversation(opened.history);
      setSelected([]);
      setPreview(undefined);
    }, (text) => setFileMessage({ kind: 'error', text }));

  const chooseProject = async (): Promise<string | undefined> => {
    const folder = await calls.pickFolder();
    if (!folder) return undefined;
    touched.current = true;
    setProject(folder);
    return folder;
  };

  const save = () =>
    run('save', async () => {
      setFileMessage(undefined);
      const folder = project || (await chooseProject());
      if (!folder) return;
      const svg = diagramSvgText(diagram);
      const png = await diagramPng(diagram, svg);
      const answer = await calls.drawing('save', { project: folder, document: diagramDocument(diagram, conversation), svg, png }, language);
      const path = answeredPath(answer);
      if (path) setFileMessage({ kind: 'success', text: t('figures.saved', { path }) });
    }, (text) => setFileMessage({ kind: 'error', text }));

  const exportAs = (format: 'svg' | 'png') =>
    run(`export-${format}`, async () => {
      setFileMessage(undefined);
      const svg = diagramSvgText(diagram);
      const body = format === 'svg' ? { format, svg } : { format, png: await diagramPng(diagram, svg) };
      const path = answeredPath(await calls.drawing('export', body, language));
      if (path) setFileMessage({ kind: 'success', text: t('figures.exported', { path }) });
    }, (text) => setFileMessage({ kind: 'error', text }));

  const generate = () => {
    const request = prompt.trim();
    if (request === '') return;
    if (mode === 'selected' && selected.length === 0) {
      setGenerateMessage({ kind: 'error', text: t('figures.diagram.selectFirst') });
      return;
    }
    const base = diagram;
    const chosen = selected;
    const names = DIAGRAM_ICONS.map((icon) => ({ id: icon.id, name: icon.name[language] }));
    void run('generate', async () => {
      setGenerateMessage(undefined);
      setPreview(undefined);
      const answer = await calls.drawing('generate', { prompt: request, context: generateContext(base, mode, chosen, conversation, names) }, language);
      let value: unknown;
      try {
        value = JSON.parse(stripFence(answeredText(answer) ?? ''));
      } catch {
        throw new DiagramRefused('figures.diagram.replyInvalid');
      }
      const proposal = mergeProposal(base, normaliseDiagram(value, assets), mode, chosen, assets);
      if (proposal.nodes.length === 0) throw new DiagramRefused('figures.diagram.noNodes');
      if (latest.current !== base) {
        setGenerateMessage({ kind: 'warning', text: t('figures.diagram.changedMeanwhile') });
        return;
      }
      setPreview(proposal);
      touched.current = true;
      setConversation((previous) => [...previous, { role: 'user' as const, text: request }, { role: 'assistant' as const, text: t('figures.diagram.previewReady') }].slice(-30));
    }, (text) => setGenerateMessage({ kind: 'error', text }));
  };
  const latest = useRef(diagram);
  latest.current = diagram;

  const applyPreview = () => {
    if (!preview) return;
    change(preview);
    setPreview(undefined);
    setSelected((previous) => previous.filter((id) => preview.nodes.some((node) => node.id === id)));
  };

  const startNew = () => {
    change(emptyDiagram());
    setConversation([]);
    setSelected([]);
    setPreview(undefined);
  };

  // The canvas: a click selects (Shift adds), a drag moves the selection,
  // the keyboard does the same with the arrows, Delete, Escape and Ctrl+Z.
  const drag = useRef<{ x: number; y: number; ids: string[]; moved: boolean } | undefined>(undefined);
  const canvasKey = (event: KeyboardEvent) => {
    const step = event.shiftKey ? 1 : 10;
    const moves: Record<string, [number, number]> = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    const move = moves[event.key];
    const control = event.ctrlKey || event.metaKey;
    if (move && selected.length > 0) moveSelected(move[0], move[1]);
    else if ((event.key === 'Delete' || event.key === 'Backspace') && selected.length > 0) removeSelected();
    else if (event.key === 'Escape') setSelected([]);
    else if (control && event.key.toLowerCase() === 'z') setHistory((h) => (event.shiftKey ? redo(h) : undo(h)));
    else if (control && event.key.toLowerCase() === 'y') setHistory(redo);
    else return;
    event.preventDefault();
  };
  const nodeKey = (event: KeyboardEvent, id: string) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    event.stopPropagation();
    setSelected((previous) => (event.shiftKey ? (previous.includes(id) ? previous.filter((each) => each !== id) : [...previous, id]) : [id]));
  };
  const pointerDown = (event: PointerEvent, node: DiagramNode) => {
    event.stopPropagation();
    const ids = event.shiftKey ? (selected.includes(node.id) ? selected : [...selected, node.id]) : selected.includes(node.id) ? selected : [node.id];
    setSelected(ids);
    if (node.locked) return;
    drag.current = { x: event.clientX, y: event.clientY, ids, moved: false };
    (event.currentTarget as Element).setPointerCapture?.(event.pointerId);
  };
  const pointerMove = (event: PointerEvent) => {
    const state = drag.current;
    if (!state) return;
    const dx = (event.clientX - state.x) / zoom;
    const dy = (event.clientY - state.y) / zoom;
    if (!state.moved && Math.hypot(dx, dy) < 2) return;
    state.moved = true;
    setDragging({
      ...diagram,
      nodes: diagram.nodes.map((node) =>
        state.ids.includes(node.id) && !node.locked
          ? { ...node, x: Math.min(10000, Math.max(0, node.x + dx)), y: Math.min(10000, Math.max(0, node.y + dy)) }
          : node),
    });
  };
  const pointerUp = () => {
    if (drag.current?.moved && dragging) change(dragging);
    drag.current = undefined;
    setDragging(undefined);
  };

  const bounds = diagramBounds(shown);
  const canvasWidth = Math.max(bounds.x + bounds.width, 800);
  const canvasHeight = Math.max(bounds.y + bounds.height, 600);
  const icons = DIAGRAM_ICONS.filter((icon) => {
    const query = iconFilter.trim().toLowerCase();
    return query === '' || icon.name.zh.includes(query) || icon.name.en.toLowerCase().includes(query) || icon.keywords.some((word) => word.includes(query));
  });
  const disabled = busy !== undefined;

  return (
    <div class="diagram" data-testid="diagram-tab">
      <div class="figures-toolbar" role="toolbar" aria-label={t('figures.diagram.toolbar')}>
        <Button kind="secondary" onClick={startNew} disabled={disabled}>{t('figures.diagram.new')}</Button>
        <Button kind="secondary" onClick={() => void openFile()} busy={busy === 'open'} disabled={disabled}>{t('figures.open')}</Button>
        <Button kind="primary" data-testid="diagram-save" onClick={() => void save()} busy={busy === 'save'} disabled={disabled || diagram.nodes.length === 0}>{t('figures.saveToProject')}</Button>
        <Button kind="secondary" onClick={() => void exportAs('svg')} busy={busy === 'export-svg'} disabled={disabled || diagram.nodes.length === 0}>{t('figures.exportSvg')}</Button>
        <Button kind="secondary" onClick={() => void exportAs('png')} busy={busy === 'export-png'} disabled={disabled || diagram.nodes.length === 0}>{t('figures.exportPng')}</Button>
        <span class="figures-toolbar-gap" />
        <Button kind="ghost" onClick={() => setHistory(undo)} disabled={history.past.length === 0}>{t('figures.undo')}</Button>
        <Button kind="ghost" onClick={() => setHistory(redo)} disabled={history.future.length === 0}>{t('figures.redo')}</Button>
        <label class="figures-zoom">
          <span>{t('figures.zoom')}</span>
          <input type="range" min="0.1" max="2" step="0.05" value={zoom}
            onInput={(event) => { touched.current = true; setZoom(Number((event.currentTarget as HTMLInputElement).value)); }} />
          <span class="figures-zoom-value">{Math.round(zoom * 100)}%</span>
        </label>
      </div>
      {project ? (
        <p class="figures-project">
          <span>{t('figures.project', { path: project })}</span>
          <button type="button" class="figures-link" onClick={() => void chooseProject()} disabled={disabled}>{t('figures.changeProject')}</button>
        </p>
      ) : null}
      {fileMessage ? <Notice kind={fileMessage.kind} testId="diagram-file-message">{fileMessage.text}</Notice> : null}
      {draftFailed ? <Notice kind="warning" testId="diagram-draft-failed">{t('figures.diagram.draftFailed')}</Notice> : null}
      <div class="diagram-body">
        <aside class="diagram-palette" aria-label={t('figures.diagram.palette')}>
          <h3 class="figures-heading">{t('figures.diagram.shapes')}</h3>
          <div class="diagram-shapes">
            {SHAPES.map((shape) => (
              <button type="button" class="diagram-chip" key={shape} onClick={() => addNode(shape)} disabled={disabled}>
                {t(`figures.shape.${shape}`)}
              </button>
            ))}
          </div>
          <h3 class="figures-heading">{t('figures.diagram.icons')}</h3>
          <input type="search" class="input" value={iconFilter} placeholder={t('figures.diagram.iconSearch')} aria-label={t('figures.diagram.iconSearch')}
            onInput={(event) => setIconFilter((event.currentTarget as HTMLInputElement).value)} />
          <div class="diagram-icons">
            {icons.map((icon) => (
              <button type="button" class="diagram-icon" key={icon.id} title={icon.name[language]} disabled={disabled}
                onClick={() => addNode('rectangle', { asset: icon.id, text: icon.name[language], width: 120, height: 120, color: 'none', stroke: 'none' })}>
                <img src={iconDataUrl(icon)} alt="" width={32} height={32} />
                <span>{icon.name[language]}</span>
              </button>
            ))}
          </div>
          <p class="figures-quiet">{t('figures.diagram.iconLicence')}</p>
          <label class="btn btn-secondary diagram-import">
            <span>{t('figures.diagram.importPicture')}</span>
            <input type="file" accept=".png,.svg,image/png,image/svg+xml" class="visually-hidden" data-testid="diagram-import"
              onChange={(event) => {
                const input = event.currentTarget as HTMLInputElement;
                const file = input.files?.[0];
                input.value = '';
                if (file) void importPicture(file);
              }} />
          </label>
        </aside>
        <div class="diagram-canvas-wrap">
          <div class="diagram-canvas-scroll">
            <svg class="diagram-canvas" data-testid="diagram-canvas" tabindex={0} role="application"
              aria-label={t('figures.diagram.canvas', { title: diagram.title })}
              width={canvasWidth * zoom} height={canvasHeight * zoom} viewBox={`0 0 ${canvasWidth} ${canvasHeight}`}
              onKeyDown={canvasKey} onPointerMove={pointerMove} onPointerUp={pointerUp} onPointerDown={() => setSelected([])}>
              <rect x="0" y="0" width={canvasWidth} height={canvasHeight} fill="#ffffff" />
              <DiagramContent diagram={shown} idPrefix="c" />
              {shown.nodes.map((node) =>
                node.hidden ? null : (
                  <rect key={node.id} class={selected.includes(node.id) ? 'diagram-hit is-selected' : 'diagram-hit'}
                    data-node={node.id} x={node.x - 3} y={node.y - 3} width={node.width + 6} height={node.height + 6} rx="6"
                    tabindex={0} role="button" aria-pressed={selected.includes(node.id)}
                    aria-label={node.text || t('figures.diagram.unnamedNode', { id: node.id })}
                    onPointerDown={(event) => pointerDown(event, node)} onKeyDown={(event) => nodeKey(event, node.id)} />
                ))}
            </svg>
          </div>
          {preview ? (
            <div class="diagram-preview" data-testid="diagram-preview">
              <h3 class="figures-heading">{t('figures.diagram.preview')}</h3>
              <PreviewPicture diagram={preview} />
              <div class="figures-actions">
                <Button onClick={applyPreview}>{t('figures.apply')}</Button>
                <Button kind="secondary" onClick={() => setPreview(undefined)}>{t('figures.discard')}</Button>
              </div>
            </div>
          ) : null}
        </div>
        <aside class="diagram-side">
          <NodeEditor node={one} count={selectedNodes.length} onChange={(patch) => one && changeNodes([one.id], (node) => ({ ...node, ...patch }))}
            onLock={(locked) => one && change({ ...diagram, nodes: diagram.nodes.map((node) => (node.id === one.id ? { ...node, locked } : node)) })}
            onRemove={removeSelected} onConnect={connect} canConnect={selected.length === 2} />
          <section class="diagram-generate" aria-label={t('figures.diagram.generate')}>
            <h3 class="figures-heading">{t('figures.diagram.generate')}</h3>
            <div class="figures-modes" role="radiogroup" aria-label={t('figures.diagram.mode')}>
              {MODES.map((each) => (
                <label key={each} class="figures-radio">
                  <input type="radio" name="diagram-mode" checked={mode === each} onChange={() => setMode(each)} />
                  <span>{t(`figures.diagram.mode.${each}`)}</span>
                </label>
              ))}
            </div>
            <textarea class="input diagram-prompt" rows={4} maxLength={PROMPT_MAX} value={prompt} aria-label={t('figures.diagram.prompt')}
              placeholder={t('figures.diagram.promptHint')} onInput={(event) => setPrompt((event.currentTarget as HTMLTextAreaElement).value)} />
            <Button onClick={generate} busy={busy === 'generate'} disabled={disabled || prompt.trim() === ''}>{t('figures.diagram.send')}</Button>
            {generateMessage ? <Notice kind={generateMessage.kind} testId="diagram-generate-message">{generateMessage.text}</Notice> : null}
            {conversation.length > 0 ? (
              <ol class="figures-conversation" aria-label={t('figures.diagram.conversation')}>
                {conversation.slice(-6).map((entry, index) => (
                  <li key={index} class={`figures-turn is-${entry.role}`}>{entry.text}</li>
                ))}
              </ol>
            ) : null}
          </section>
        </aside>
      </div>
    </div>
  );
}

function PreviewPicture(props: { diagram: Diagram }) {
  const bounds = diagramBounds(props.diagram);
  return (
    <svg class="diagram-preview-picture" viewBox={`${bounds.x} ${bounds.y} ${bounds.width} ${bounds.height}`} role="img">
      <rect x={bounds.x} y={bounds.y} width={bounds.width} height={bounds.height} fill="#ffffff" />
      <DiagramContent diagram={props.diagram} idPrefix="p" />
    </svg>
  );
}

function NodeEditor(props: {
  node: DiagramNode | undefined;
  count: number;
  onChange: (patch: Partial<DiagramNode>) => void;
  onLock: (locked: boolean) => void;
  onRemove: () => void;
  onConnect: () => void;
  canConnect: boolean;
}) {
  const t = useT();
  const { node } = props;
  const value = (event: JSX.TargetedEvent<HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement>) => event.currentTarget.value;
  return (
    <section class="diagram-node-editor" aria-label={t('figures.diagram.properties')}>
      <h3 class="figures-heading">{t('figures.diagram.properties')}</h3>
      {props.count === 0 ? <p class="figures-quiet">{t('figures.diagram.nothingSelected')}</p> : null}
      {props.count > 1 ? <p class="figures-quiet">{t('figures.diagram.manySelected', { n: props.count })}</p> : null}
      {node ? (
        <div class="diagram-fields">
          <label class="field"><span class="field-label">{t('figures.diagram.text')}</span>
            <textarea class="input" rows={2} maxLength={500} value={node.text} disabled={node.locked}
              onChange={(event) => props.onChange({ text: value(event) })} /></label>
          <label class="field"><span class="field-label">{t('figures.diagram.shape')}</span>
            <select class="input" value={node.shape} disabled={node.locked} onChange={(event) => props.onChange({ shape: value(event) as Shape })}>
              {SHAPES.map((shape) => <option key={shape} value={shape}>{t(`figures.shape.${shape}`)}</option>)}
            </select></label>
          <div class="diagram-colours">
            <label class="field"><span class="field-label">{t('figures.diagram.fill')}</span>
              <input type="color" value={node.color === 'none' ? '#ffffff' : node.color} disabled={node.locked}
                onChange={(event) => props.onChange({ color: value(event) })} /></label>
            <label class="field"><span class="field-label">{t('figures.diagram.stroke')}</span>
              <input type="color" value={node.stroke === 'none' ? '#ffffff' : node.stroke} disabled={node.locked}
                onChange={(event) => props.onChange({ stroke: value(event) })} /></label>
            <label class="field"><span class="field-label">{t('figures.diagram.textColor')}</span>
              <input type="color" value={node.textColor} disabled={node.locked} onChange={(event) => props.onChange({ textColor: value(event) })} /></label>
          </div>
          <label class="field"><span class="field-label">{t('figures.diagram.fontSize')}</span>
            <input class="input" type="number" min={6} max={120} value={node.fontSize} disabled={node.locked}
              onChange={(event) => props.onChange({ fontSize: Math.min(120, Math.max(6, Number(value(event)) || 16)) })} /></label>
          {node.shape === 'arrow' ? (
            <label class="field"><span class="field-label">{t('figures.diagram.marker')}</span>
              <select class="input" value={node.marker} disabled={node.locked} onChange={(event) => props.onChange({ marker: value(event) as DiagramNode['marker'] })}>
                {MARKERS.map((marker) => <option key={marker} value={marker}>{t(`figures.marker.${marker}`)}</option>)}
              </select></label>
          ) : null}
          <label class="checkbox-line"><input type="checkbox" checked={node.locked} onChange={(event) => props.onLock((event.currentTarget as HTMLInputElement).checked)} />
            <span>{t('figures.diagram.locked')}</span></label>
        </div>
      ) : null}
      <div class="figures-actions">
        <Button kind="secondary" data-testid="diagram-connect" onClick={props.onConnect} disabled={!props.canConnect}>{t('figures.diagram.connect')}</Button>
        <Button kind="danger" onClick={props.onRemove} disabled={props.count === 0}>{t('figures.diagram.remove')}</Button>
      </div>
    </section>
  );
}
