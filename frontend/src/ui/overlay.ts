// What covers the page for now: dialogs, menus and pop-ups register while
// they are open, so that the agent's view, which lies above the page in a
// window of its own, steps aside and leaves them visible.
import { useEffect, useState } from 'preact/hooks';

let open = 0;
const watchers = new Set<(covered: boolean) => void>();

function notify() {
  for (const watcher of Array.from(watchers)) watcher(open > 0);
}

export function overlayShown(): boolean {
  return open > 0;
}

// Registers one overlay while `active`; each call site is one overlay.
export function useOverlay(active = true): void {
  useEffect(() => {
    if (!active) return undefined;
    open += 1;
    notify();
    return () => {
      open -= 1;
      notify();
    };
  }, [active]);
}

// Whether any overlay is open, followed as they open and close.
export function useCovered(): boolean {
  const [covered, setCovered] = useState(open > 0);
  useEffect(() => {
    setCovered(open > 0);
    watchers.add(setCovered);
    return () => {
      watchers.delete(setCovered);
    };
  }, []);
  return covered;
}
