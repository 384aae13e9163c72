// The workflow catalogue as the pages use it: the ten workflows, each one's
// steps in run order, and the parameters a user may set on a step, grouped
// by how often they need changing. The catalogue arrives whole from
// "workflow_catalog"; nothing here trusts its shape beyond what it checks.

export interface StepArgument {
  key: string;
  label?: string;
  type?: string;
  // "file-path" for an argument that names a file on the server.
  format?: string;
  default?: unknown;
  help?: string;
  choices?: string[];
  required?: boolean;
  managed?: boolean;
  // The values the step's program takes, where the catalogue declares them.
  minimum?: number;
  maximum?: number;
}

export interface PropertySchema {
  type?: string | string[];
  default?: unknown;
  label?: string;
  description?: string;
  help_text?: string;
  help?: string;
  enum?: unknown[];
  format?: string;
  hidden?: boolean;
  userVisible?: boolean;
  necessity?: string;
  minimum?: number;
  maximum?: number;
  deprecated?: boolean;
}

export interface Step {
  id: string;
  name: string;
  description?: string;
  kind: string;
  entryPresent: boolean;
  optional?: boolean;
  software?: string;
  parameters?: string;
  section?: string;
  arguments: StepArgument[];
  parameterDefaults: Record<string, unknown>;
  configDefaults: Record<string, unknown>;
  configSchema?: { properties?: Record<string, PropertySchema>; required?: string[] };
}

export interface InputTemplate {
  name: string;
  format: string;
  description: string;
  columns: string[];
  content: string;
}

export interface Workflow {
  id: string;
  name: string;
  description: string;
  version: string;
  // Every step in run order; the steps the order leaves out come last.
  steps: Step[];
  defaultSteps: string[];
  templates: InputTemplate[];
  upstream?: string;
}

export interface Catalog {
  version: string;
  workflows: Workflow[];
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : []);

function stepOf(value: unknown): Step | undefined {
  if (!isObject(value) || typeof value.id !== 'string') return undefined;
  const step: Step = {
    id: value.id,
    name: text(value.name) || value.id,
    kind: text(value.kind),
    entryPresent: value.entryPresent === true,
    arguments: Array.isArray(value.arguments)
      ? value.arguments.filter((item): item is StepArgument => isObject(item) && typeof item.key === 'string')
      : [],
    parameterDefaults: isObject(value.parameterDefaults) ? value.parameterDefaults : {},
    configDefaults: isObject(value.configDefaults) ? value.configDefaults : {},
  };
  if (typeof value.description === 'string') step.description = value.description;
  if (typeof value.optional === 'boolean') step.optional = value.optional;
  if (typeof value.software === 'string') step.software = value.software;
  if (typeof value.parameters === 'string') step.parameters = value.parameters;
  if (typeof value.section === 'string') step.section = value.section;
  if (isObject(value.configSchema)) {
    const schema = value.configSchema;
    step.configSchema = {
      properties: isObject(schema.properties) ? (schema.properties as Record<string, PropertySchema>) : {},
      // What the step's contract needs filled counts as required too.
      required: [...new Set([...texts(schema.required), ...(isObject(value.contract) ? texts(value.contract.required_config) : [])])],
    };
  }
  return step;
}

function templatesOf(value: unknown): InputTemplate[] {
  const named = (name: string, item: unknown): InputTemplate | undefined =>
    isObject(item)
      ? {
          name: text(item.name) || name,
          format: text(item.format) || 'txt',
          description: text(item.description),
          columns: texts(item.columns),
          content: text(item.content),
        }
      : undefined;
  const entries: [string, unknown][] = Array.isArray(value)
    ? value.map((item, index) => [`template_${index + 1}`, item])
    : isObject(value)
      ? Object.entries(value)
      : [];
  return entries.map(([name, item]) => named(name, item)).filter((item): item is InputTemplate => item !== undefined);
}

