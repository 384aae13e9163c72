// The resources a task asks for, as the user gives them (memory in GB, time
// in hours) and as the runner takes them (MB and seconds, whole numbers).
import type { Translate } from '../../i18n';

// The runner's own defaults for a plan that leaves a resource out, shown as
// the fields' placeholders; it lowers them to what the server has.
export const DEFAULT_RESOURCES = { cpu: '20', memoryGb: '50', timeHours: '24' } as const;

export type ResourceKey = 'cpu' | 'memoryGb' | 'timeHours';

// What the runner accepts: 1 processor up, 128 MB to 1 TB, 10 s to 7 days.
const LIMITS: Record<ResourceKey, { least: number; most: number; whole: boolean }> = {
  cpu: { least: 1, most: 100_000, whole: true },
  memoryGb: { least: 0.125, most: 1024, whole: false },
  timeHours: { least: 0.01, most: 168, whole: false },
};

// A resource field read: absent when empty, null when not acceptable.
export function resourceField(key: ResourceKey, text: string): number | undefined | null {
  const value = text.trim();
  if (value === '') return undefined;
  const limit = LIMITS[key];
  if (!(limit.whole ? /^[1-9]\d{0,5}$/ : /^\d{1,7}(\.\d{1,3})?$/).test(value)) return null;
  const number = Number(value);
  return number >= limit.least && number <= limit.most ? number : null;
}

export const resourceProblem = (key: ResourceKey): string => `wf.data.range.${key}`;

// The body's members for the runner.
export function runnerResources(form: Record<ResourceKey, string>): { cpu?: number; memoryMb?: number; timeoutSeconds?: number } {
  const cpu = resourceField('cpu', form.cpu);
  const memory = resourceField('memoryGb', form.memoryGb);
  const hours = resourceField('timeHours', form.timeHours);
  const body: { cpu?: number; memoryMb?: number; timeoutSeconds?: number } = {};
  if (typeof cpu === 'number') body.cpu = cpu;
  if (typeof memory === 'number') body.memoryMb = Math.round(memory * 1024);
  if (typeof hours === 'number') body.timeoutSeconds = Math.round(hours * 3600);
  return body;
}

// From the runner's members back to the fields (an agent's choices come that way).
export function resourceFields(value: { cpu?: unknown; memoryMb?: unknown; timeoutSeconds?: unknown }): Record<ResourceKey, string> {
  const number = (item: unknown) => (typeof item === 'number' && Number.isFinite(item) ? item : undefined);
  const shown = (item: number | undefined, scale: number) => (item === undefined ? '' : String(Math.round((item / scale) * 1000) / 1000));
  return { cpu: shown(number(value.cpu), 1), memoryGb: shown(number(value.memoryMb), 1024), timeHours: shown(number(value.timeoutSeconds), 3600) };
}

export const gigabytes = (memoryMb: number): string => String(Math.round((memoryMb / 1024) * 100) / 100);
export const hours = (seconds: number): string => String(Math.round((seconds / 3600) * 100) / 100);

export function resourceText(t: Translate, resources: { cpu?: number; memoryMb?: number; timeoutSeconds?: number }): string {
  return t('wf.plan.resourceText', {
    count: resources.cpu ?? '',
    memory: resources.memoryMb === undefined ? '' : gigabytes(resources.memoryMb),
    time: resources.timeoutSeconds === undefined ? '' : hours(resources.timeoutSeconds),
  });
}
