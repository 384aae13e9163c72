// A small drop-down menu behind a "⋯" button. It is drawn in the page's top
// layer, not inside the list that holds its button, so no scrolling
// container clips it or scrolls sideways for it; it is placed by its button
// and kept on screen.
import { createPortal } from 'preact/compat';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Icon } from './icons';
import type { IconName } from './icons';
import { overlayMoved, useOverlay } from './overlay';
import type { Box } from './overlay';

export interface MenuItem {
  label: string;
  icon: IconName;
  run: () => void;
  danger?: boolean;
}

// Room kept between a menu and the window's edges, and below its button.
const EDGE = 8;
const GAP = 4;

// Where a menu of `size` opens for a button at `anchor` in a window of
// `view`: below the button, else above it, else where it fits best; its
// right edge on the button's, else its left edge; always inside the window
// with EDGE to spare when it can be.
export function placeMenu(
  anchor: Box,
  size: { width: number; height: number },
  view: { width: number; height: number },
): { x: number; y: number } {
  const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, high));
  const below = anchor.y + anchor.height + GAP;
  const above = anchor.y - GAP - size.height;
  let y: number;
  if (below + size.height <= view.height - EDGE) y = below;
  else if (above >= EDGE) y = above;
  else y = clamp(below, EDGE, view.height - EDGE - size.height);
  const rightAligned = anchor.x + anchor.width - size.width;
  const x = rightAligned >= EDGE ? rightAligned : anchor.x;
  return { x: Math.max(EDGE, clamp(x, EDGE, view.width - EDGE - size.width)), y: Math.max(EDGE, y) };
}

// The page's layer for menus and tips, above everything the page lays out.
export function topLayer(): HTMLElement {
  let layer = document.getElementById('top-layer');
  if (!layer) {
    layer = document.createElement('div');
    layer.id = 'top-layer';
    document.body.appendChild(layer);
  }
  return layer;
}

// Places `node` (fixed in the top layer) beside `anchor` where `place` says.
export function placeBeside(
  node: HTMLElement,
  anchor: Element,
  place: (anchor: Box, size: { width: number; height: number }, view: { width: number; height: number }) => { x: number; y: number },
): void {
  const box = anchor.getBoundingClientRect();
  const at = place(
    { x: box.left, y: box.top, width: box.width, height: box.height },
    { width: node.offsetWidth, height: node.offsetHeight },
    { width: window.innerWidth, height: window.innerHeight },
  );
  node.style.left = `${at.x}px`;
  node.style.top = `${at.y}px`;
}

// Opens below its button, closes on a choice, Escape, Tab or a press
// outside; follows its button when the page scrolls or the window resizes.
export function Menu(props: { label: string; items: MenuItem[]; testId?: string | undefined }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  useOverlay(open, menu);
  const place = () => {
    if (button.current && menu.current) placeBeside(menu.current, button.current, placeMenu);
  };
  useLayoutEffect(() => {
    if (open) place();
  }, [open, props.items.length]);
  useEffect(() => {
    if (!open) return undefined;
    menu.current?.querySelector<HTMLElement>('[role=menuitem]')?.focus();
    const inside = (target: EventTarget | null) =>
      target instanceof Node && (button.current?.contains(target) || menu.current?.contains(target));
    const onPress = (event: PointerEvent) => {
      if (!inside(event.target)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape' || event.key === 'Tab') {
        if (event.key === 'Escape') event.preventDefault();
        setOpen(false);
        button.current?.focus();
        return;
      }
      if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
      const items = Array.from(menu.current?.querySelectorAll<HTMLElement>('[role=menuitem]') ?? []);
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = items[(at + (event.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length];
      event.preventDefault();
      next?.focus();
    };
    const onMove = () => {
      place();
      overlayMoved();
    };
    document.addEventListener('pointerdown', onPress);
    window.addEventListener('keydown', onKey);
    window.addEventListener('resize', onMove);
    document.addEventListener('scroll', onMove, true);
    return () => {
      document.removeEventListener('pointerdown', onPress);
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('resize', onMove);
      document.removeEventListener('scroll', onMove, true);
    };
  }, [open]);
  return (
    <div class="menu-root">
      <button
        type="button"
        class="icon-btn"
        ref={button}
        aria-label={props.label}
        data-tip={props.label}
        aria-haspopup="menu"
        aria-expanded={open}
        data-testid={props.testId}
        onClick={() => setOpen(!open)}
      >
        <Icon name="more" size={18} />
      </button>
      {open
        ? createPortal(
            <div class="menu" role="menu" aria-label={props.label} ref={menu}>
              {props.items.map((item) => (
                <button
                  type="button"
                  role="menuitem"
                  key={item.label}
                  class={item.danger ? 'menu-item is-danger' : 'menu-item'}
                  onClick={() => {
                    setOpen(false);
                    item.run();
                  }}
                >
                  <Icon name={item.icon} size={16} />
                  <span class="menu-item-label">{item.label}</span>
                </button>
              ))}
            </div>,
            topLayer(),
          )
        : null}
    </div>
  );
}