function workflowOf(value: unknown): Workflow | undefined {
  if (!isObject(value) || typeof value.id !== 'string') return undefined;
  const all = [
    ...(Array.isArray(value.nodes) ? value.nodes : []),
    ...(Array.isArray(value.extraNodes) ? value.extraNodes : []),
  ]
    .map(stepOf)
    .filter((step): step is Step => step !== undefined);
  const byId = new Map(all.map((step) => [step.id, step]));
  const ordered: Step[] = [];
  for (const id of texts(value.order)) {
    const step = byId.get(id);
    if (step && !ordered.includes(step)) ordered.push(step);
  }
  for (const step of all) if (!ordered.includes(step)) ordered.push(step);
  const upstream = all.find((step) => step.kind === 'omics' && step.section === '上游固定计算');
  const workflow: Workflow = {
    id: value.id,
    name: text(value.name) || value.id,
    description: text(value.description),
    version: text(value.version),
    steps: ordered,
    defaultSteps: texts(value.defaultSteps),
    templates: templatesOf(value.inputTemplates),
  };
  // A published project is named by the last two parts of its address.
  const source = text(value.source).replace(/\/+$/, '').split('/').slice(-2).join('/');
  const release = text(value.sourceVersion);
  if (source) workflow.upstream = `${source} ${/^[0-9a-f]{40}$/.test(release) ? release.slice(0, 7) : release}`.trim();
  else if (upstream?.software) workflow.upstream = upstream.software;
  return workflow;
}

export function parseCatalog(value: unknown): Catalog {
  const root = isObject(value) ? value : {};
  return {
    version: text(root.version),
    workflows: (Array.isArray(root.workflows) ? root.workflows : [])
      .map(workflowOf)
      .filter((workflow): workflow is Workflow => workflow !== undefined),
  };
}

// The default steps that can run; a default without its code stays off.
export function defaultSelection(workflow: Workflow): string[] {
  const runnable = new Set(workflow.steps.filter((step) => step.entryPresent).map((step) => step.id));
  return workflow.defaultSteps.filter((id) => runnable.has(id));
}

// The chosen steps in the workflow's run order, whatever order they were picked in.
export function inRunOrder(workflow: Workflow, chosen: Iterable<string>): string[] {
  const wanted = new Set(chosen);
  return workflow.steps.filter((step) => wanted.has(step.id) && step.entryPresent).map((step) => step.id);
}

// The groups of the user's parameters, in the order they show: what an
// experiment decides, what the data decides, what rarely changes, then the
// declarations that say nothing about it.
export const NECESSITIES = ['按实验调整', '按数据调整', '通常无需调整'] as const;
export type Necessity = (typeof NECESSITIES)[number] | 'other';

export type FieldType = 'string' | 'integer' | 'number' | 'boolean' | 'array';

export interface ParameterField {
  // "parameters" for a command-line argument, "configs" for a configuration key.
  target: 'parameters' | 'configs';
  key: string;
  label: string;
  help: string;
  type: FieldType;
  choices: unknown[];
  initial: unknown;
  // The value comes from an earlier step's result unless the user sets one.
  automatic: boolean;
  required: boolean;
  necessity: Necessity;
  // The value names a file on the server, which can be chosen from its files.
  file: boolean;
  minimum?: number | undefined;
  maximum?: number | undefined;
}

// Keys the runner refuses to take from a user: they would choose what runs,
// or where a pipeline writes, instead of the workflow itself.
const RUNNING_KEYS =
  /^(program|programs|script|scripts|container|containers|image|images|executable|command|commands|entry|entrypoint|interpreter|binary|rscript|nextflow|config|configs|profile|profiles)$|_(script|scripts|executable|container|image|binary|command|interpreter|config|configs)$|^(custom_config|config_profile|nextflow_)/;
const FILLED_CONFIG = new Set(['outdir']);
// How the catalogue marks a value that names a file, on arguments and configuration keys alike.
const FILE_PATH = 'file-path';

function fieldType(value: string | string[] | undefined): FieldType {
  const names = Array.isArray(value) ? value : value ? [value] : [];
  for (const name of names) {
    if (name === 'boolean' || name === 'integer' || name === 'number' || name === 'array') return name;
  }
  return 'string';
}

function necessityOf(value: unknown): Necessity {
  return (NECESSITIES as readonly unknown[]).includes(value) ? (value as Necessity) : 'other';
}

const limits = (declared: { minimum?: unknown; maximum?: unknown }) => ({
  minimum: typeof declared.minimum === 'number' ? declared.minimum : undefined,
  maximum: typeof declared.maximum === 'number' ? declared.maximum : undefined,
});

