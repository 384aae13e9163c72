// A workflow's steps in run order, with the chosen ones ticked and, under a
// chosen step, the parameters its user may set, grouped by how often they
// need changing.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useT } from '../../i18n';
import { Button, Checkbox } from '../../ui/controls';
import { Icon } from '../../ui/icons';
import { PathPicker } from '../servers/PathPicker';
import { serverCalls } from '../servers/requests';
import { chosenFile, defaultSelection, groupFields, outOfRange, readValue, sameValue, shownValue, stepFields } from './catalog';
import type { RefusalTarget } from './refusal';
import type { ParameterField, Step, Workflow } from './catalog';
import type { StepEdits } from './plan';
import { useCatalogWords } from './use_catalog';

export interface ServerFiles {
  serverId: string;
  input: string;
}

export function StepList(props: {
  workflow: Workflow;
  chosen: string[];
  onChosen: (steps: string[]) => void;
  edits: Record<string, StepEdits>;
  onEdit: (step: string, target: ParameterField['target'], key: string, value: unknown) => void;
  // The agent's page chooses steps only.
  withParameters?: boolean;
  // A field the runner refused: its step opens and the field says why.
  refused?: (RefusalTarget & { kind: 'field' }) | undefined;
  // The server and data folder whose files a file's field can be chosen from.
  files?: ServerFiles | undefined;
}) {
  const t = useT();
  const words = useCatalogWords();
  const [open, setOpen] = useState<string | undefined>(props.refused?.step);
  useEffect(() => {
    if (props.refused) setOpen(props.refused.step);
  }, [props.refused?.step, props.refused?.key]);
  const defaults = new Set(props.workflow.defaultSteps);
  const chosen = new Set(props.chosen);
  const toggle = (id: string, on: boolean) => {
    const next = new Set(chosen);
    if (on) next.add(id);
    else next.delete(id);
    props.onChosen(props.workflow.steps.filter((step) => next.has(step.id)).map((step) => step.id));
  };
  return (
    <div class="wf-steps">
      <div class="wf-steps-head">
        <span class="wf-quiet" data-testid="wf-selected-count">
          {chosen.size > 0 ? t('wf.steps.selected', { count: chosen.size }) : t('wf.steps.none')}
        </span>
        <Button kind="ghost" icon="refresh" onClick={() => props.onChosen(defaultSelection(props.workflow))}>
          {t('wf.steps.defaults')}
        </Button>
      </div>
      <ol class="wf-step-list">
        {props.workflow.steps.map((step, index) => {
          const fields = stepFields(step);
          const edits = props.edits[step.id];
          const changed = edits ? Object.keys(edits.parameters).length + Object.keys(edits.configs).length : 0;
          const isOn = chosen.has(step.id);
          const expanded = open === step.id && isOn;
          return (
            <li
              key={step.id}
              class={['wf-step', isOn ? 'is-on' : '', step.entryPresent ? '' : 'is-unavailable'].filter(Boolean).join(' ')}
              data-step={step.id}
            >
              <div class="wf-step-main">
                <span class="wf-step-number" aria-hidden="true">{index + 1}</span>
                <Checkbox checked={isOn} disabled={!step.entryPresent} onChange={(on) => toggle(step.id, on)}>
                  <span class="wf-step-name">{words.word(step.name)}</span>
                </Checkbox>
                <span class="wf-step-tags">
                  {defaults.has(step.id) ? <span class="st-badge wf-tag">{t('wf.step.default')}</span> : null}
                  {step.entryPresent ? null : (
                    <span class="st-badge wf-tag is-unavailable" title={t('wf.step.unavailableHint')} data-testid="wf-unavailable">
                      {t('wf.step.unavailable')}
                    </span>
                  )}
                </span>
                {props.withParameters !== false && isOn ? (
                  <button
                    type="button"
                    class="wf-link"
                    aria-expanded={expanded}
                    disabled={fields.length === 0}
                    onClick={() => setOpen(expanded ? undefined : step.id)}
                  >
                    {fields.length === 0
                      ? t('wf.step.noParameters')
                      : expanded
                        ? t('wf.step.hideParameters')
                        : t('wf.step.parameters', { count: fields.length })}
                    {changed > 0 && !expanded ? <span class="wf-changed">{t('wf.step.changed', { count: changed })}</span> : null}
                  </button>
                ) : null}
              </div>
              <div class="wf-step-about">
                {step.software ? <span>{t('wf.step.software', { name: words.word(step.software) })}</span> : null}
                {step.description ? <span class="wf-step-description">{words.word(step.description)}</span> : null}
                {step.entryPresent ? null : <span class="wf-step-description">{t('wf.step.unavailableHint')}</span>}
              </div>
              {expanded ? (
                <StepParameters
                  step={step}
                  fields={fields}
                  edits={edits}
                  onEdit={(...args) => props.onEdit(step.id, ...args)}
                  refused={props.refused?.step === step.id ? props.refused : undefined}
                  files={props.files}
                />
              ) : null}
            </li>
          );
        })}
      </ol>
    </div>
  );
}

