// The education view: starts the service once as it is put in the page,
// shows a failure with a retry, frames the service's page with its sandbox
// and the interface language, follows the page's theme and hands a delete
// from the frame to the native side.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { EducationView } from '../../src/panes/education/EducationView';
import { LanguageProvider } from '../../src/i18n';
import type { Language } from '../../src/i18n';

const URL_ANSWER = 'http://127.0.0.1:41234/?access=k1';

afterEach(() => {
  cleanup();
  delete window.zelqa;
  delete document.documentElement.dataset.theme;
});

const settle = () => act(async () => void (await new Promise((resolve) => setTimeout(resolve, 0))));

function installNative(answers: Record<string, (args: Record<string, unknown>) => Promise<unknown>>) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  window.zelqa = {
    invoke: (name: string, args?: unknown) => {
      calls.push({ name, args: (args ?? {}) as Record<string, unknown> });
      return answers[name]?.((args ?? {}) as Record<string, unknown>) ?? Promise.reject('unexpected');
    },
    listen: () => Promise.resolve(() => undefined),
  };
  return { calls, of: (name: string) => calls.filter((call) => call.name === name) };
}

function show(props: { hidden?: boolean; language?: Language } = {}) {
  const onBack = vi.fn();
  const view = (hidden: boolean) => (
    <LanguageProvider language={props.language ?? 'zh'}>
      <EducationView hidden={hidden} onBack={onBack} />
    </LanguageProvider>
  );
  const rendered = render(view(props.hidden ?? false));
  return { onBack, setHidden: (hidden: boolean) => rendered.rerender(view(hidden)) };
}

describe('EducationView', () => {
  it('starts the service once while hidden and frames its page when shown', async () => {
    const native = installNative({ education_start: () => Promise.resolve(URL_ANSWER) });
    const { setHidden } = show({ hidden: true, language: 'en' });
    await settle();
    expect(native.of('education_start')).toHaveLength(1);
    expect(screen.getByTestId('education-view').hidden).toBe(true);
    setHidden(false);
    await settle();
    expect(native.of('education_start')).toHaveLength(1);
    const frame = screen.getByTestId('education-frame') as HTMLIFrameElement;
    expect(frame.getAttribute('sandbox')).toBe('allow-scripts allow-same-origin allow-downloads allow-modals');
    const address = new URL(frame.getAttribute('src')!);
    expect([address.origin, address.searchParams.get('access'), address.searchParams.get('language')]).toEqual([
      'http://127.0.0.1:41234',
      'k1',
      'en',
    ]);
  });

  it.each([
    ['a refusal', () => Promise.reject('本地教育科研准备超时，请检查网络后重试'), '本地教育科研准备超时，请检查网络后重试'],
    ['an address outside the loopback', () => Promise.resolve('https://example.org/'), '科研服务地址无效'],
  ])('shows %s with a retry that starts again', async (_case, first, text) => {
    let answer = first;
    const native = installNative({ education_start: () => answer() });
    show();
    await settle();
    expect(screen.getByTestId('education-error').textContent).toBe(text);
    expect(screen.queryByTestId('education-frame')).toBeNull();
    answer = () => Promise.resolve(URL_ANSWER);
    fireEvent.click(screen.getByTestId('education-retry'));
    await settle();
    expect(native.of('education_start')).toHaveLength(2);
    expect(screen.getByTestId('education-frame')).toBeTruthy();
  });

  it('follows the page theme and passes the frame own messages on', async () => {
    const native = installNative({
      education_start: () => Promise.resolve(URL_ANSWER),
      education_delete: () => Promise.resolve({ deleted: true, id: 'j1' }),
    });
    const { onBack } = show();
    await settle();
    const frame = screen.getByTestId('education-frame') as HTMLIFrameElement;
    const posted: unknown[] = [];
    vi.spyOn(frame.contentWindow!, 'postMessage').mockImplementation((message: unknown, target?: unknown) => {
      posted.push([message, target]);
    });
    await act(async () => {
      document.documentElement.dataset.theme = 'dark';
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(posted).toContainEqual([{ type: 'zelqa-theme', theme: 'dark' }, 'http://127.0.0.1:41234']);
    const from = (data: unknown, origin = 'http://127.0.0.1:41234') =>
      act(async () => {
        window.dispatchEvent(new MessageEvent('message', { data, origin, source: frame.contentWindow }));
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
    await from({ type: 'zelqa-back' }, 'http://127.0.0.1:1');
    expect(onBack).not.toHaveBeenCalled();
    await from({ type: 'zelqa-back' });
    expect(onBack).toHaveBeenCalledTimes(1);
    await from({ type: 'zelqa-delete', path: '/api/review/ppt/jobs/j1', requestId: 'q1' });
    expect(native.of('education_delete').map((call) => call.args)).toEqual([{ path: '/api/review/ppt/jobs/j1' }]);
    expect(posted).toContainEqual([{ type: 'zelqa-delete-result', requestId: 'q1', value: { deleted: true, id: 'j1' } }, 'http://127.0.0.1:41234']);
  });
});
