// "统计绘图": a table imported from CSV or TSV, plotted by R on this computer.
// The model may suggest a configuration from the columns' names, types and
// missing counts; a suggestion is shown first and only applied on request.
import { useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { pickFolder } from '../../../bridge/api';
import { failureText } from '../../../bridge/native';
import { readFileText } from '../shared/files';
import { useLanguage, useT } from '../../../i18n';
import { ConfirmDialog } from '../../../ui/confirm_dialog';
import { Button, Checkbox, Notice } from '../../../ui/controls';
import './stats.css';
import { statCalls } from './calls';
import type { StatCalls } from './calls';
import {
  applySuggestion,
  CHOICES,
  defaultConfig,
  kindNeeds,
  loadTask,
  NUMBER_BOUNDS,
  planContext,
  PLOT_KINDS,
  readResult,
  readSuggestion,
  renderRequest,
  suggestionChanges,
  taskDocument,
} from './plot';
import type { ColumnOption, NumberOption, PlotConfig, PlotKind, StatOptions, StatResult, Suggestion, TableSource } from './plot';
import { parseTable, profileColumns, TableError } from './table';
import type { ColumnProfile, StatTable } from './table';

type Busy = 'render' | 'plan' | 'export' | 'task' | undefined;
type ErrorPlace = 'import' | 'plan' | 'render' | 'export' | 'task';

interface Workspace {
  table: StatTable;
  profiles: ColumnProfile[];
  source: TableSource;
}

// A number option out of its bounds, or not a number at all.
export function numberProblem(key: NumberOption, value: number): boolean {
  const [low, high] = NUMBER_BOUNDS[key];
  if (!Number.isFinite(value)) return true;
  if (key === 'pThreshold' || key === 'fcThreshold') return value <= low || value > high;
  return value < low || value > high;
}

export function StatsTab(props: { calls?: StatCalls } = {}) {
  const calls = props.calls ?? statCalls;
  const t = useT();
  const lang = useLanguage();
  const [work, setWork] = useState<Workspace | undefined>(undefined);
  const [config, setConfig] = useState<PlotConfig>(defaultConfig(0));
  const [prompt, setPrompt] = useState('');
  const [suggestion, setSuggestion] = useState<Suggestion | undefined>(undefined);
  const [result, setResult] = useState<StatResult | undefined>(undefined);
  // The result was drawn from exactly the settings shown.
  const [fresh, setFresh] = useState(false);
  const [busy, setBusy] = useState<Busy>(undefined);
  const [error, setError] = useState<{ place: ErrorPlace; text: string } | undefined>(undefined);
  const [done, setDone] = useState<string | undefined>(undefined);
  const [project, setProject] = useState<string | undefined>(undefined);
  const [taskPath, setTaskPath] = useState<string | undefined>(undefined);
  const [confirmOpen, setConfirmOpen] = useState<{ task: unknown; path: string } | undefined>(undefined);
  const fileInput = useRef<HTMLInputElement>(null);

  const errorAt = (place: ErrorPlace) =>
    error?.place === place ? (
      <Notice kind="error" testId={`stats-error-${place}`}>
        {error.text}
      </Notice>
    ) : null;

  const change = (next: PlotConfig) => {
    setConfig(next);
    setFresh(false);
  };
  const setOption = <K extends keyof StatOptions>(key: K, value: StatOptions[K]) =>
    change({ ...config, options: { ...config.options, [key]: value } });

  const run = async (kind: Exclude<Busy, undefined>, place: ErrorPlace, task: () => Promise<void>) => {
    setBusy(kind);
    setError(undefined);
    setDone(undefined);
    try {
      await task();
    } catch (reason) {
      setError({ place, text: failureText(reason) });
    } finally {
      setBusy(undefined);
    }
  };

  const importFile = async (file: File) => {
    setError(undefined);
    setDone(undefined);
    try {
      const table = parseTable(file.name, await readFileText(file));
      setWork({ table, profiles: profileColumns(table), source: { kind: 'file', name: file.name } });
      setConfig(defaultConfig(table.columns.length));
      setResult(undefined);
      setFresh(false);
      setSuggestion(undefined);
      setTaskPath(undefined);
    } catch (reason) {
      setError({ place: 'import', text: reason instanceof TableError ? t(reason.key) : failureText(reason) });
    }
  };

  const problems = (Object.keys(NUMBER_BOUNDS) as NumberOption[]).filter((key) => numberProblem(key, config.options[key]));
  const needs = kindNeeds(config.kind);
  const missingColumns = needs.columns.filter((key) => required(config.kind, key) && config.options[key] === undefined);
  const featuresShort =
    needs.features && config.options.heatmapColumns.length < (config.kind === 'heatmap' || config.kind === 'annotated_heatmap' ? 1 : 2);
  const ready = work !== undefined && problems.length === 0 && missingColumns.length === 0 && !featuresShort &&
    !(needs.positiveClass && config.options.positiveClass.trim() === '');

  const render = () =>
    run('render', 'render', async () => {
      if (!work) return;
      const answer = readResult(await calls.render(renderRequest(work.table, config, lang)));
      if (!answer) throw new Error(t('stats.error.answer'));
      setResult(answer);
      setFresh(true);
    });

  const askPlan = () =>
    run('plan', 'plan', async () => {
      if (!work) return;
      setSuggestion(undefined);
      const answer = await calls.plan(prompt, planContext(work.profiles, config), lang);
      const read = readSuggestion(answer.text, work.table.columns.length);
      if (!read) throw new Error(t('stats.error.suggestion'));
      setSuggestion(read);
    });

  const exportPng = () =>
    run('export', 'export', async () => {
      if (!work) return;
      const { png } = await calls.raster(renderRequest(work.table, config, lang));
      const saved = await calls.exportImage({ format: 'png', png: `data:image/png;base64,${png}` }, lang);
      if (saved) setDone(t('stats.saved', { path: saved.path }));
    });
  const exportSvg = () =>
    run('export', 'export', async () => {
      if (!result?.svg) return;
      const saved = await calls.exportImage({ format: 'svg', svg: result.svg }, lang);
      if (saved) setDone(t('stats.saved', { path: saved.path }));
    });
  const exportPdf = () =>
    run('export', 'export', async () => {
      if (!result) return;
      const saved = await calls.pdf(result.pdf);
      if (saved) setDone(t('stats.saved', { path: saved.path }));
    });

  const saveTask = () =>
    run('task', 'task', async () => {
      if (!work || !result || !fresh) throw new Error(t('stats.task.renderFirst'));
      const folder = project ?? (await pickFolder());
      if (!folder) return;
      const document = taskDocument({ table: work.table, config, lang, prompt, source: work.source, result });
      const saved = await calls.save(folder, document);
      setProject(folder);
      setTaskPath(saved.taskPath);
      setDone(t('stats.saved', { path: saved.path }));
    });

  const adopt = (opened: { task: unknown; path: string }) => {
    try {
      const loaded = loadTask(opened.task, opened.path);
      setWork({ table: loaded.table, profiles: profileColumns(loaded.table), source: loaded.source });
      setConfig(loaded.config);
      setPrompt(loaded.prompt);
      setResult(loaded.result);
      setFresh(loaded.result !== undefined && !loaded.stale);
      setSuggestion(undefined);
      setTaskPath(opened.path);
    } catch (reason) {
      setError({ place: 'task', text: reason instanceof TableError ? t(reason.key) : failureText(reason) });
    }
  };
  const openTask = () =>
    run('task', 'task', async () => {
      const opened = await calls.open();
      if (!opened) return;
      if (work) setConfirmOpen(opened);
      else adopt(opened);
    });

  const columnName = (position: number) => work?.table.columns[position] ?? '';
  const disabled = busy !== undefined;

  return (
    <div class="stats-tab" data-testid="stats-tab">
      <section class="stats-section" aria-labelledby="stats-data-title">
        <div class="stats-section-head">
          <h3 id="stats-data-title">{t('stats.data.title')}</h3>
          <div class="stats-actions">
            <input
              ref={fileInput}
              type="file"
              accept=".csv,.tsv,.txt"
              hidden
              data-testid="stats-file"
              onChange={(event) => {
                const input = event.currentTarget as HTMLInputElement;
                const file = input.files?.[0];
                input.value = '';
                if (file) void importFile(file);
              }}
            />
            <Button kind="secondary" icon="folder" disabled={disabled} onClick={() => fileInput.current?.click()}>
              {t('stats.data.import')}
            </Button>
            <Button kind="secondary" disabled={disabled} busy={busy === 'task'} onClick={() => void openTask()}>
              {t('stats.task.open')}
            </Button>
          </div>
        </div>
        {errorAt('import')}
        {work ? (
          <>
            <p class="stats-quiet selectable" data-testid="stats-table-name">
              {t('stats.data.summary', { name: work.table.name, rows: work.table.rows.length, columns: work.table.columns.length })}
            </p>
            <div class="stats-columns-wrap">
              <table class="stats-columns" data-testid="stats-columns">
                <thead>
                  <tr>
                    <th>#</th>
                    <th>{t('stats.column.name')}</th>
                    <th>{t('stats.column.type')}</th>
                    <th>{t('stats.column.missing')}</th>
                  </tr>
                </thead>
                <tbody>
                  {work.profiles.map((profile) => (
                    <tr key={profile.index}>
                      <td>{profile.index}</td>
                      <td class="selectable stats-cell-name">{profile.name}</td>
                      <td>{t(`stats.type.${profile.type}`)}</td>
                      <td>{profile.missing}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          </>
        ) : (
          <p class="stats-quiet">{t('stats.data.empty')}</p>
        )}
      </section>

      {work ? (
        <>
          <section class="stats-section" aria-labelledby="stats-plan-title">
            <h3 id="stats-plan-title">{t('stats.plan.title')}</h3>
            <label class="field">
              <span class="field-label">{t('stats.plan.prompt')}</span>
              <textarea
                rows={2}
                value={prompt}
                maxLength={16000}
                data-testid="stats-prompt"
                placeholder={t('stats.plan.placeholder')}
                onInput={(event) => setPrompt((event.currentTarget as HTMLTextAreaElement).value)}
              />
            </label>
            <div class="stats-actions">
              <Button kind="secondary" icon="spark" busy={busy === 'plan'} disabled={disabled || prompt.trim() === ''} onClick={() => void askPlan()}>
                {t('stats.plan.ask')}
              </Button>
            </div>
            {errorAt('plan')}
            {suggestion ? (
              <SuggestionPreview
                suggestion={suggestion}
                config={config}
                columns={work.table.columns}
                onApply={() => {
                  change(applySuggestion(config, suggestion));
                  setSuggestion(undefined);
                }}
                onDismiss={() => setSuggestion(undefined)}
              />
            ) : null}
          </section>

          <section class="stats-section" aria-labelledby="stats-config-title">
            <h3 id="stats-config-title">{t('stats.config.title')}</h3>
            <div class="stats-grid">
              <SelectField label={t('stats.kind')} value={config.kind} testId="stats-kind" onChange={(kind) => change({ ...config, kind: kind as PlotKind })}>
                {PLOT_KINDS.map((kind) => (
                  <option key={kind} value={kind}>{t(`stats.kind.${kind}`)}</option>
                ))}
              </SelectField>
              <SelectField label={t('stats.x')} value={String(config.x)} testId="stats-x" onChange={(value) => change({ ...config, x: Number(value) })}>
                {work.table.columns.map((name, position) => (
                  <option key={position} value={String(position)}>{name}</option>
                ))}
              </SelectField>
              <SelectField label={t('stats.y')} value={String(config.y)} testId="stats-y" onChange={(value) => change({ ...config, y: Number(value) })}>
                {work.table.columns.map((name, position) => (
                  <option key={position} value={String(position)}>{name}</option>
                ))}
              </SelectField>
              {needs.columns.map((key) => (
                <SelectField
                  key={key}
                  label={t(`stats.option.${key}`)}
                  value={config.options[key] === undefined ? '' : String(config.options[key])}
                  testId={`stats-${key}`}
                  error={missingColumns.includes(key) ? t('stats.error.columnNeeded') : undefined}
                  onChange={(value) => {
                    const options: StatOptions = { ...config.options };
                    if (value === '') delete options[key];
                    else options[key] = Number(value);
                    change({ ...config, options });
                  }}
                >
                  <option value="">{t('stats.option.none')}</option>
                  {work.table.columns.map((name, position) => (
                    <option key={position} value={String(position + 1)}>{name}</option>
                  ))}
                </SelectField>
              ))}
              {needs.positiveClass ? (
                <TextField
                  label={t('stats.option.positiveClass')}
                  value={config.options.positiveClass}
                  error={config.options.positiveClass.trim() === '' ? t('stats.error.positiveClass') : undefined}
                  onChange={(value) => setOption('positiveClass', value)}
                />
              ) : null}
            </div>
            {needs.features ? (
              <fieldset class="stats-features" data-testid="stats-features">
                <legend>{t('stats.option.heatmapColumns')}</legend>
                <div class="stats-feature-list">
                  {work.profiles.map((profile) => (
                    <Checkbox
                      key={profile.index}
                      checked={config.options.heatmapColumns.includes(profile.index)}
                      onChange={(on) =>
                        setOption(
                          'heatmapColumns',
                          on
                            ? [...config.options.heatmapColumns, profile.index].slice(0, 50)
                            : config.options.heatmapColumns.filter((each) => each !== profile.index),
                        )
                      }
                    >
                      {profile.name}
                    </Checkbox>
                  ))}
                </div>
                {featuresShort ? <span class="field-error">{t('stats.error.features')}</span> : null}
              </fieldset>
            ) : null}
            <details class="stats-style">
              <summary>{t('stats.style.title')}</summary>
              <div class="stats-grid">
                <TextField label={t('stats.option.title')} value={config.options.title} onChange={(value) => setOption('title', value)} />
                <TextField label={t('stats.option.xLabel')} value={config.options.xLabel} onChange={(value) => setOption('xLabel', value)} />
                <TextField label={t('stats.option.yLabel')} value={config.options.yLabel} onChange={(value) => setOption('yLabel', value)} />
                {(['palette', 'theme', 'legend'] as const).map((key) => (
                  <SelectField key={key} label={t(`stats.option.${key}`)} value={config.options[key]} onChange={(value) => setOption(key, value as never)}>
                    {CHOICES[key].map((choice) => (
                      <option key={choice} value={choice}>{t(`stats.choice.${choice}`)}</option>
                    ))}
                  </SelectField>
                ))}
                <SelectField label={t('stats.option.dpi')} value={String(config.options.dpi)} onChange={(value) => setOption('dpi', Number(value) as StatOptions['dpi'])}>
                  {CHOICES.dpi.map((dpi) => (
                    <option key={dpi} value={String(dpi)}>{dpi}</option>
                  ))}
                </SelectField>
                {(['width', 'height', 'fontSize', 'pointSize'] as const).map((key) => (
                  <NumberField key={key} name={key} label={t(`stats.option.${key}`)} value={config.options[key]} onChange={(value) => setOption(key, value)} />
                ))}
                {config.kind === 'volcano' ? (
                  <>
                    <NumberField name="pThreshold" label={t('stats.option.pThreshold')} value={config.options.pThreshold} onChange={(value) => setOption('pThreshold', value)} />
                    <NumberField name="fcThreshold" label={t('stats.option.fcThreshold')} value={config.options.fcThreshold} onChange={(value) => setOption('fcThreshold', value)} />
                  </>
                ) : null}
                {config.kind === 'volcano' || config.kind === 'enrichment' ? (
                  <SelectField label={t('stats.option.pValueType')} value={config.options.pValueType} onChange={(value) => setOption('pValueType', value as StatOptions['pValueType'])}>
                    {CHOICES.pValueType.map((choice) => (
                      <option key={choice} value={choice}>{t(`stats.choice.${choice}`)}</option>
                    ))}
                  </SelectField>
                ) : null}
                {config.kind === 'forest' ? (
                  <NumberField name="referenceValue" label={t('stats.option.referenceValue')} value={config.options.referenceValue} onChange={(value) => setOption('referenceValue', value)} />
                ) : null}
                {config.kind === 'correlation' ? (
                  <SelectField label={t('stats.option.correlationMethod')} value={config.options.correlationMethod} onChange={(value) => setOption('correlationMethod', value as StatOptions['correlationMethod'])}>
                    {CHOICES.correlationMethod.map((choice) => (
                      <option key={choice} value={choice}>{t(`stats.choice.${choice}`)}</option>
                    ))}
                  </SelectField>
                ) : null}
                {config.kind === 'heatmap' || config.kind === 'annotated_heatmap' ? (
                  <SelectField label={t('stats.option.scale')} value={config.options.scale} onChange={(value) => setOption('scale', value as StatOptions['scale'])}>
                    {CHOICES.scale.map((choice) => (
                      <option key={choice} value={choice}>{t(`stats.choice.scale.${choice}`)}</option>
                    ))}
                  </SelectField>
                ) : null}
              </div>
              <div class="stats-switches">
                <Checkbox checked={config.options.points} onChange={(on) => setOption('points', on)}>{t('stats.option.points')}</Checkbox>
                {config.kind === 'pca' ? (
                  <Checkbox checked={config.options.pcaScale} onChange={(on) => setOption('pcaScale', on)}>{t('stats.option.pcaScale')}</Checkbox>
                ) : null}
                {config.kind === 'heatmap' || config.kind === 'annotated_heatmap' ? (
                  <>
                    <Checkbox checked={config.options.clusterRows} onChange={(on) => setOption('clusterRows', on)}>{t('stats.option.clusterRows')}</Checkbox>
                    <Checkbox checked={config.options.clusterColumns} onChange={(on) => setOption('clusterColumns', on)}>{t('stats.option.clusterColumns')}</Checkbox>
                  </>
                ) : null}
              </div>
              <label class="field">
                <span class="field-label">{t('stats.option.groupOrder')}</span>
                <textarea
                  rows={2}
                  value={config.options.groupOrder.join('\n')}
                  placeholder={t('stats.option.groupOrderHint')}
                  onInput={(event) =>
                    setOption(
                      'groupOrder',
                      (event.currentTarget as HTMLTextAreaElement).value.split('\n').filter((line) => line.trim() !== ''),
                    )
                  }
                />
              </label>
            </details>
            <div class="stats-actions">
              <Button icon="figure" busy={busy === 'render'} disabled={disabled || !ready} onClick={() => void render()} data-testid="stats-render">
                {t('stats.render')}
              </Button>
            </div>
            {errorAt('render')}
          </section>

          <section class="stats-section" aria-labelledby="stats-result-title">
            <h3 id="stats-result-title">{t('stats.result.title')}</h3>
            {result ? (
              <>
                {!fresh ? <Notice kind="warning">{t('stats.result.stale')}</Notice> : null}
                <img
                  class="stats-preview"
                  data-testid="stats-preview"
                  alt={t('stats.result.alt', { x: columnName(config.x), y: columnName(config.y) })}
                  src={`data:image/png;base64,${result.png}`}
                />
                <p class="stats-quiet" data-testid="stats-rows">
                  {t('stats.result.rows', { used: result.used, skipped: result.skipped })}
                  {result.engine ? ` · ${result.engine}` : ''}
                </p>
                {result.warnings.length > 0 ? (
                  <ul class="stats-warnings selectable">
                    {result.warnings.map((warning, index) => (
                      <li key={index}>{warning}</li>
                    ))}
                  </ul>
                ) : null}
                <div class="stats-actions">
                  <Button kind="secondary" disabled={disabled} busy={busy === 'export'} onClick={() => void exportPng()}>
                    {t('stats.export.png', { dpi: config.options.dpi })}
                  </Button>
                  <Button kind="secondary" disabled={disabled || !result.svg} onClick={() => void exportSvg()}>
                    {t('stats.export.svg')}
                  </Button>
                  <Button kind="secondary" disabled={disabled} onClick={() => void exportPdf()}>
                    {t('stats.export.pdf')}
                  </Button>
                  <Button kind="secondary" disabled={disabled} busy={busy === 'task'} onClick={() => void saveTask()} data-testid="stats-save">
                    {t('stats.task.save')}
                  </Button>
                </div>
                {errorAt('export')}
              </>
            ) : (
              <p class="stats-quiet">{t('stats.result.empty')}</p>
            )}
            {errorAt('task')}
            {done ? (
              <Notice kind="success" testId="stats-done">
                {done}
              </Notice>
            ) : null}
            {project ? <p class="stats-quiet selectable">{t('stats.task.project', { path: project })}</p> : null}
            {taskPath ? <p class="stats-quiet selectable" data-testid="stats-task-path">{t('stats.task.path', { path: taskPath })}</p> : null}
          </section>
        </>
      ) : (
        <>
          {errorAt('task')}
          {done ? <Notice kind="success">{done}</Notice> : null}
        </>
      )}
      {confirmOpen ? (
        <ConfirmDialog
          title={t('stats.task.replaceTitle')}
          no={t('stats.task.keep')}
          yes={t('stats.task.replace')}
          yesKind="danger"
          onAnswer={(yes) => {
            const opened = confirmOpen;
            setConfirmOpen(undefined);
            if (yes) adopt(opened);
          }}
        >
          <p>{t('stats.task.replaceText')}</p>
        </ConfirmDialog>
      ) : null}
    </div>
  );
}

function required(kind: PlotKind, key: ColumnOption): boolean {
  if (kind === 'enrichment') return key === 'sizeColumn' || key === 'colorColumn';
  if (kind === 'paired') return key === 'pairColumn';
  if (kind === 'forest') return key === 'lowerColumn' || key === 'upperColumn';
  if (kind === 'annotated_heatmap') return key === 'annotationColumn';
  return false;
}

function SuggestionPreview(props: {
  suggestion: Suggestion;
  config: PlotConfig;
  columns: string[];
  onApply: () => void;
  onDismiss: () => void;
}) {
  const t = useT();
  const changes = suggestionChanges(props.config, props.suggestion);
  const { suggestion } = props;
  return (
    <div class="stats-suggestion" data-testid="stats-suggestion" role="region" aria-label={t('stats.plan.preview')}>
      <strong>{t('stats.plan.preview')}</strong>
      <dl class="stats-facts">
        <dt>{t('stats.kind')}</dt>
        <dd>{t(`stats.kind.${suggestion.kind}`)}</dd>
        <dt>{t('stats.x')}</dt>
        <dd class="selectable">{props.columns[suggestion.x - 1]}</dd>
        <dt>{t('stats.y')}</dt>
        <dd class="selectable">{props.columns[suggestion.y - 1]}</dd>
      </dl>
      {suggestion.explanation ? <p class="selectable stats-explanation">{suggestion.explanation}</p> : null}
      <p class="stats-quiet">
        {changes.length > 0 ? t('stats.plan.changes', { list: changes.map((key) => t(`stats.option.${key}`)).join(', ') }) : t('stats.plan.noChange')}
      </p>
      <div class="stats-actions">
        <Button kind="secondary" onClick={props.onDismiss}>{t('stats.plan.dismiss')}</Button>
        <Button onClick={props.onApply} data-testid="stats-apply">{t('stats.plan.apply')}</Button>
      </div>
    </div>
  );
}

function SelectField(props: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  children: ComponentChildren;
  testId?: string;
  error?: string | undefined;
}) {
  return (
    <label class={props.error ? 'field has-error' : 'field'}>
      <span class="field-label">{props.label}</span>
      <span class="field-control">
        <select value={props.value} data-testid={props.testId} onChange={(event) => props.onChange((event.currentTarget as HTMLSelectElement).value)}>
          {props.children}
        </select>
      </span>
      {props.error ? <span class="field-error">{props.error}</span> : null}
    </label>
  );
}

function TextField(props: { label: string; value: string; onChange: (value: string) => void; error?: string | undefined }) {
  return (
    <label class={props.error ? 'field has-error' : 'field'}>
      <span class="field-label">{props.label}</span>
      <span class="field-control">
        <input type="text" maxLength={200} value={props.value} onInput={(event) => props.onChange((event.currentTarget as HTMLInputElement).value)} />
      </span>
      {props.error ? <span class="field-error">{props.error}</span> : null}
    </label>
  );
}

// A number option: what the user types stays in the field; only a number in
// its bounds reaches the request, and the field says why when not.
function NumberField(props: { name: NumberOption; label: string; value: number; onChange: (value: number) => void }) {
  const t = useT();
  const [text, setText] = useState(String(props.value));
  const shown = Number(text) === props.value ? text : String(props.value);
  const [low, high] = NUMBER_BOUNDS[props.name];
  const bad = numberProblem(props.name, props.value);
  return (
    <label class={bad ? 'field has-error' : 'field'}>
      <span class="field-label">{props.label}</span>
      <span class="field-control">
        <input
          type="number"
          step="any"
          value={shown}
          data-testid={`stats-${props.name}`}
          onInput={(event) => {
            const value = (event.currentTarget as HTMLInputElement).value;
            setText(value);
            props.onChange(value.trim() === '' ? Number.NaN : Number(value));
          }}
        />
      </span>
      {bad ? <span class="field-error">{t('stats.error.range', { low, high })}</span> : null}
    </label>
  );
}