function StepParameters(props: {
  step: Step;
  fields: ParameterField[];
  edits: StepEdits | undefined;
  onEdit: (target: ParameterField['target'], key: string, value: unknown) => void;
  refused: (RefusalTarget & { kind: 'field' }) | undefined;
  files: ServerFiles | undefined;
}) {
  const t = useT();
  const words = useCatalogWords();
  const refused = props.refused;
  return (
    <div class="wf-params" data-testid={`wf-params-${props.step.id}`}>
      {props.step.parameters ? <p class="wf-quiet">{words.word(props.step.parameters)}</p> : null}
      {groupFields(props.fields).map((group) => (
        <fieldset class="wf-param-group" key={group.necessity} data-necessity={group.necessity}>
          <legend>{t(`wf.group.${group.necessity}`)}</legend>
          <div class="wf-param-grid">
            {group.fields.map((field) => (
              <ParameterInput
                key={`${field.target}.${field.key}`}
                stepId={props.step.id}
                field={field}
                edited={props.edits?.[field.target]}
                onEdit={(value) => props.onEdit(field.target, field.key, value)}
                refused={refused && refused.target === field.target && refused.key === field.key ? t(`wf.refused.${refused.problem}`) : undefined}
                files={props.files}
              />
            ))}
          </div>
        </fieldset>
      ))}
    </div>
  );
}

