// The model requests of the editor: each gets a fresh request id; a stop
// cancels the pending one, and so does closing the editor.
import type { FigureCalls, Lang } from './calls';

export const CANCELLED = 'FIGURE_CANCELLED';

export class ModelRequests {
  private pending: string | undefined = undefined;

  constructor(
    private readonly calls: FigureCalls,
    private readonly newId: () => string = () => crypto.randomUUID(),
  ) {}

  get running(): boolean {
    return this.pending !== undefined;
  }

  // Runs one request under a new id; the id is dropped when it ends.
  async run<T>(send: (requestId: string) => Promise<T>): Promise<T> {
    const requestId = this.newId();
    this.pending = requestId;
    try {
      return await send(requestId);
    } finally {
      if (this.pending === requestId) this.pending = undefined;
    }
  }

  // The user's stop: the pending request is cancelled in the user's language.
  stop(lang: Lang): void {
    if (this.pending !== undefined) void this.calls.cancel(this.pending, lang).catch(() => undefined);
  }

  // The editor closes: its pending request is cancelled, without a language.
  close(): void {
    if (this.pending !== undefined) void this.calls.cancel(this.pending).catch(() => undefined);
    this.pending = undefined;
  }
}

// The editor's conversation: at most 30 entries, the last 10 sent.
export const HISTORY_KEEP = 30;
export const HISTORY_SENT = 10;
export const PATCH_CONFIRMATION = '仅修改了选中的矢量对象，其他对象已保留。';
export const GENERATE_CONFIRMATION = '已按要求修改图层，原图中的科学数据未改动。';

export function extendHistory<T>(history: readonly T[], ...turns: T[]): T[] {
  return [...history, ...turns].slice(-HISTORY_KEEP);
}