// A number outside the field's declared limits, which the step would refuse.
export function outOfRange(field: ParameterField, value: unknown): boolean {
  if (typeof value !== 'number') return false;
  return (field.minimum !== undefined && value < field.minimum) || (field.maximum !== undefined && value > field.maximum);
}

// The parameters of a step that the user may set, hidden ones left out.
// The label the catalogue gives a step's field, if the step has that field.
export function fieldLabel(workflow: Workflow, step: string, target: ParameterField['target'], key: string): string | undefined {
  const found = workflow.steps.find((each) => each.id === step);
  return found ? stepFields(found).find((each) => each.target === target && each.key === key)?.label : undefined;
}

export function stepFields(step: Step): ParameterField[] {
  const fields: ParameterField[] = [];
  for (const argument of step.arguments) {
    if (argument.managed !== false) continue;
    const initial = argument.key in step.parameterDefaults ? step.parameterDefaults[argument.key] : argument.default;
    const type = fieldType(argument.type);
    fields.push({
      target: 'parameters',
      key: argument.key,
      label: argument.label || argument.key,
      help: argument.help ?? '',
      type,
      choices: Array.isArray(argument.choices) ? argument.choices : [],
      initial: initial ?? null,
      automatic: false,
      required: argument.required === true,
      necessity: 'other',
      file: argument.format === FILE_PATH && type === 'string',
      ...limits(argument),
    });
  }
  const properties = step.configSchema?.properties ?? {};
  const required = new Set(step.configSchema?.required ?? []);
  for (const [key, schema] of Object.entries(properties)) {
    if (!schema || typeof schema !== 'object') continue;
    if (schema.userVisible === false || schema.hidden === true || schema.deprecated === true) continue;
    if (FILLED_CONFIG.has(key) || RUNNING_KEYS.test(key)) continue;
    const initial = key in step.configDefaults ? step.configDefaults[key] : schema.default;
    const type = fieldType(schema.type);
    fields.push({
      target: 'configs',
      key,
      label: schema.label || key,
      help: schema.description ?? schema.help_text ?? schema.help ?? '',
      type,
      choices: Array.isArray(schema.enum) ? schema.enum : [],
      initial: initial === '@auto' ? null : (initial ?? null),
      automatic: initial === '@auto',
      required: required.has(key),
      necessity: necessityOf(schema.necessity),
      file: schema.format === FILE_PATH && type === 'string',
      ...limits(schema),
    });
  }
  return fields;
}

export function groupFields(fields: ParameterField[]): { necessity: Necessity; fields: ParameterField[] }[] {
  return ([...NECESSITIES, 'other'] as Necessity[])
    .map((necessity) => ({ necessity, fields: fields.filter((field) => field.necessity === necessity) }))
    .filter((group) => group.fields.length > 0);
}

// What the user typed, read as the field's type; `undefined` when it cannot be.
export function readValue(field: ParameterField, typed: string | boolean): unknown {
  if (field.type === 'boolean') return typed === true || typed === 'true';
  const raw = String(typed).trim();
  if (field.choices.length > 0) {
    const found = field.choices.find((choice) => String(choice) === raw);
    return found === undefined && raw === '' ? null : found;
  }
  if (field.type === 'integer') return /^-?\d+$/.test(raw) ? Number(raw) : undefined;
  if (field.type === 'number') return raw !== '' && Number.isFinite(Number(raw)) ? Number(raw) : undefined;
  if (field.type === 'array')
    return raw
      .split(/[,\n]/)
      .map((item) => item.trim())
      .filter((item) => item !== '');
  return raw;
}

// A value as the field shows it.
export function shownValue(value: unknown): string {
  if (value === null || value === undefined) return '';
  if (Array.isArray(value)) return value.map(String).join(', ');
  return String(value);
}

export const sameValue = (a: unknown, b: unknown): boolean => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

// A file chosen on the server as a step's value: one in the data folder by its
// path there (a configuration key marks it as the input's), any other by its
// absolute path, which the plan checks and brings to the task itself.
export function chosenFile(target: ParameterField['target'], path: string, input: string): string {
  const folder = input.trim().replace(/\/+$/, '');
  if (folder.startsWith('/') && !folder.split('/').includes('..') && path.startsWith(`${folder}/`)) {
    const inner = path.slice(folder.length + 1);
    return target === 'configs' ? `@input:${inner}` : inner;
  }
  return path;
}
