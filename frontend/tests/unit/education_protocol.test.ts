// @vitest-environment node
// The page's side of the education frame's messages: only the frame's own
// window and origin are heard, outside links only over HTTP(S), and a delete
// is answered to that origin alone with the native answer or its error.
import { describe, expect, it, vi } from 'vitest';
import { frameAddress, handleFrameMessage, isWebAddress, sendPreferences, serviceOrigin } from '../../src/panes/education/protocol';
import type { FrameActions, FrameLink } from '../../src/panes/education/protocol';

const ORIGIN = 'http://127.0.0.1:41234';

function setUp(deleteJob: FrameActions['deleteJob'] = () => Promise.resolve({ deleted: true })) {
  const posted: { message: unknown; target: string }[] = [];
  const frame = { postMessage: (message: unknown, target: string) => posted.push({ message, target }) } as unknown as Window;
  const link: FrameLink = { origin: ORIGIN, window: () => frame };
  const actions = {
    back: vi.fn(),
    openExternal: vi.fn(),
    deleteJob: vi.fn(deleteJob),
    errorText: (reason: unknown) => String(reason),
    sendPreferences: vi.fn(),
  };
  const send = (data: unknown, from: { origin?: string; source?: unknown } = {}) =>
    handleFrameMessage({ data, origin: from.origin ?? ORIGIN, source: 'source' in from ? from.source : frame } as MessageEvent, link, actions);
  return { posted, link, actions, send, frame };
}

describe('education frame messages', () => {
  it.each([
    ['another origin', { origin: 'http://127.0.0.1:9' }],
    ['a page of another host', { origin: 'https://example.org' }],
    ['another window of the same origin', { source: {} }],
    ['no window', { source: null }],
  ])('drops every message from %s', (_case, from) => {
    const { actions, send } = setUp();
    for (const data of [
      { type: 'zelqa-back' },
      { type: 'zelqa-external', url: 'https://example.org' },
      { type: 'zelqa-delete', path: '/api/review/ppt/jobs/a1', requestId: 'r1' },
      { type: 'zelqa-preferences-ready' },
    ]) {
      expect(send(data, from)).toBe(false);
    }
    expect(actions.back).not.toHaveBeenCalled();
    expect(actions.openExternal).not.toHaveBeenCalled();
    expect(actions.deleteJob).not.toHaveBeenCalled();
    expect(actions.sendPreferences).not.toHaveBeenCalled();
  });

  it('goes back and sends the preferences again when the frame asks', () => {
    const { actions, send } = setUp();
    expect(send({ type: 'zelqa-back' })).toBe(true);
    expect(send({ type: 'zelqa-preferences-ready' })).toBe(true);
    expect(actions.back).toHaveBeenCalledTimes(1);
    expect(actions.sendPreferences).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['https://example.org/paper?id=1', true],
    ['http://example.org/', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['mailto:someone@example.org', false],
    ['not a url', false],
  ])('opens %s outside the program: %s', (url, opened) => {
    const { actions, send } = setUp();
    send({ type: 'zelqa-external', url });
    expect(actions.openExternal.mock.calls).toEqual(opened ? [[url]] : []);
    expect(isWebAddress(url)).toBe(opened);
  });

  it('answers a delete with the native answer, to the frame origin only', async () => {
    const { actions, send, posted } = setUp(() => Promise.resolve({ error: 'forbidden', status: 403 }));
    expect(send({ type: 'zelqa-delete', path: '/api/review/rebuttal/jobs/j-1', requestId: 'req-7' })).toBe(true);
    await vi.waitFor(() => expect(posted).toHaveLength(1));
    expect(actions.deleteJob.mock.calls).toEqual([['/api/review/rebuttal/jobs/j-1']]);
    expect(posted[0]).toEqual({
      message: { type: 'zelqa-delete-result', requestId: 'req-7', value: { error: 'forbidden', status: 403 } },
      target: ORIGIN,
    });
  });

  it('answers a refused delete with the error text', async () => {
    const { send, posted } = setUp(() => Promise.reject('已取消删除'));
    send({ type: 'zelqa-delete', path: '/api/review/ppt/jobs/x', requestId: 'req-8' });
    await vi.waitFor(() => expect(posted).toHaveLength(1));
    expect(posted[0]!.message).toEqual({ type: 'zelqa-delete-result', requestId: 'req-8', error: '已取消删除' });
  });

  it.each([
    [{ type: 'zelqa-delete', path: 5, requestId: 'r' }],
    [{ type: 'zelqa-delete', path: '/api/review/ppt/jobs/x' }],
    [{ type: 'zelqa-external' }],
    ['zelqa-back'],
    [null],
    [{ type: 'zelqa-unknown' }],
  ])('ignores a malformed message %j', (data) => {
    const { actions, send } = setUp();
    expect(send(data)).toBe(false);
    expect(actions.deleteJob).not.toHaveBeenCalled();
    expect(actions.openExternal).not.toHaveBeenCalled();
    expect(actions.back).not.toHaveBeenCalled();
  });

  it('sends the theme and the language to the frame origin', () => {
    const { link, posted } = setUp();
    sendPreferences(link, 'dark', 'en');
    expect(posted).toEqual([
      { message: { type: 'zelqa-theme', theme: 'dark' }, target: ORIGIN },
      { message: { type: 'zelqa-locale', language: 'en' }, target: ORIGIN },
    ]);
  });
});

describe('the service address', () => {
  it.each([
    ['http://127.0.0.1:41234/?access=ab', 'http://127.0.0.1:41234'],
    ['https://127.0.0.1:41234/', undefined],
    ['http://localhost:41234/', undefined],
    ['http://127.0.0.1/', undefined],
    ['http://user:pw@127.0.0.1:41234/', undefined],
    ['http://10.0.0.1:41234/', undefined],
    ['nothing', undefined],
  ])('%s may be framed as %s', (url, origin) => {
    expect(serviceOrigin(url)).toBe(origin);
  });

  it('adds the interface language and keeps the access key', () => {
    const address = new URL(frameAddress('http://127.0.0.1:41234/?access=k1', 'en'));
    expect(address.searchParams.get('access')).toBe('k1');
    expect(address.searchParams.get('language')).toBe('en');
    expect(address.origin).toBe('http://127.0.0.1:41234');
  });
});
