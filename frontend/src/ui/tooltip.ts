// Hover tips, drawn by the page from the `data-tip` of what the pointer
// rests on. The engine's own tips (from `title`) are windows of the system
// that stay where they were until the pointer moves, even over a dialog that
// has just opened; these close with every press, key, scroll and overlay.
import { placeBeside, topLayer } from './menu';
import { watchOverlays } from './overlay';

// How long the pointer rests before the tip shows.
export const TIP_DELAY_MS = 500;
const EDGE = 8;
const GAP = 6;

// Where a tip of `size` shows for `target` in a window of `view`: below it,
// else above, centred on it and kept inside the window.
export function placeTip(
  target: { x: number; y: number; width: number; height: number },
  size: { width: number; height: number },
  view: { width: number; height: number },
): { x: number; y: number } {
  const below = target.y + target.height + GAP;
  const y = below + size.height <= view.height - EDGE ? below : Math.max(EDGE, target.y - GAP - size.height);
  const centred = target.x + target.width / 2 - size.width / 2;
  const x = Math.max(EDGE, Math.min(centred, view.width - EDGE - size.width));
  return { x, y };
}

// Follows the pointer over the whole document; answers the function that
// stops doing so.
export function installTips(doc: Document = document): () => void {
  let target: HTMLElement | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let tip: HTMLElement | undefined;

  const hide = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    target = undefined;
    tip?.remove();
    tip = undefined;
  };
  const show = () => {
    timer = undefined;
    const text = target?.dataset.tip;
    if (!target || !target.isConnected || !text) return;
    tip = doc.createElement('div');
    tip.className = 'tip';
    tip.setAttribute('role', 'tooltip');
    tip.textContent = text;
    topLayer().appendChild(tip);
    placeBeside(tip, target, placeTip);
  };
  const onOver = (event: Event) => {
    const over = event.target instanceof Element ? event.target.closest<HTMLElement>('[data-tip]') : null;
    if (over === (target ?? null)) return;
    hide();
    if (!over || !over.dataset.tip) return;
    target = over;
    timer = setTimeout(show, TIP_DELAY_MS);
  };
  const onOut = (event: Event) => {
    const next = (event as PointerEvent).relatedTarget;
    if (target && next instanceof Node && target.contains(next)) return;
    hide();
  };
  const closers = ['pointerdown', 'keydown', 'wheel'] as const;
  doc.addEventListener('pointerover', onOver);
  doc.addEventListener('pointerout', onOut);
  for (const name of closers) doc.addEventListener(name, hide, true);
  doc.addEventListener('scroll', hide, true);
  window.addEventListener('blur', hide);
  const unwatch = watchOverlays(hide);
  return () => {
    hide();
    unwatch();
    doc.removeEventListener('pointerover', onOver);
    doc.removeEventListener('pointerout', onOut);
    for (const name of closers) doc.removeEventListener(name, hide, true);
    doc.removeEventListener('scroll', hide, true);
    window.removeEventListener('blur', hide);
  };
}
