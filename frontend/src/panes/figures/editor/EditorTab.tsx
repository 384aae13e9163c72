// "论文拼图与精修": the multi-panel figure editor. Panels come in from files,
// PDFs, the chat and the model, always cleaned first; they are shown as
// images, never as live SVG in the page. Model edits change the selected
// layer, or only its selected vector objects.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { pickFolder } from '../../../bridge/api';
import { dshRpc } from '../../../bridge/dsh';
import { failureText } from '../../../bridge/native';
import { readFileDataUrl, readFileText } from '../shared/files';
import { useAppData } from '../../../app/app_data';
import { useLanguage, useT } from '../../../i18n';
import { Button, Checkbox, IconButton, Modal, Notice } from '../../../ui/controls';
import './editor.css';
import { FIGURE_HANDOFF_EVENT, FIGURE_HANDOFF_KEY } from '../../chat/use_agent';
import { figureCalls, fontFamilies, readPdfItems, readPdfPages } from './calls';
import type { ChatTurn, FigureCalls, PdfPage, Provenance } from './calls';
import { workBridgeRequest } from './bridge_work';
import { composeSvg, documentText, FigureError, newDocument, normaliseDocument, svgDataUrl } from './document';
import type { FigureDocument, FigureItem } from './document';
import { itemFromPicture, newShape } from './items';
import {
  CANCELLED,
  extendHistory,
  GENERATE_CONFIRMATION,
  HISTORY_SENT,
  ModelRequests,
  PATCH_CONFIRMATION,
} from './model_requests';
import { rasterize } from './raster';
import { figureDesk, FIGURE_RETURN_EVENT } from './routing';
import { SvgError, SVG_NS } from './svg_clean';
import { applyVectorPatches, editableSelection, listVectors, readPatchAnswer, VectorError } from './vectors';

const UNDO_STEPS = 50;
const IMAGE_BYTES_LIMIT = 12 * 1024 * 1024;
const PDF_BYTES_LIMIT = 50 * 1024 * 1024;
export const DRAFT_KEY = 'zelqa.figure.draft.';
const BRIDGE_LOOK_MS = 200;

type Busy = 'model' | 'file' | 'bridge' | undefined;
type Place = 'file' | 'model' | 'layer' | 'save' | 'bridge';

function readDraft(userId: string): FigureDocument {
  try {
    const text = localStorage.getItem(DRAFT_KEY + userId);
    if (text) return normaliseDocument(JSON.parse(text));
  } catch {
    // A broken or refused draft starts an empty figure.
  }
  return newDocument();
}

function keepDraft(userId: string, document: FigureDocument): void {
  try {
    localStorage.setItem(DRAFT_KEY + userId, documentText(document));
  } catch {
    // A draft too large for the storage is only not kept.
  }
}

// An editor refusal's text in the user's language; a native text as it came.
function useFailure() {
  const t = useT();
  return (reason: unknown): string => {
    if (reason instanceof FigureError || reason instanceof SvgError || reason instanceof VectorError) return t(reason.key);
    return failureText(reason);
  };
}

