// The one yes/no dialog: it shows the question and the two answers it is
// given, only the agreeing button answers yes, every other way out answers
// no, each once, and it opens on the refusing button.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { ConfirmDialog } from '../../src/ui/confirm_dialog';

afterEach(cleanup);

function ask(props: { yesKind?: 'primary' | 'danger'; wide?: boolean } = {}) {
  const onAnswer = vi.fn();
  render(
    <ConfirmDialog title="删除对话" no="取消" yes="删除" testId="question" onAnswer={onAnswer} {...props}>
      <p>删除后无法恢复。</p>
    </ConfirmDialog>,
  );
  return onAnswer;
}

describe('ConfirmDialog', () => {
  it.each([
    ['the agreeing button', () => fireEvent.click(screen.getByRole('button', { name: '删除' })), true],
    ['the refusing button', () => fireEvent.click(screen.getByRole('button', { name: '取消' })), false],
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' }), false],
    ['a click beside the dialog', () => fireEvent.click(screen.getByTestId('question').parentElement!), false],
  ] as const)('answers through %s', (_way, leave, expected) => {
    const onAnswer = ask();
    leave();
    expect(onAnswer.mock.calls).toEqual([[expected]]);
  });

  it('does not answer for a click inside the dialog or other keys', () => {
    const onAnswer = ask();
    fireEvent.click(screen.getByText('删除后无法恢复。'));
    fireEvent.click(screen.getByRole('heading', { name: '删除对话' }));
    fireEvent.keyDown(window, { key: 'Enter' });
    fireEvent.keyDown(window, { key: 'y' });
    expect(onAnswer).not.toHaveBeenCalled();
  });

  it('shows the question and its answers, and opens on the refusing one', () => {
    ask({ yesKind: 'danger', wide: true });
    const dialog = screen.getByRole('dialog', { name: '删除对话' });
    expect(dialog.classList.contains('modal-wide')).toBe(true);
    expect(screen.getByText('删除后无法恢复。')).toBeTruthy();
    const buttons = [...dialog.querySelectorAll('.modal-actions button')];
    expect(buttons.map((button) => [button.textContent, button.className])).toEqual([
      ['取消', 'btn btn-secondary'],
      ['删除', 'btn btn-danger'],
    ]);
    expect(document.activeElement).toBe(buttons[0]);
  });
});
