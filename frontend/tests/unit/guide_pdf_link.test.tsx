// The guide's "下载 PDF" link inside the desktop shell: one save at a time,
// its waiting text, and what each answer shows, in both languages.
import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { GuidePdfLink } from '../../src/app/GuidePdfLink';
import { LanguageProvider } from '../../src/i18n';
import type { Language } from '../../src/i18n';

afterEach(() => {
  cleanup();
  delete window.zelqa;
});

// Settles the pending save and lets the page take the answer in.
const settled = (settle: () => void) =>
  act(async () => {
    settle();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });

// The native save, answered by the test.
function installNative() {
  const calls: string[] = [];
  let settle: { resolve: (value: unknown) => void; reject: (text: string) => void } | undefined;
  window.zelqa = {
    invoke: (name: string) => {
      calls.push(name);
      return new Promise((resolve, reject) => {
        settle = { resolve, reject };
      });
    },
    listen: () => Promise.resolve(() => undefined),
  };
  return {
    calls,
    answer: (value: unknown) => settled(() => settle!.resolve(value)),
    fail: (text: string) => settled(() => settle!.reject(text)),
  };
}

const show = (language: Language = 'zh') =>
  render(
    <LanguageProvider language={language}>
      <GuidePdfLink />
    </LanguageProvider>,
  );

describe('GuidePdfLink', () => {
  it('saves once while a save waits, then says it is saved', async () => {
    const native = installNative();
    show();
    const link = screen.getByTestId('guide-pdf');
    expect(link.textContent).toBe('下载 PDF');
    expect(fireEvent.click(link)).toBe(false);
    await act(async () => undefined);
    expect(link.textContent).toBe('保存中…');
    fireEvent.click(link);
    fireEvent.click(link);
    expect(native.calls).toEqual(['save_beginner_guide']);
    await native.answer('/home/u/Zelqa 1.0.0 图文新手指南.pdf');
    expect(link.textContent).toBe('下载 PDF');
    expect(screen.getByTestId('guide-pdf-note').textContent).toBe('PDF 已保存');
  });

  it('shows nothing when the dialog was cancelled and can save again', async () => {
    const native = installNative();
    show();
    fireEvent.click(screen.getByTestId('guide-pdf'));
    await native.answer(null);
    expect(screen.queryByTestId('guide-pdf-note')).toBeNull();
    fireEvent.click(screen.getByTestId('guide-pdf'));
    expect(native.calls).toHaveLength(2);
  });

  it.each([
    ['zh', '请选择 .pdf 文件名', 'PDF 保存失败：请选择 .pdf 文件名'],
    ['en', '新手指南保存失败，请检查文件夹权限后重试', 'Saving the PDF failed: The beginner guide could not be saved. Check the folder\'s permissions and try again.'],
  ] as const)('shows the failure in %s', async (language, text, shown) => {
    const native = installNative();
    show(language);
    fireEvent.click(screen.getByTestId('guide-pdf'));
    await native.fail(text);
    expect(screen.getByTestId('guide-pdf-note').textContent).toBe(shown);
  });

  it('is an ordinary download outside the desktop shell', () => {
    show();
    const link = screen.getByTestId('guide-pdf');
    expect(link.getAttribute('href')).toBe('./beginner-guide/Zelqa-1.0.0-guide.pdf');
    expect(fireEvent.click(link)).toBe(true);
  });
});
