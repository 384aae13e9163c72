// The data and server panel: the server, the data folder, the result prefix,
// the resources, the input templates and where the work runs.
import { useState } from 'preact/hooks';
import type { Host } from '../../bridge/servers';
import { useNativeText, useT } from '../../i18n';
import { Button, Card, Notice } from '../../ui/controls';
import { PathPicker } from '../servers/PathPicker';
import { serverCalls } from '../servers/requests';
import type { InputTemplate } from './catalog';
import { absoluteFolder, PREFIX, templateFileName } from './answers';
import type { Placement } from './answers';
import { DEFAULT_RESOURCES, resourceField, resourceProblem } from './resources';
import { useCatalogWords } from './use_catalog';

export interface DataForm {
  serverId: string;
  input: string;
  prefix: string;
  cpu: string;
  memoryGb: string;
  timeHours: string;
}

export const emptyDataForm = (serverId = ''): DataForm => ({ serverId, input: '', prefix: '', cpu: '', memoryGb: '', timeHours: '' });

// The fields' names, for a list of what is still to be done.
export const DATA_LABELS: Record<keyof DataForm, string> = {
  serverId: 'wf.data.server',
  input: 'wf.data.input',
  prefix: 'wf.data.prefix',
  cpu: 'wf.data.cpu',
  memoryGb: 'wf.data.memory',
  timeHours: 'wf.data.timeout',
};

export function dataProblems(form: DataForm): Partial<Record<keyof DataForm, string>> {
  const problems: Partial<Record<keyof DataForm, string>> = {};
  if (!form.serverId) problems.serverId = 'wf.data.serverPick';
  if (form.input.trim() === '') problems.input = 'wf.data.inputMissing';
  else if (!absoluteFolder(form.input)) problems.input = 'wf.data.inputAbsolute';
  if (form.prefix.trim() !== '' && !PREFIX.test(form.prefix.trim())) problems.prefix = 'wf.data.prefixBad';
  for (const key of ['cpu', 'memoryGb', 'timeHours'] as const) if (resourceField(key, form[key]) === null) problems[key] = resourceProblem(key);
  return problems;
}

