import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { ConsentBox, ConsentDialog, useConsent } from '../../src/gate/consent';
import type { Consent } from '../../src/gate/consent';

let latest: Consent;

function Probe() {
  latest = useConsent();
  return (
    <>
      <ConsentBox consent={latest} />
      <ConsentDialog consent={latest} />
    </>
  );
}

afterEach(cleanup);

const box = () => screen.getByRole('checkbox') as HTMLInputElement;
const dialog = () => screen.queryByRole('dialog');

describe('consent', () => {
  // A ticked box answers at once, without a dialog.
  it('agrees at once when the box is ticked', async () => {
    render(<Probe />);
    fireEvent.click(box());
    expect(box().checked).toBe(true);
    let answer: boolean | undefined;
    await act(async () => {
      answer = await latest.confirm();
    });
    expect(answer).toBe(true);
    expect(dialog()).toBeNull();
  });

  // Each way of leaving the dialog gives its answer; only agreeing ticks the box.
  it.each([
    ['agree', () => fireEvent.click(screen.getByRole('button', { name: '同意并继续' })), true],
    ['cancel', () => fireEvent.click(screen.getByRole('button', { name: '取消' })), false],
    ['escape', () => fireEvent.keyDown(window, { key: 'Escape' }), false],
  ] as const)('answers %s from the dialog', async (_name, leave, expected) => {
    render(<Probe />);
    let promise!: Promise<boolean>;
    act(() => {
      promise = latest.confirm();
    });
    expect(dialog()).not.toBeNull();
    act(() => {
      leave();
    });
    await expect(promise).resolves.toBe(expected);
    expect(dialog()).toBeNull();
    expect(box().checked).toBe(expected);
  });

  // Two forms asking at once share one dialog and one answer; the next question opens a new one.
  it('shares one open question between callers', async () => {
    render(<Probe />);
    let first!: Promise<boolean>;
    let second!: Promise<boolean>;
    act(() => {
      first = latest.confirm();
      second = latest.confirm();
    });
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
    act(() => {
      fireEvent.click(screen.getByRole('button', { name: '取消' }));
    });
    await expect(first).resolves.toBe(false);
    await expect(second).resolves.toBe(false);
    let third!: Promise<boolean>;
    act(() => {
      third = latest.confirm();
    });
    expect(dialog()).not.toBeNull();
    act(() => {
      fireEvent.click(screen.getByRole('button', { name: '同意并继续' }));
    });
    await expect(third).resolves.toBe(true);
  });

  // Unticking withdraws consent: the next question asks again. The function stays the same one.
  it('asks again after the box is unticked, with a stable confirm', async () => {
    render(<Probe />);
    const confirm = latest.confirm;
    fireEvent.click(box());
    fireEvent.click(box());
    expect(latest.confirm).toBe(confirm);
    let promise!: Promise<boolean>;
    act(() => {
      promise = latest.confirm();
    });
    expect(dialog()).not.toBeNull();
    act(() => {
      fireEvent.click(screen.getByRole('button', { name: '取消' }));
    });
    await expect(promise).resolves.toBe(false);
  });

  // A question still open when the gate goes away is declined rather than left hanging.
  it('declines an open question on unmount', async () => {
    const { unmount } = render(<Probe />);
    let promise!: Promise<boolean>;
    act(() => {
      promise = latest.confirm();
    });
    unmount();
    await expect(promise).resolves.toBe(false);
  });
});
