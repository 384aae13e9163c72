// Whether the main window is maximised, as the native side reports it with
// the event "window-state" ({"maximized": boolean}) on every change and once
// more after a page loads in a maximised window. Followed from the moment
// this module loads, so that a report sent as the page finishes loading is
// not missed; until a report comes the window counts as not maximised.
import { bridge } from './native';

export const WINDOW_STATE_EVENT = 'window-state';

type Watcher = (maximized: boolean) => void;

export class WindowState {
  private current = false;
  private readonly watchers = new Set<Watcher>();

  get maximized(): boolean {
    return this.current;
  }

  // A report's payload; anything but {"maximized": boolean} is ignored.
  report(payload: unknown): void {
    if (!payload || typeof payload !== 'object') return;
    const maximized = (payload as { maximized?: unknown }).maximized;
    if (typeof maximized !== 'boolean' || maximized === this.current) return;
    this.current = maximized;
    for (const watcher of this.watchers) watcher(maximized);
  }

  watch(watcher: Watcher): () => void {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }
}

export const windowState = new WindowState();

void bridge()
  ?.listen(WINDOW_STATE_EVENT, (message) => windowState.report(message.payload))
  .catch(() => undefined);