// `raster` stands in for the web view's drawing into pixels where there is none (tests).
export function EditorTab(props: { calls?: FigureCalls; raster?: typeof rasterize } = {}) {
  const calls = props.calls ?? figureCalls;
  const toPixels = props.raster ?? rasterize;
  const t = useT();
  const lang = useLanguage();
  const data = useAppData();
  const userId = data.status.user.id;
  const explain = useFailure();
  const [document, setDocument] = useState<FigureDocument>(() => readDraft(userId));
  const [past, setPast] = useState<FigureDocument[]>([]);
  const [selected, setSelected] = useState<string | undefined>(undefined);
  const [vectorSelection, setVectorSelection] = useState<string[]>([]);
  const [prompt, setPrompt] = useState('');
  const [history, setHistory] = useState<ChatTurn[]>([]);
  const [busy, setBusy] = useState<Busy>(undefined);
  const [error, setError] = useState<{ place: Place; text: string } | undefined>(undefined);
  const [notice, setNotice] = useState<string | undefined>(undefined);
  const [project, setProject] = useState<string | undefined>(undefined);
  const [lastSavedPath, setLastSavedPath] = useState<string | undefined>(undefined);
  const [dpi, setDpi] = useState(300);
  const [fonts, setFonts] = useState<string[]>([]);
  const [origin, setOrigin] = useState<Provenance | undefined>(undefined);
  const [pdf, setPdf] = useState<{ name: string; token: string; pages: PdfPage[]; chosen: number[]; mode: 'editable' | 'page' } | undefined>(undefined);
  const [exportFormat, setExportFormat] = useState<'svg' | 'png' | 'jpg'>('png');
  const requests = useMemo(() => new ModelRequests(calls), [calls]);
  const root = useRef<HTMLDivElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  // What the bridge's work reads while it runs.
  const live = useRef({ document, project, lastSavedPath, busy, mounted: true });
  live.current = { ...live.current, document, project, lastSavedPath, busy };

  const adopt = (next: FigureDocument) => {
    setPast((previous) => [...previous, live.current.document].slice(-UNDO_STEPS));
    live.current.document = next;
    setDocument(next);
    keepDraft(userId, next);
  };
  const undo = () => {
    const previous = past[past.length - 1];
    if (!previous) return;
    setPast(past.slice(0, -1));
    live.current.document = previous;
    setDocument(previous);
    keepDraft(userId, previous);
  };
  const newId = () => crypto.randomUUID();
  const item = document.items.find((each) => each.id === selected);
  const vectors = useMemo(() => (item?.kind === 'svg' && item.svg ? safeList(item.svg) : []), [item?.svg]);
  const composed = useMemo(() => svgDataUrl(composeSvg(document)), [document]);

  const run = async (kind: Exclude<Busy, undefined>, place: Place, task: () => Promise<void>) => {
    setBusy(kind);
    setError(undefined);
    setNotice(undefined);
    try {
      await task();
    } catch (reason) {
      const text = explain(reason);
      if (text === CANCELLED) setNotice(t('editor.model.stopped'));
      else setError({ place, text });
    } finally {
      setBusy(undefined);
    }
  };

  const addItems = (items: FigureItem[]) => {
    adopt({ ...live.current.document, items: [...live.current.document.items, ...items] });
    setSelected(items[items.length - 1]?.id);
    setVectorSelection([]);
  };

  // The font list, once.
  useEffect(() => {
    void fontFamilies(calls).then(setFonts);
  }, [calls]);

  // Closing the editor cancels its pending model request.
  useEffect(
    () => () => {
      live.current.mounted = false;
      requests.close();
    },
    [requests],
  );

  // The chat's hand-off: the file named by the conversation comes in as a
  // layer, and the conversation is kept as the figure's origin.
  useEffect(() => {
    const take = () => {
      const key = FIGURE_HANDOFF_KEY + userId;
      let handoff: Provenance | undefined;
      try {
        const text = sessionStorage.getItem(key);
        sessionStorage.removeItem(key);
        const value = text ? (JSON.parse(text) as Partial<Provenance>) : undefined;
        if (typeof value?.path === 'string' && typeof value.sessionId === 'string') handoff = { path: value.path, sessionId: value.sessionId };
      } catch {
        handoff = undefined;
      }
      if (!handoff) return;
      const { path, sessionId } = handoff;
      void run('file', 'file', async () => {
        const picture = await calls.chatImport(path, lang);
        addItems([await itemFromPicture(picture, newId(), { kind: picture.svg === undefined ? 'image' : 'svg', name: picture.name || path })]);
        setOrigin({ path, sessionId });
      });
    };
    take();
    window.addEventListener(FIGURE_HANDOFF_EVENT, take);
    return () => window.removeEventListener(FIGURE_HANDOFF_EVENT, take);
  }, [userId, lang]);

  // The figure bridge: a held request is taken when the editor is shown and idle.
  useEffect(() => {
    const timer = setInterval(() => {
      const shown = root.current !== null && root.current.closest('[hidden]') === null;
      if (!shown || live.current.busy !== undefined || !figureDesk.held || figureDesk.busy) return;
      const request = figureDesk.take();
      if (!request) return;
      if (request.owner !== userId) return;
      figureDesk.busy = true;
      setBusy('bridge');
      setNotice(t('editor.bridge.working'));
      setError(undefined);
      void workBridgeRequest(request, {
        userId,
        lang,
        calls,
        alive: () => live.current.mounted && root.current?.closest('[hidden]') === null,
        now: () => Date.now(),
        document: () => live.current.document,
        adopt: (next) => {
          adopt(next);
          setSelected(undefined);
          setVectorSelection([]);
        },
        project: () => live.current.project,
        setProject: (value) => {
          live.current.project = value;
          setProject(value);
        },
        lastSavedPath: () => live.current.lastSavedPath,
        setLastSavedPath: (value) => {
          live.current.lastSavedPath = value;
          setLastSavedPath(value);
        },
        setDpi,
        renderPng: (figure, resolution) => toPixels(figure, resolution),
        newId,
      })
        .then((outcome) => {
          if (!outcome) setNotice(undefined);
          else if (outcome.ok) setNotice(t(outcome.message));
          else {
            setNotice(undefined);
            const shown = outcome.key ? t(outcome.key) : outcome.message;
            setError({ place: 'bridge', text: outcome.key && outcome.savedPath ? `${shown} ${t('editor.bridge.savedAt', { path: outcome.savedPath })}` : shown });
          }
        })
        .finally(() => {
          figureDesk.busy = false;
          setBusy(undefined);
        });
    }, BRIDGE_LOOK_MS);
    return () => clearInterval(timer);
  }, [userId, lang, calls]);

  const errorAt = (place: Place) =>
    error?.place === place ? (
      <Notice kind="error" testId={`editor-error-${place}`}>
        {error.text}
      </Notice>
    ) : null;

  const openFigure = () =>
    run('file', 'file', async () => {
      const opened = await calls.open(lang);
      if (!opened) return;
      if (opened.document !== undefined) {
        adopt(normaliseDocument(opened.document));
        setSelected(undefined);
        setVectorSelection([]);
        setOrigin(undefined);
      } else if (typeof opened.svg === 'string') {
        addItems([await itemFromPicture({ name: opened.name, svg: opened.svg }, newId(), { kind: 'svg', name: opened.name || 'figure.svg' })]);
      }
    });

  const importFile = (file: File) =>
    run('file', 'file', async () => {
      const name = file.name;
      const lower = name.toLowerCase();
      if (lower.endsWith('.pdf')) {
        if (file.size > PDF_BYTES_LIMIT) throw new Error(t('editor.pdf.tooLarge'));
        setNotice(t('editor.pdf.firstUse'));
        await calls.pdfPrepare(lang);
        const dataUrl = (await readFileDataUrl(file)).replace(/^data:[^;,]*/, 'data:application/pdf');
        const inspected = readPdfPages(await calls.pdfInspect(name, dataUrl, lang));
        if (!inspected) throw new Error(t('editor.pdf.previewBroken'));
        setNotice(undefined);
        setPdf({ name, token: inspected.token, pages: inspected.pages, chosen: [inspected.pages[0]!.page], mode: 'editable' });
      } else if (lower.endsWith('.svg')) {
        addItems([await itemFromPicture({ name, svg: await readFileText(file) }, newId(), { kind: 'svg', name })]);
      } else {
        if (file.size > IMAGE_BYTES_LIMIT || !/\.(png|jpe?g|webp|gif)$/.test(lower)) throw new FigureError('editor.doc.image');
        addItems([await itemFromPicture({ name, dataUrl: await readFileDataUrl(file) }, newId(), { kind: 'image', name })]);
      }
    });

  const importPdfPages = () => {
    if (!pdf) return;
    const chosen = pdf.pages.map((page) => page.page).filter((page) => pdf.chosen.includes(page));
    setPdf(undefined);
    void run('file', 'file', async () => {
      const items = readPdfItems(await calls.pdfImport(pdf.token, chosen, pdf.mode, lang), chosen);
      if (!items) throw new Error(t('editor.pdf.importBroken'));
      const added: FigureItem[] = [];
      for (const [index, entry] of items.entries()) {
        const picture = entry.svg !== undefined && entry.svg.trim() !== '' ? { name: entry.name, svg: entry.svg } : { name: entry.name, dataUrl: entry.dataUrl! };
        const next = await itemFromPicture(picture, newId(), { kind: 'pdf', name: pdf.name, page: entry.page });
        added.push({ ...next, x: next.x + index * 24, y: next.y + index * 24 });
      }
      addItems(added);
      const warnings = items.flatMap((entry) => entry.warnings);
      if (warnings.length > 0) setNotice(warnings.join('；'));
    });
  };

  const save = () =>
    run('file', 'save', async () => {
      const folder = project ?? (await pickFolder());
      if (!folder) return;
      const current = live.current.document;
      const png = await toPixels(current, dpi);
      const saved = await calls.save(
        { project: folder, document: documentText(current), svg: composeSvg(current), png, ...(origin ? { provenance: origin } : {}) },
        lang,
      );
      setProject(folder);
      setLastSavedPath(saved.path);
      setNotice(t('editor.saved', { path: saved.path }));
      if (origin) {
        // The conversation hears where its figure went, and the chat comes back.
        await dshRpc('session.prompt', { sessionId: origin.sessionId, content: t('editor.chat.returned', { folder: saved.path, file: origin.path }) }).catch(() => undefined);
        window.dispatchEvent(new CustomEvent(FIGURE_RETURN_EVENT, { detail: { sessionId: origin.sessionId } }));
      }
    });

  const exportFigure = () =>
    run('file', 'save', async () => {
      const current = live.current.document;
      const saved =
        exportFormat === 'svg'
          ? await calls.exportFigure({ format: 'svg', svg: composeSvg(current) }, lang)
          : await calls.exportFigure({ format: exportFormat, dataUrl: await toPixels(current, dpi, exportFormat === 'png' ? 'image/png' : 'image/jpeg') }, lang);
      if (saved) setNotice(t('editor.saved', { path: saved.path }));
    });

  const editWithModel = () =>
    run('model', 'model', async () => {
      const request = prompt.trim();
      if (request === '') return;
      const current = live.current.document;
      const layer = current.items.find((each) => each.id === selected);
      if (layer?.kind === 'svg' && layer.svg && vectorSelection.length > 0) {
        const objects = editableSelection(layer.svg, vectorSelection);
        if (objects.length === 0) throw new VectorError('editor.patch.locked');
        const answer = await requests.run((requestId) => calls.patch({ requestId, prompt: request, objects }, lang));
        const patches = readPatchAnswer(answer, objects.map((object) => object.id));
        const latest = live.current.document;
        const target = latest.items.find((each) => each.id === layer.id);
        if (!target?.svg || target.locked || target.hidden) throw new VectorError('editor.patch.locked');
        const svg = applyVectorPatches(target.svg, patches);
        adopt({ ...latest, items: latest.items.map((each) => (each.id === layer.id ? { ...each, svg } : each)) });
        setHistory((previous) => extendHistory(previous, { role: 'user', content: request }, { role: 'assistant', content: PATCH_CONFIRMATION }));
      } else {
        if (current.items.length > 0 && (!layer || layer.kind !== 'svg' || !layer.svg)) throw new Error(t('editor.model.chooseLayer'));
        if (layer && (layer.locked || layer.hidden)) throw new Error(t('editor.model.layerLocked'));
        const svg = layer?.svg ? sizedPanel(layer) : emptyCanvas(current);
        const answer = await requests.run((requestId) =>
          calls.generate({ requestId, prompt: request, svg, history: history.slice(-HISTORY_SENT) }, lang),
        );
        const latest = live.current.document;
        if (layer) {
          const fresh = await itemFromPicture({ name: layer.name, svg: answer.svg }, layer.id, { kind: 'svg', name: layer.name });
          adopt({
            ...latest,
            items: latest.items.map((each) => (each.id === layer.id ? { ...each, svg: fresh.svg! } : each)),
          });
        } else {
          const fresh = await itemFromPicture({ name: t('editor.model.layerName'), svg: answer.svg }, newId(), { kind: 'svg', name: 'model' });
          adopt({ ...latest, items: [{ ...fresh, x: 0, y: 0, width: latest.width, height: latest.height }] });
          setSelected(fresh.id);
        }
        setHistory((previous) => extendHistory(previous, { role: 'user', content: request }, { role: 'assistant', content: GENERATE_CONFIRMATION }));
      }
      setPrompt('');
      setVectorSelection([]);
    });

  const changeItem = (id: string, patch: Partial<FigureItem>) => {
    try {
      const next = normaliseDocument({ ...document, items: document.items.map((each) => (each.id === id ? { ...each, ...patch } : each)) });
      setError(undefined);
      adopt(next);
    } catch (reason) {
      setError({ place: 'layer', text: explain(reason) });
    }
  };
  const moveItem = (id: string, step: -1 | 1) => {
    const items = [...document.items];
    const at = items.findIndex((each) => each.id === id);
    const to = at + step;
    if (at < 0 || to < 0 || to >= items.length) return;
    [items[at], items[to]] = [items[to]!, items[at]!];
    adopt({ ...document, items });
  };
  const removeItem = (id: string) => {
    adopt({ ...document, items: document.items.filter((each) => each.id !== id) });
    if (selected === id) setSelected(undefined);
  };
  const addShape = (kind: 'text' | 'rect' | 'ellipse' | 'arrow') => addItems([newShape(kind, newId(), t(`editor.shape.${kind}`), t('editor.shape.textDefault'))]);

  const disabled = busy !== undefined;
  return (
    <div class="editor-tab" data-testid="editor-tab" ref={root}>
      <div class="editor-toolbar" role="toolbar" aria-label={t('editor.toolbar')}>
        <input
          ref={fileInput}
          type="file"
          hidden
          accept=".svg,.png,.jpg,.jpeg,.webp,.gif,.pdf"
          data-testid="editor-file"
          onChange={(event) => {
            const input = event.currentTarget as HTMLInputElement;
            const file = input.files?.[0];
            input.value = '';
            if (file) void importFile(file);
          }}
        />
        <Button kind="secondary" icon="folder" disabled={disabled} onClick={() => void openFigure()}>{t('editor.open')}</Button>
        <Button kind="secondary" icon="plus" disabled={disabled} onClick={() => fileInput.current?.click()}>{t('editor.import')}</Button>
        <Button kind="secondary" disabled={disabled} onClick={() => addShape('text')}>{t('editor.shape.text')}</Button>
        <Button kind="secondary" disabled={disabled} onClick={() => addShape('rect')}>{t('editor.shape.rect')}</Button>
        <Button kind="secondary" disabled={disabled} onClick={() => addShape('arrow')}>{t('editor.shape.arrow')}</Button>
        <Button kind="ghost" disabled={disabled || past.length === 0} onClick={undo}>{t('editor.undo')}</Button>
      </div>
      {errorAt('file')}
      {errorAt('bridge')}
      {notice ? <Notice kind="info" testId="editor-notice">{notice}</Notice> : null}
      <div class="editor-body">
        <div class="editor-canvas-wrap">
          <img class="editor-canvas" data-testid="editor-canvas" src={composed} alt={t('editor.canvas', { count: document.items.length })} />
        </div>
        <aside class="editor-side">
          <section aria-labelledby="editor-layers-title">
            <h3 id="editor-layers-title">{t('editor.layers')}</h3>
            {document.items.length === 0 ? <p class="editor-quiet">{t('editor.layers.empty')}</p> : null}
            <ul class="editor-layers" data-testid="editor-layers">
              {[...document.items].reverse().map((each) => (
                <li key={each.id} class={each.id === selected ? 'editor-layer is-selected' : 'editor-layer'}>
                  <button
                    type="button"
                    class="editor-layer-name"
                    aria-pressed={each.id === selected}
                    onClick={() => {
                      setSelected(each.id === selected ? undefined : each.id);
                      setVectorSelection([]);
                    }}
                  >
                    {each.name}
                  </button>
                  <IconButton icon="eye" label={t(each.hidden ? 'editor.layer.show' : 'editor.layer.hide', { name: each.name })} onClick={() => changeItem(each.id, { hidden: !each.hidden })} disabled={disabled} />
                  <IconButton icon="lock" label={t(each.locked ? 'editor.layer.unlock' : 'editor.layer.lock', { name: each.name })} onClick={() => changeItem(each.id, { locked: !each.locked })} disabled={disabled} />
                  <IconButton icon="trash" danger label={t('editor.layer.remove', { name: each.name })} onClick={() => removeItem(each.id)} disabled={disabled || each.locked} />
                </li>
              ))}
            </ul>
          </section>
          {item ? (
            <section aria-labelledby="editor-props-title" data-testid="editor-props">
              <h3 id="editor-props-title">{t('editor.props')}</h3>
              <div class="editor-props">
                <PropText label={t('editor.prop.name')} value={item.name} onChange={(name) => changeItem(item.id, { name })} />
                {(['x', 'y', 'width', 'height', 'rotation'] as const).map((key) => (
                  <PropNumber key={key} label={t(`editor.prop.${key}`)} value={item[key]} onChange={(value) => changeItem(item.id, { [key]: value })} />
                ))}
                {item.kind === 'text' ? (
                  <>
                    <PropText label={t('editor.prop.text')} value={item.text ?? ''} onChange={(text) => changeItem(item.id, { text })} />
                    <PropNumber label={t('editor.prop.fontSize')} value={item.fontSize ?? 24} onChange={(fontSize) => changeItem(item.id, { fontSize })} />
                    <PropText label={t('editor.prop.color')} value={item.color ?? ''} onChange={(color) => changeItem(item.id, { color })} />
                    <PropText label={t('editor.prop.fontFamily')} value={item.fontFamily ?? ''} list="editor-fonts" onChange={(fontFamily) => changeItem(item.id, fontFamily === '' ? { fontFamily: undefined } : { fontFamily })} />
                    <datalist id="editor-fonts">
                      {fonts.map((family) => (
                        <option key={family} value={family} />
                      ))}
                    </datalist>
                  </>
                ) : null}
                {item.kind === 'rect' || item.kind === 'ellipse' || item.kind === 'line' || item.kind === 'arrow' ? (
                  <>
                    <PropText label={t('editor.prop.stroke')} value={item.stroke ?? ''} onChange={(stroke) => changeItem(item.id, { stroke })} />
                    <PropText label={t('editor.prop.fill')} value={item.fill ?? ''} onChange={(fill) => changeItem(item.id, { fill })} />
                  </>
                ) : null}
              </div>
              <div class="editor-actions">
                <Button kind="ghost" disabled={disabled} onClick={() => moveItem(item.id, 1)}>{t('editor.layer.up')}</Button>
                <Button kind="ghost" disabled={disabled} onClick={() => moveItem(item.id, -1)}>{t('editor.layer.down')}</Button>
              </div>
              {errorAt('layer')}
              {vectors.length > 0 ? (
                <fieldset class="editor-vectors" data-testid="editor-vectors">
                  <legend>{t('editor.vectors')}</legend>
                  <div class="editor-vector-list">
                    {vectors.map((object) => (
                      <Checkbox
                        key={object.id}
                        disabled={object.locked || object.hidden || disabled}
                        checked={vectorSelection.includes(object.id)}
                        onChange={(on) => setVectorSelection(on ? [...vectorSelection, object.id] : vectorSelection.filter((each) => each !== object.id))}
                      >
                        {`${'· '.repeat(object.depth)}${object.name}`}
                      </Checkbox>
                    ))}
                  </div>
                </fieldset>
              ) : null}
            </section>
          ) : null}
          <section aria-labelledby="editor-model-title">
            <h3 id="editor-model-title">{t('editor.model')}</h3>
            <p class="editor-quiet">
              {vectorSelection.length > 0 ? t('editor.model.objects', { count: vectorSelection.length }) : item ? t('editor.model.layer', { name: item.name }) : t('editor.model.canvas')}
            </p>
            <textarea
              rows={3}
              maxLength={16000}
              value={prompt}
              data-testid="editor-prompt"
              aria-label={t('editor.model.prompt')}
              placeholder={t('editor.model.placeholder')}
              onInput={(event) => setPrompt((event.currentTarget as HTMLTextAreaElement).value)}
            />
            <div class="editor-actions">
              {busy === 'model' ? (
                <Button kind="danger" onClick={() => requests.stop(lang)} data-testid="editor-stop">{t('editor.model.stop')}</Button>
              ) : (
                <Button icon="spark" disabled={disabled || prompt.trim() === ''} onClick={() => void editWithModel()} data-testid="editor-generate">
                  {t('editor.model.run')}
                </Button>
              )}
            </div>
            {errorAt('model')}
            {history.length > 0 ? (
              <ol class="editor-history selectable">
                {history.filter((turn) => turn.role === 'user').map((turn, index) => (
                  <li key={index}>{turn.content}</li>
                ))}
              </ol>
            ) : null}
          </section>
          <section aria-labelledby="editor-save-title">
            <h3 id="editor-save-title">{t('editor.output')}</h3>
            <div class="editor-actions">
              <Button disabled={disabled} onClick={() => void save()} data-testid="editor-save">{t('editor.save')}</Button>
              <select aria-label={t('editor.exportFormat')} value={exportFormat} onChange={(event) => setExportFormat((event.currentTarget as HTMLSelectElement).value as 'svg' | 'png' | 'jpg')}>
                <option value="png">PNG</option>
                <option value="jpg">JPG</option>
                <option value="svg">SVG</option>
              </select>
              <Button kind="secondary" disabled={disabled} onClick={() => void exportFigure()}>{t('editor.export')}</Button>
            </div>
            {errorAt('save')}
            {project ? <p class="editor-quiet selectable">{t('editor.project', { path: project })}</p> : null}
            {lastSavedPath ? <p class="editor-quiet selectable" data-testid="editor-saved-path">{t('editor.lastSaved', { path: lastSavedPath })}</p> : null}
            {origin ? <p class="editor-quiet selectable">{t('editor.origin', { path: origin.path })}</p> : null}
          </section>
        </aside>
      </div>
      {pdf ? (
        <Modal
          title={t('editor.pdf.title', { name: pdf.name })}
          onClose={() => setPdf(undefined)}
          testId="editor-pdf"
          actions={
            <>
              <Button kind="secondary" onClick={() => setPdf(undefined)}>{t('editor.pdf.cancel')}</Button>
              <Button disabled={pdf.chosen.length === 0 || pdf.chosen.length > 20} onClick={importPdfPages}>{t('editor.pdf.import')}</Button>
            </>
          }
        >
          <div class="editor-pdf-pages">
            {pdf.pages.map((page) => (
              <Checkbox
                key={page.page}
                checked={pdf.chosen.includes(page.page)}
                onChange={(on) => setPdf({ ...pdf, chosen: on ? [...pdf.chosen, page.page] : pdf.chosen.filter((each) => each !== page.page) })}
              >
                <img class="editor-pdf-preview" src={page.preview} alt="" />
                {t('editor.pdf.page', { page: page.page })}
              </Checkbox>
            ))}
          </div>
          {pdf.chosen.length > 20 ? <p class="field-error">{t('editor.pdf.tooMany')}</p> : null}
          <div class="editor-actions">
            <Checkbox checked={pdf.mode === 'page'} onChange={(on) => setPdf({ ...pdf, mode: on ? 'page' : 'editable' })}>
              {t('editor.pdf.asPicture')}
            </Checkbox>
          </div>
        </Modal>
      ) : null}
    </div>
  );
}

