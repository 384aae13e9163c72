// What covers the page for now: dialogs, menus and pop-ups register while
// they are open, with the element they draw. The agent's view lies above the
// page in a view of its own, so it steps out of their rectangles and stays
// visible around them.
import { useEffect } from 'preact/hooks';

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

// An open overlay: the element it draws, or none while it covers everything.
interface Entry {
  element: { current: HTMLElement | null } | undefined;
}

const open = new Set<Entry>();
const watchers = new Set<() => void>();

function notify() {
  for (const watcher of Array.from(watchers)) watcher();
}

// Room left around an overlay for its shadow.
const SHADOW = 8;

// The rectangles the open overlays cover, in CSS pixels of the window. An
// overlay without a laid-out element covers the whole window.
export function overlayBoxes(): Box[] {
  const whole = { x: 0, y: 0, width: window.innerWidth, height: window.innerHeight };
  return Array.from(open, (entry) => {
    const node = entry.element?.current;
    if (!node || !node.isConnected) return whole;
    const box = node.getBoundingClientRect();
    if (box.width === 0 && box.height === 0) return whole;
    return { x: box.left - SHADOW, y: box.top - SHADOW, width: box.width + 2 * SHADOW, height: box.height + 2 * SHADOW };
  });
}

// Registers one overlay while `active`; each call site is one overlay.
// `element`: what it draws; without it the overlay covers the whole window.
export function useOverlay(active = true, element?: { current: HTMLElement | null }): void {
  useEffect(() => {
    if (!active) return undefined;
    const entry: Entry = { element };
    open.add(entry);
    notify();
    return () => {
      open.delete(entry);
      notify();
    };
  }, [active]);
}

// An open overlay moved (a menu following its button).
export function overlayMoved(): void {
  notify();
}

// Calls `watcher` whenever an overlay opens, closes or moves.
export function watchOverlays(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => {
    watchers.delete(watcher);
  };
}

// Pieces narrower or lower than this are not worth showing a page in.
export const MIN_PIECE = 160;

// The largest part of `area` that none of `covers` overlaps, or undefined
// when what is left is too small to show anything in. The edges of the area
// and of the covers are the only edges a largest free rectangle can have, so
// trying each pair of them across and down finds it.
export function largestFree(area: Box, covers: Box[], least = MIN_PIECE): Box | undefined {
  const right = area.x + area.width;
  const bottom = area.y + area.height;
  const inside = covers.filter((c) => c.x < right && c.x + c.width > area.x && c.y < bottom && c.y + c.height > area.y);
  if (inside.length === 0) return area;
  const clampX = (v: number) => Math.min(right, Math.max(area.x, v));
  const clampY = (v: number) => Math.min(bottom, Math.max(area.y, v));
  const xs = Array.from(new Set([area.x, right, ...inside.flatMap((c) => [clampX(c.x), clampX(c.x + c.width)])])).sort((a, b) => a - b);
  const ys = Array.from(new Set([area.y, bottom, ...inside.flatMap((c) => [clampY(c.y), clampY(c.y + c.height)])])).sort((a, b) => a - b);
  let best: Box | undefined;
  for (const [i, x1] of xs.entries()) {
    for (const x2 of xs.slice(i + 1)) {
      if (x2 - x1 < least) continue;
      for (const [j, y1] of ys.entries()) {
        for (const y2 of ys.slice(j + 1)) {
          if (y2 - y1 < least) continue;
          const hit = inside.some((c) => c.x < x2 && c.x + c.width > x1 && c.y < y2 && c.y + c.height > y1);
          if (hit) continue;
          const size = (x2 - x1) * (y2 - y1);
          if (!best || size > best.width * best.height) best = { x: x1, y: y1, width: x2 - x1, height: y2 - y1 };
        }
      }
    }
  }
  return best;
}
