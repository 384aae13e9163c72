// The page's top layer: where a menu and a tip are placed against the
// window's edges, which part of the chat area the agent's view keeps around
// an overlay, a menu drawn outside the list that holds its button, and tips
// that close when a dialog opens.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { Menu, placeMenu } from '../../src/ui/menu';
import { largestFree, MIN_PIECE, overlayBoxes } from '../../src/ui/overlay';
import { installTips, placeTip, TIP_DELAY_MS } from '../../src/ui/tooltip';
import { Modal } from '../../src/ui/controls';
import { LanguageProvider } from '../../src/i18n';
import { tick } from './support';

const VIEW = { width: 1240, height: 720 };

// jsdom has no PointerEvent: a mouse event of the pointer's type stands in.
function pointer(type: 'pointerdown' | 'pointerover' | 'pointerout', target: Element | Document, related?: Element) {
  act(() => {
    target.dispatchEvent(new MouseEvent(type, { bubbles: true, relatedTarget: related ?? null }));
  });
}

describe('placeMenu', () => {
  const SIZE = { width: 200, height: 150 };
  it.each([
    ['below the button, right edges together', { x: 440, y: 100, width: 28, height: 28 }, SIZE, VIEW, { x: 268, y: 132 }],
    ['above the button when there is no room below', { x: 440, y: 640, width: 28, height: 28 }, SIZE, VIEW, { x: 268, y: 486 }],
    ['left edges together when the right would leave the window', { x: 20, y: 100, width: 28, height: 28 }, SIZE, VIEW, { x: 20, y: 132 }],
    ['pulled in from the right edge', { x: 1236, y: 100, width: 28, height: 28 }, SIZE, VIEW, { x: 1032, y: 132 }],
    ['inside a window too low for either side', { x: 440, y: 90, width: 28, height: 28 }, SIZE, { width: 1240, height: 200 }, { x: 268, y: 42 }],
    ['at the top-left margin when taller than the window', { x: 440, y: 50, width: 28, height: 28 }, { width: 200, height: 400 }, { width: 1240, height: 300 }, { x: 268, y: 8 }],
  ])('opens %s', (_name, anchor, size, view, expected) => {
    const at = placeMenu(anchor, size, view);
    expect(at).toEqual(expected);
    if (size.height <= view.height - 16) {
      expect(at.y).toBeGreaterThanOrEqual(8);
      expect(at.y + size.height).toBeLessThanOrEqual(view.height - 8);
    }
    expect(at.x + size.width).toBeLessThanOrEqual(view.width - 8);
  });

  it('places a tip below its target, above near the bottom, and inside the window', () => {
    const size = { width: 120, height: 24 };
    expect(placeTip({ x: 100, y: 100, width: 40, height: 20 }, size, VIEW)).toEqual({ x: 60, y: 126 });
    expect(placeTip({ x: 100, y: 690, width: 40, height: 20 }, size, VIEW)).toEqual({ x: 60, y: 660 });
    expect(placeTip({ x: 1220, y: 10, width: 20, height: 20 }, size, VIEW)).toEqual({ x: 1112, y: 36 });
    expect(placeTip({ x: 0, y: 10, width: 20, height: 20 }, size, VIEW)).toEqual({ x: 8, y: 36 });
  });
});

describe('largestFree', () => {
  const AREA = { x: 472, y: 88, width: 768, height: 632 };
  it.each([
    ['nothing covers it', [], AREA],
    ['a cover lies beside it (a side bar menu)', [{ x: 260, y: 120, width: 212, height: 160 }], AREA],
    // A header menu hanging into the top-right corner: the part below it is larger than the strip beside it.
    ['a menu covers its top-right corner', [{ x: 1020, y: 40, width: 212, height: 170 }], { x: 472, y: 210, width: 768, height: 510 }],
    ['a tall menu covers its top-right corner', [{ x: 1020, y: 40, width: 212, height: 400 }], { x: 472, y: 88, width: 548, height: 632 }],
    // A centred dialog: the larger of the strips above and below it stays; the one beside it is too narrow.
    ['a dialog covers its middle', [{ x: 600, y: 300, width: 460, height: 200 }], { x: 472, y: 500, width: 768, height: 220 }],
    ['a cover leaves only slivers', [{ x: AREA.x + 20, y: AREA.y + 20, width: AREA.width - 40, height: AREA.height - 40 }], undefined],
    ['the whole window is covered', [{ x: 0, y: 0, width: 1240, height: 720 }], undefined],
    [
      'two covers: the free middle column between them',
      [
        { x: 472, y: 88, width: 200, height: 632 },
        { x: 1000, y: 88, width: 240, height: 632 },
      ],
      { x: 672, y: 88, width: 328, height: 632 },
    ],
  ])('when %s', (_name, covers, expected) => {
    const free = largestFree(AREA, covers);
    expect(free).toEqual(expected);
    if (!free) return;
    expect(free.width).toBeGreaterThanOrEqual(MIN_PIECE);
    expect(free.height).toBeGreaterThanOrEqual(MIN_PIECE);
    for (const cover of covers) {
      const overlaps =
        cover.x < free.x + free.width && cover.x + cover.width > free.x && cover.y < free.y + free.height && cover.y + cover.height > free.y;
      expect(overlaps).toBe(false);
    }
  });
});