export function DataPanel(props: {
  form: DataForm;
  // Takes an update of the latest form, so fields changed in one tick all stay.
  onForm: (update: (form: DataForm) => DataForm) => void;
  hosts: Host[];
  templates: InputTemplate[];
  showProblems: boolean;
  // The runner's refusal of the data folder, shown under it.
  inputRefused?: string | undefined;
}) {
  const t = useT();
  const native = useNativeText();
  const problems: Partial<Record<keyof DataForm, string>> = props.showProblems ? dataProblems(props.form) : {};
  const set = (key: keyof DataForm) => (event: Event) => {
    const value = (event.currentTarget as HTMLInputElement).value;
    props.onForm((form) => ({ ...form, [key]: value }));
  };
  const [picking, setPicking] = useState(false);
  const fieldClass = (key: keyof DataForm) => (problems[key] || (key === 'input' && props.inputRefused) ? 'field has-error' : 'field');
  const problem = (key: keyof DataForm) =>
    problems[key] ? (
      <span class="field-error" role="alert">
        {t(problems[key]!)}
      </span>
    ) : null;
  return (
    <div class="wf-columns">
      <Card title={t('wf.data.title')}>
        <div class={fieldClass('serverId')}>
          <label class="field-label" for="wf-server">
            {t('wf.data.server')}
          </label>
          <span class="field-control">
            <select id="wf-server" value={props.form.serverId} onChange={set('serverId')} disabled={props.hosts.length === 0}>
              <option value="">{props.hosts.length === 0 ? t('wf.data.serverNone') : t('wf.data.serverPick')}</option>
              {props.hosts.map((host) => (
                <option key={host.id} value={host.id}>
                  {host.name} ({host.username}@{host.host})
                </option>
              ))}
            </select>
          </span>
          {problem('serverId')}
        </div>
        <div class={fieldClass('input')}>
          <label class="field-label" for="wf-input">
            {t('wf.data.input')}
          </label>
          <span class="field-control wf-path-control">
            <input id="wf-input" type="text" spellcheck={false} value={props.form.input} onInput={set('input')} placeholder="/home/…" />
            <Button kind="secondary" icon="folder" disabled={!props.form.serverId} onClick={() => setPicking(true)}>
              {t('compute.pick.browse')}
            </Button>
          </span>
          {problem('input') ??
            (props.inputRefused ? (
              <span class="field-error" role="alert" data-testid="wf-input-refused">
                {native(props.inputRefused)}
              </span>
            ) : (
              <span class="field-hint">{t('wf.data.inputHint')}</span>
            ))}
        </div>
        <div class={fieldClass('prefix')}>
          <label class="field-label" for="wf-prefix">
            {t('wf.data.prefix')}
          </label>
          <span class="field-control">
            <input id="wf-prefix" type="text" spellcheck={false} value={props.form.prefix} onInput={set('prefix')} placeholder="zelqa" />
          </span>
          {problem('prefix') ?? <span class="field-hint">{t('wf.data.prefixHint')}</span>}
        </div>
        <fieldset class="wf-param-group">
          <legend>{t('wf.data.resources')}</legend>
          <p class="wf-quiet">{t('wf.data.resourcesHint')}</p>
          <div class="wf-param-grid wf-resources">
            {(
              [
                ['cpu', 'wf.data.cpu'],
                ['memoryGb', 'wf.data.memory'],
                ['timeHours', 'wf.data.timeout'],
              ] as const
            ).map(([key, label]) => (
              <div class={fieldClass(key)} key={key}>
                <label class="field-label" for={`wf-${key}`}>
                  {t(label)}
                </label>
                <span class="field-control">
                  <input
                    id={`wf-${key}`}
                    type="text"
                    inputMode={key === 'cpu' ? 'numeric' : 'decimal'}
                    value={props.form[key]}
                    placeholder={DEFAULT_RESOURCES[key]}
                    onInput={set(key)}
                  />
                </span>
                {problem(key)}
              </div>
            ))}
          </div>
        </fieldset>
      </Card>
      <Templates templates={props.templates} />
      {picking ? (
        <PathPicker
          id={props.form.serverId}
          calls={serverCalls}
          kind="folder"
          start={props.form.input}
          title={t('compute.pick.inputTitle')}
          onClose={() => setPicking(false)}
          onPick={(path) => {
            setPicking(false);
            props.onForm((form) => ({ ...form, input: path }));
          }}
        />
      ) : null}
    </div>
  );
}

function Templates(props: { templates: InputTemplate[] }) {
  const t = useT();
  const words = useCatalogWords();
  const [shown, setShown] = useState<string | undefined>(undefined);
  const download = (template: InputTemplate) => {
    const type = template.format === 'csv' ? 'text/csv' : template.format === 'yaml' ? 'application/yaml' : 'text/plain';
    const url = URL.createObjectURL(new Blob([template.content], { type: `${type};charset=utf-8` }));
    const link = document.createElement('a');
    link.href = url;
    link.download = templateFileName(template.name, template.format);
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);
  };
  return (
    <Card title={t('wf.templates.title')} description={props.templates.length > 0 ? t('wf.templates.hint') : undefined}>
      {props.templates.length === 0 ? <p class="wf-quiet">{t('wf.templates.none')}</p> : null}
      {props.templates.map((template) => (
        <div class="wf-template" key={template.name} data-template={template.name}>
          <div class="wf-template-head">
            <span class="wf-template-name">{templateFileName(template.name, template.format)}</span>
            <span class="st-badge wf-tag">{template.format.toUpperCase()}</span>
          </div>
          {template.description ? <p class="wf-template-about">{words.word(template.description)}</p> : null}
          {template.columns.length > 0 ? <p class="wf-quiet">{t('wf.templates.columns', { columns: template.columns.join(', ') })}</p> : null}
          <div class="wf-template-actions">
            <Button kind="secondary" icon="file" disabled={template.content === ''} onClick={() => download(template)}>
              {t('wf.templates.download', { name: templateFileName(template.name, template.format) })}
            </Button>
            {template.content ? (
              <Button kind="ghost" aria-expanded={shown === template.name} onClick={() => setShown(shown === template.name ? undefined : template.name)}>
                {shown === template.name ? t('wf.templates.hide') : t('wf.templates.show')}
              </Button>
            ) : null}
          </div>
          {shown === template.name ? <pre class="wf-code selectable">{template.content}</pre> : null}
        </div>
      ))}
    </Card>
  );
}