function safeList(svg: string) {
  try {
    return listVectors(svg);
  } catch {
    return [];
  }
}

// The empty canvas the model draws on when the figure has no layers.
function emptyCanvas(document: FigureDocument): string {
  return `<svg xmlns="${SVG_NS}" width="${document.width}" height="${document.height}" viewBox="0 0 ${document.width} ${document.height}"/>`;
}

// The selected layer drawn as a figure of its own size.
function sizedPanel(item: FigureItem): string {
  const root = new DOMParser().parseFromString(item.svg!, 'image/svg+xml').documentElement;
  if (!root.hasAttribute('viewBox')) {
    const width = Number.parseFloat(root.getAttribute('width') ?? '') || item.width;
    const height = Number.parseFloat(root.getAttribute('height') ?? '') || item.height;
    root.setAttribute('viewBox', `0 0 ${width} ${height}`);
  }
  root.setAttribute('width', String(item.width));
  root.setAttribute('height', String(item.height));
  return new XMLSerializer().serializeToString(root);
}

function PropText(props: { label: string; value: string; onChange: (value: string) => void; list?: string }) {
  const [text, setText] = useState(props.value);
  useEffect(() => setText(props.value), [props.value]);
  return (
    <label class="field">
      <span class="field-label">{props.label}</span>
      <span class="field-control">
        <input
          type="text"
          value={text}
          list={props.list}
          onInput={(event) => setText((event.currentTarget as HTMLInputElement).value)}
          onChange={() => props.onChange(text)}
        />
      </span>
    </label>
  );
}

function PropNumber(props: { label: string; value: number; onChange: (value: number) => void }) {
  const [text, setText] = useState(String(props.value));
  useEffect(() => setText(String(props.value)), [props.value]);
  return (
    <label class="field">
      <span class="field-label">{props.label}</span>
      <span class="field-control">
        <input
          type="number"
          step="any"
          value={text}
          onInput={(event) => setText((event.currentTarget as HTMLInputElement).value)}
          onChange={() => props.onChange(text.trim() === '' ? Number.NaN : Number(text))}
        />
      </span>
    </label>
  );
}