function ScrollingList(props: { onRun: () => void }) {
  return (
    <div class="chat-side-list" data-testid="list" style={{ overflow: 'auto' }}>
      <Menu label="项目操作" items={[{ label: '重命名项目', icon: 'pencil', run: props.onRun }, { label: '移除项目', icon: 'trash', run: () => undefined, danger: true }]} />
    </div>
  );
}

describe('Menu', () => {
  afterEach(cleanup);

  it('draws its labelled items in the top layer, outside the list, and registers the overlay', async () => {
    const run = vi.fn();
    const view = render(<ScrollingList onRun={run} />);
    const list = view.getByTestId('list');
    const button = view.getByRole('button', { name: '项目操作' });
    expect(overlayBoxes()).toEqual([]);
    fireEvent.click(button);
    const menu = view.getByRole('menu', { name: '项目操作' });
    expect(list.contains(menu)).toBe(false);
    expect(menu.parentElement?.id).toBe('top-layer');
    expect(view.getAllByRole('menuitem').map((item) => item.textContent)).toEqual(['重命名项目', '移除项目']);
    expect(document.activeElement).toBe(view.getAllByRole('menuitem')[0]);
    expect(button.getAttribute('aria-expanded')).toBe('true');
    expect(overlayBoxes()).toHaveLength(1);

    // A press on an item inside the layer chooses it; it is not "outside".
    const item = view.getByRole('menuitem', { name: '重命名项目' });
    pointer('pointerdown', item);
    fireEvent.click(item);
    expect(run).toHaveBeenCalledTimes(1);
    expect(view.queryByRole('menu')).toBeNull();
    expect(overlayBoxes()).toEqual([]);
  });

  it.each([
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
    ['a press outside', () => pointer('pointerdown', document.body)],
  ])('closes on %s', (_name, close) => {
    const view = render(<ScrollingList onRun={() => undefined} />);
    const button = view.getByRole('button', { name: '项目操作' });
    fireEvent.click(button);
    expect(view.queryByRole('menu')).not.toBeNull();
    act(close);
    expect(view.queryByRole('menu')).toBeNull();
    expect(overlayBoxes()).toEqual([]);
  });
});

function DialogOpener() {
  const [open, setOpen] = useState(false);
  return (
    <LanguageProvider language="en">
      <button type="button" data-tip="Remove project" onClick={() => setOpen(true)}>
        ⋯
      </button>
      {open ? (
        <Modal title="Remove project" onClose={() => setOpen(false)} actions={<span />}>
          <p>Sure?</p>
        </Modal>
      ) : null}
    </LanguageProvider>
  );
}

describe('tips', () => {
  let uninstall: () => void = () => undefined;
  beforeEach(() => {
    vi.useFakeTimers();
    uninstall = installTips();
  });
  afterEach(() => {
    uninstall();
    cleanup();
    vi.useRealTimers();
  });
  const tips = () => Array.from(document.querySelectorAll('[role=tooltip]'), (tip) => tip.textContent);

  it('shows after the pointer rests, and goes with the pointer', async () => {
    const view = render(<DialogOpener />);
    const button = view.getByRole('button');
    pointer('pointerover', button);
    await tick(TIP_DELAY_MS - 1);
    expect(tips()).toEqual([]);
    await tick(1);
    expect(tips()).toEqual(['Remove project']);
    pointer('pointerout', button, document.body);
    expect(tips()).toEqual([]);
    // Left before the delay: it never shows.
    pointer('pointerover', button);
    pointer('pointerout', button, document.body);
    await tick(TIP_DELAY_MS);
    expect(tips()).toEqual([]);
  });

  it('closes when a dialog opens under the resting pointer, and stays closed', async () => {
    const view = render(<DialogOpener />);
    const button = view.getByRole('button');
    pointer('pointerover', button);
    await tick(TIP_DELAY_MS);
    expect(tips()).toEqual(['Remove project']);
    // A keyboard opening: no press closes the tip, the dialog does.
    act(() => button.click());
    expect(view.getByRole('dialog')).toBeTruthy();
    expect(tips()).toEqual([]);
    await tick(TIP_DELAY_MS * 2);
    expect(tips()).toEqual([]);
  });

  it.each([
    ['a press', (target: Element) => pointer('pointerdown', target)],
    ['a key', (target: Element) => fireEvent.keyDown(target, { key: 'a' })],
    ['a scroll', () => fireEvent.scroll(document)],
  ])('closes on %s', async (_name, close) => {
    const view = render(<DialogOpener />);
    const button = view.getByRole('button');
    pointer('pointerover', button);
    await tick(TIP_DELAY_MS);
    expect(tips()).toHaveLength(1);
    close(button);
    expect(tips()).toEqual([]);
  });
});