export function PlacementCard(props: {
  placement: Placement | undefined;
  busy: boolean;
  error: string | undefined;
  onCheck: () => void;
  onConfirm: (mode: 'standalone' | 'cluster', text: string) => void;
  disabled: boolean;
}) {
  const t = useT();
  const native = useNativeText();
  // Nothing is chosen for the user: the runner takes only what they picked.
  const [mode, setMode] = useState<'standalone' | 'cluster' | undefined>(undefined);
  const [changing, setChanging] = useState(false);
  const placement = props.placement;
  const asking = placement?.state === 'needs_confirmation' || changing;
  return (
    <Card
      title={t('wf.placement.title')}
      testId="wf-placement"
      actions={
        <Button kind="secondary" icon="refresh" busy={props.busy} disabled={props.disabled} onClick={props.onCheck}>
          {t('wf.placement.check')}
        </Button>
      }
    >
      {props.error ? <Notice kind="error">{props.error}</Notice> : null}
      {placement?.state === 'direct' ? <Notice kind="success">{t('wf.placement.direct')}</Notice> : null}
      {placement?.state === 'batch' ? <Notice kind="success">{t('wf.placement.batch', { cluster: placement.cluster ?? '' })}</Notice> : null}
      {placement?.state === 'unavailable' ? (
        <Notice kind="warning">{t('wf.placement.unavailable', { msg: native(placement.detail ?? '') })}</Notice>
      ) : null}
      {asking ? (
        <div class="wf-placement-ask" role="radiogroup" aria-labelledby="wf-placement-question" data-testid="wf-placement-ask">
          <p class="wf-placement-question" id="wf-placement-question">
            {t('wf.placement.needs')}
          </p>
          {placement?.state === 'needs_confirmation' && placement.detail ? (
            <p class="wf-quiet selectable" data-testid="wf-placement-detail">
              {t('wf.placement.runnerSays', { msg: native(placement.detail) })}
            </p>
          ) : null}
          {(['standalone', 'cluster'] as const).map((value) => (
            <label key={value} class={mode === value ? 'wf-placement-choice is-chosen' : 'wf-placement-choice'}>
              <input type="radio" name="wf-placement" value={value} checked={mode === value} onChange={() => setMode(value)} />
              <span class="wf-placement-text">
                <span class="wf-placement-name">{t(`wf.placement.${value}`)}</span>
                <span class="wf-quiet">{t(`wf.placement.${value}About`)}</span>
              </span>
            </label>
          ))}
          <div>
            <Button
              busy={props.busy}
              disabled={mode === undefined}
              onClick={() => {
                if (mode === undefined) return;
                setChanging(false);
                props.onConfirm(mode, t(`wf.placement.${mode}`));
              }}
            >
              {t('wf.placement.save')}
            </Button>
          </div>
        </div>
      ) : placement && (placement.state === 'direct' || placement.state === 'batch') ? (
        <div>
          <Button kind="ghost" onClick={() => setChanging(true)}>
            {t('wf.placement.change')}
          </Button>
        </div>
      ) : null}
    </Card>
  );
}