function ParameterInput(props: {
  stepId: string;
  field: ParameterField;
  edited: Record<string, unknown> | undefined;
  onEdit: (value: unknown) => void;
  refused: string | undefined;
  files: ServerFiles | undefined;
}) {
  const t = useT();
  const { word } = useCatalogWords();
  const [picking, setPicking] = useState(false);
  const { field } = props;
  const has = props.edited !== undefined && field.key in props.edited;
  const value = has ? props.edited![field.key] : field.initial;
  // What was typed stays as typed until it reads as the field's type.
  const [typed, setTyped] = useState<string | undefined>(undefined);
  const [problem, setProblem] = useState<string | undefined>(undefined);
  const id = `wf-${props.stepId}-${field.target}-${field.key}`;
  const commit = (raw: string | boolean) => {
    const read = readValue(field, raw);
    if (read === undefined) {
      setProblem(t(`wf.field.invalid.${field.choices.length > 0 ? 'choice' : field.type === 'integer' ? 'integer' : 'number'}`));
      return;
    }
    if (outOfRange(field, read)) {
      const which = field.minimum !== undefined && field.maximum !== undefined ? 'between' : field.minimum !== undefined ? 'least' : 'most';
      setProblem(t(`wf.field.invalid.${which}`, { min: field.minimum ?? '', max: field.maximum ?? '' }));
      return;
    }
    setProblem(undefined);
    setTyped(undefined);
    props.onEdit(sameValue(read, field.automatic ? null : field.initial) ? undefined : read);
  };
  const hint = word(field.help);
  const label = word(field.label);
  const placeholder = field.automatic ? t('wf.field.auto') : field.type === 'array' ? t('wf.field.listHint') : '';
  let control;
  if (field.type === 'boolean' && field.choices.length === 0) {
    control = (
      <label class="checkbox wf-bool">
        <input id={id} type="checkbox" checked={value === true} onChange={(event) => commit((event.currentTarget as HTMLInputElement).checked)} />
        <span class="checkbox-box" aria-hidden="true">
          <Icon name="check" size={12} />
        </span>
        <span class="checkbox-text">{label}</span>
      </label>
    );
  } else if (field.choices.length > 0) {
    control = (
      <select id={id} value={shownValue(value)} onChange={(event) => commit((event.currentTarget as HTMLSelectElement).value)}>
        {value === null || value === undefined ? <option value="">{field.automatic ? t('wf.field.auto') : ''}</option> : null}
        {field.choices.map((choice) => (
          <option key={String(choice)} value={String(choice)}>
            {word(String(choice))}
          </option>
        ))}
      </select>
    );
  } else {
    control = (
      <input
        id={id}
        type="text"
        inputMode={field.type === 'integer' || field.type === 'number' ? 'decimal' : undefined}
        value={typed ?? shownValue(value)}
        placeholder={placeholder}
        spellcheck={false}
        onInput={(event) => setTyped((event.currentTarget as HTMLInputElement).value)}
        onChange={(event) => commit((event.currentTarget as HTMLInputElement).value)}
      />
    );
  }
  // A file's field: the file is chosen among the server's, starting in the data folder.
  const files = field.file && field.choices.length === 0 ? props.files : undefined;
  const isBool = field.type === 'boolean' && field.choices.length === 0;
  const shownProblem = problem ?? props.refused;
  const holder = useRef<HTMLDivElement>(null);
  // The refused field comes into view with the focus in it.
  useEffect(() => {
    if (!props.refused || !holder.current) return;
    holder.current.scrollIntoView({ block: 'center' });
    holder.current.querySelector<HTMLElement>('input, select')?.focus({ preventScroll: true });
  }, [props.refused]);
  return (
    <div class={shownProblem ? 'field wf-param has-error' : 'field wf-param'} data-key={field.key} ref={holder}>
      {isBool ? null : (
        <label class="field-label" for={id}>
          {label}
          {field.required ? <span class="wf-required">{t('wf.field.required')}</span> : null}
        </label>
      )}
      <span class={files ? 'field-control wf-path-control' : 'field-control'}>
        {control}
        {files ? (
          <Button kind="secondary" icon="folder" disabled={!files.serverId} onClick={() => setPicking(true)}>
            {t('compute.pick.browse')}
          </Button>
        ) : null}
        {has ? (
          <button type="button" class="icon-btn" aria-label={t('wf.field.reset')} data-tip={t('wf.field.reset')} onClick={() => props.onEdit(undefined)}>
            <Icon name="refresh" size={14} />
          </button>
        ) : null}
      </span>
      {shownProblem ? (
        <span class="field-error" role="alert">
          {shownProblem}
        </span>
      ) : hint ? (
        <span class="field-hint">{hint}</span>
      ) : null}
      <span class="wf-param-key">{field.key}</span>
      {picking && files ? (
        <PathPicker
          id={files.serverId}
          calls={serverCalls}
          kind="file"
          start={files.input}
          title={t('wf.field.pickTitle', { name: label })}
          onClose={() => setPicking(false)}
          onPick={(path) => {
            setPicking(false);
            commit(chosenFile(field.target, path, files.input));
          }}
        />
      ) : null}
    </div>
  );
}
