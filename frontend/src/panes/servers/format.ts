// How the pane writes sizes, times and the GPU lines of a load snapshot.
import type { Translate } from '../../i18n';

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

// Bytes in binary units, three significant digits at most above 1 KiB.
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '—';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${Math.round(value)} B`;
  const digits = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(digits)} ${UNITS[unit]}`;
}

// A share in per cent for a bar, 0 to 100.
export function percentOf(used: number, total: number): number {
  if (!(total > 0) || !(used >= 0)) return 0;
  return Math.min(100, (used / total) * 100);
}

const pad = (value: number) => String(value).padStart(2, '0');

// Seconds since the epoch as the local date and time, "2026-12-13 09:05".
export function formatModified(seconds: number): string {
  if (!Number.isFinite(seconds)) return '—';
  const date = new Date(seconds * 1000);
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

export function formatClock(seconds: number): string {
  const date = new Date(seconds * 1000);
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

export function formatUptime(seconds: number, t: Translate): string {
  const whole = Math.max(0, Math.floor(seconds));
  const days = Math.floor(whole / 86400);
  const hours = Math.floor((whole % 86400) / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  if (days > 0) return t('servers.load.days', { days, hours });
  if (hours > 0) return t('servers.load.hours', { hours, minutes });
  return t('servers.load.minutes', { minutes });
}

export interface GpuLine {
  name: string;
  utilization: number | null;
  // MiB.
  memoryTotal: number | null;
  memoryUsed: number | null;
  temperature: number | null;
}

const numberOrNull = (text: string | undefined): number | null => {
  const value = Number((text ?? '').trim());
  return text !== undefined && text.trim() !== '' && Number.isFinite(value) ? value : null;
};

// The query's lines: name, utilization %, memory total and used in MiB,
// temperature in °C, comma-separated. Blank lines are skipped.
export function parseGpuLines(text: string | null): GpuLine[] {
  if (!text) return [];
  return text
    .split(/\r?\n/)
    .filter((line) => line.trim() !== '')
    .map((line) => {
      // The four numbers are the last fields, so a comma in a name stays in it.
      const fields = line.split(',');
      const numbers = fields.length >= 5 ? fields.slice(-4) : fields.slice(1);
      const name = fields.length >= 5 ? fields.slice(0, -4).join(',') : (fields[0] ?? '');
      return {
        name: name.trim(),
        utilization: numberOrNull(numbers[0]),
        memoryTotal: numberOrNull(numbers[1]),
        memoryUsed: numberOrNull(numbers[2]),
        temperature: numberOrNull(numbers[3]),
      };
    });
}

// The key type of a host key line, "ssh-ed25519 AAAA…".
export function keyType(hostKey: string): string {
  return hostKey.split(' ')[0] ?? '';
}
