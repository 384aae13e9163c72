// The editor's side of the figure bridge: the frame's poll, one held request
// at a time, and the work on one request (owner, deadline, revision, the
// actions, the reply with its summary), and the model requests' ids and
// cancels.
import { describe, expect, it, vi } from 'vitest';
import type { FigureCalls } from '../../src/panes/figures/editor/calls';
import { workBridgeRequest } from '../../src/panes/figures/editor/bridge_work';
import type { EditorHandle } from '../../src/panes/figures/editor/bridge_work';
import { newDocument, normaliseDocument, revisionOf } from '../../src/panes/figures/editor/document';
import type { FigureDocument } from '../../src/panes/figures/editor/document';
import { ModelRequests } from '../../src/panes/figures/editor/model_requests';
import { FigureDesk, startBridgePoll } from '../../src/panes/figures/editor/routing';
import type { BridgeRequest } from '../../src/panes/figures/editor/routing';

const NOW = 1_000_000;
const PANEL = '<svg xmlns="http://www.w3.org/2000/svg"><text data-vector-id="v1">A</text><rect data-vector-id="v2" data-vector-locked="true"/></svg>';

function fakeCalls(overrides: Partial<Record<keyof FigureCalls, (...args: never[]) => unknown>> = {}) {
  const log: [string, unknown[]][] = [];
  const record = (name: string, answer: (...args: unknown[]) => unknown) => (...args: unknown[]) => {
    log.push([name, args]);
    return Promise.resolve().then(() => answer(...args));
  };
  const base: Record<string, (...args: unknown[]) => unknown> = {
    fonts: () => ({ families: [] }),
    open: () => null,
    openPath: () => ({ document: { format: 'zelqa-figure', version: 1, items: [{ id: 'o', kind: 'rect' }] }, name: 'f.zelqa.json', project: '/opened' }),
    save: () => ({ path: '/proj/Zelqa-Figure-1' }),
    exportFigure: () => null,
    generate: () => ({ svg: '<svg/>' }),
    patch: () => ({ patches: [] }),
    cancel: () => ({ ok: true }),
    chatImport: () => ({ name: 'chart.svg', svg: '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><script>x</script><rect/></svg>' }),
    pdfPrepare: () => ({}),
    pdfInspect: () => ({}),
    pdfImport: () => ({}),
    bridgePoll: () => null,
    bridgeValidate: () => ({ ok: true }),
    bridgeReply: () => ({ ok: true }),
  };
  const calls = {} as Record<string, unknown>;
  for (const [name, answer] of Object.entries({ ...base, ...overrides })) calls[name] = record(name, answer as (...args: unknown[]) => unknown);
  return { calls: calls as unknown as FigureCalls, log, of: (name: string) => log.filter(([called]) => called === name).map(([, args]) => args) };
}

function editor(document: FigureDocument, calls: FigureCalls, extra: Partial<EditorHandle> = {}) {
  const state = { document, project: undefined as string | undefined, saved: undefined as string | undefined, adopted: 0 };
  const handle: EditorHandle = {
    userId: 'u1',
    lang: 'zh',
    calls,
    alive: () => true,
    now: () => NOW,
    document: () => state.document,
    adopt: (next) => {
      state.document = next;
      state.adopted++;
    },
    project: () => state.project,
    setProject: (value) => (state.project = value),
    lastSavedPath: () => state.saved,
    setLastSavedPath: (value) => (state.saved = value),
    setDpi: () => undefined,
    renderPng: async () => 'data:image/png;base64,iVBORw0KGgo=',
    newId: () => 'new-item',
    ...extra,
  };
  return { handle, state };
}

const request = (members: Partial<BridgeRequest>): BridgeRequest => ({ requestId: 'r-1', action: 'inspect', owner: 'u1', deadline: NOW + 1000, ...members });
const figure = () => normaliseDocument({ format: 'zelqa-figure', version: 1, items: [
  { id: 't', kind: 'text', text: 'Title' },
  { id: 'p', kind: 'svg', svg: PANEL },
  { id: 'l', kind: 'rect', locked: true },
] });

describe('one bridge request', () => {
  it("drops another account's request without answering it", async () => {
    const fake = fakeCalls();
    expect(await workBridgeRequest(request({ owner: 'u2' }), editor(figure(), fake.calls).handle)).toBeUndefined();
    expect(fake.log).toEqual([]);
  });

  it('inspects: validates, changes nothing, and replies with the revision and a window of objects', async () => {
    const fake = fakeCalls();
    const document = figure();
    const { handle, state } = editor(document, fake.calls);
    const outcome = await workBridgeRequest(request({ offset: 1, limit: 2 }), handle);
    expect(outcome).toEqual({ ok: true, message: 'editor.bridge.done' });
    expect(fake.of('bridgeValidate').length).toBeGreaterThanOrEqual(2);
    expect(state.adopted).toBe(0);
    const [[id, response]] = fake.of('bridgeReply') as [[string, { ok: boolean; result: Record<string, unknown> }]];
    expect(id).toBe('r-1');
    expect(response.ok).toBe(true);
    expect(response.result).toMatchObject({
      requestId: 'r-1', revision: await revisionOf(document), itemCount: 3, objectCount: 6, nextOffset: 3, project: null, lastSavedPath: null,
    });
    const objects = response.result.objects as Record<string, unknown>[];
    expect(objects.map((object) => [object.itemId, object.kind, object.id])).toEqual([
      ['p', 'svg', 'p'],
      ['p', 'vector', expect.any(String)],
    ]);
  });

  const refusals: [string, Partial<BridgeRequest>, Partial<EditorHandle>, string][] = [
    ['an expired request', { deadline: NOW - 1 }, {}, '绘图操作已过期'],
    ['a closed editor', {}, { alive: () => false }, '绘图操作已过期'],
    ['an update against another revision', { action: 'update', expectedRevision: 'old', items: [] }, {}, '画布已变化，请重新查看对象后再修改'],
    ['an unknown action', { action: 'delete' }, {}, '不支持的绘图操作'],
    ['a save without a project', { action: 'save' }, {}, '请指定已有的本地项目文件夹'],
  ];
  for (const [name, members, extra, text] of refusals) {
    it(`answers ${name} with a failure and changes nothing`, async () => {
      const fake = fakeCalls();
      const { handle, state } = editor(figure(), fake.calls, extra);
      const before = state.document;
      const outcome = await workBridgeRequest(request(members), handle);
      expect(outcome).toMatchObject({ ok: false, message: text });
      expect(fake.of('bridgeReply')).toEqual([['r-1', { ok: false, error: text }]]);
      expect(state.document).toBe(before);
    });
  }

  it('ends at a validation the native side refuses (a cancelled request)', async () => {
    const fake = fakeCalls({ bridgeValidate: () => Promise.reject(new Error('绘图操作已取消')) });
    const outcome = await workBridgeRequest(request({}), editor(figure(), fake.calls).handle);
    // A native refusal is shown as the native side worded it.
    expect(outcome).toEqual({ ok: false, message: '绘图操作已取消' });
  });

  const updates: [string, unknown, unknown, string | undefined][] = [
    ['a move and a text change', [{ id: 't', patch: { x: 5, text: 'New' } }], undefined, undefined],
    ['a locked item', [{ id: 'l', patch: { x: 5 } }], undefined, '对象不存在、重复、隐藏或已锁定'],
    ['an item twice', [{ id: 't', patch: { x: 5 } }, { id: 't', patch: { y: 5 } }], undefined, '对象不存在、重复、隐藏或已锁定'],
    ['an unsupported property', [{ id: 't', patch: { svg: '<svg/>' } }], undefined, '包含不支持的对象属性'],
    ['text on a panel', [{ id: 'p', patch: { text: 'x' } }], undefined, '请通过矢量对象编号修改 SVG 内的文字'],
    ['a value outside its range', [{ id: 't', patch: { rotation: 99_999 } }], undefined, '图形尺寸或坐标无效'],
    ['201 changes', Array.from({ length: 201 }, () => ({ id: 't', patch: { x: 1 } })), undefined, '一次最多修改 200 个对象'],
    ['a vector patch', undefined, [{ itemId: 'p', patches: [{ id: 'v1', patch: { fill: 'red' } }] }], undefined],
    ['a vector patch on a locked object', undefined, [{ itemId: 'p', patches: [{ id: 'v2', patch: { fill: 'red' } }] }], '所选对象不可修改'],
    ['a vector patch on a shape', undefined, [{ itemId: 't', patches: [{ id: 'v1', patch: { fill: 'red' } }] }], '矢量图层不可编辑'],
  ];
  for (const [name, items, vectors, failure] of updates) {
    it(`updates with ${name}`, async () => {
      const fake = fakeCalls();
      const document = figure();
      const { handle, state } = editor(document, fake.calls);
      const outcome = await workBridgeRequest(request({ action: 'update', expectedRevision: await revisionOf(document), items, vectors }), handle);
      if (failure) {
        expect(outcome).toMatchObject({ ok: false, message: failure, key: expect.stringMatching(/^editor\./) });
        expect(state.adopted).toBe(0);
      } else {
        expect(outcome?.ok).toBe(true);
        expect(state.adopted).toBe(1);
        const reply = fake.of('bridgeReply')[0]![1] as { result: { revision: string } };
        expect(reply.result.revision).toBe(await revisionOf(state.document));
      }
    });
  }

  it('imports the chat file as a cleaned layer at (30, 30) in its own size', async () => {
    const fake = fakeCalls();
    const { handle, state } = editor(newDocument(), fake.calls);
    await workBridgeRequest(request({ action: 'import', path: '/home/u/chart.svg' }), handle);
    expect(fake.of('chatImport')).toEqual([['/home/u/chart.svg', 'zh']]);
    expect(state.document.items).toHaveLength(1);
    expect(state.document.items[0]).toMatchObject({ id: 'new-item', kind: 'svg', x: 30, y: 30, width: 40, height: 20 });
    expect(state.document.items[0]!.svg).not.toContain('script');
    const reply = fake.of('bridgeReply')[0]![1] as { result: Record<string, unknown> };
    expect(reply.result.importedItemId).toBe('new-item');
  });

  it('saves into the named project and reports the saved folder', async () => {
    const fake = fakeCalls();
    const { handle, state } = editor(figure(), fake.calls);
    const outcome = await workBridgeRequest(request({ action: 'save', project: '/proj', dpi: 150 }), handle);
    expect(outcome).toEqual({ ok: true, message: 'editor.bridge.saved' });
    const [[body]] = fake.of('save') as [[Record<string, string>]];
    expect(body.project).toBe('/proj');
    expect(JSON.parse(body.document)).toEqual(state.document);
    expect(body.svg).toMatch(/^<svg/);
    expect(body.png).toMatch(/^data:image\/png;base64,/);
    expect(state.saved).toBe('/proj/Zelqa-Figure-1');
    const reply = fake.of('bridgeReply')[0]![1] as { result: Record<string, unknown> };
    expect(reply.result).toMatchObject({ path: '/proj/Zelqa-Figure-1', lastSavedPath: '/proj/Zelqa-Figure-1', project: '/proj' });
  });

  it('names the files already saved when a later step fails', async () => {
    let validations = 0;
    const fake = fakeCalls({ bridgeValidate: () => (++validations >= 3 ? Promise.reject(new Error('绘图操作已过期，请检查画布状态后重试')) : { ok: true }) });
    const document = figure();
    const { handle, state } = editor(document, fake.calls);
    const outcome = await workBridgeRequest(request({ action: 'open', path: '/x/f.zelqa.json', expectedRevision: await revisionOf(document) }), handle);
    expect(outcome?.message).toBe('绘图操作已过期，请检查画布状态后重试；文件已保存到：/proj/Zelqa-Figure-1');
    expect(state.document).toBe(document);
  });

  it('opens a figure after keeping the current one as a checkpoint in the opened project', async () => {
    const fake = fakeCalls();
    const document = figure();
    const { handle, state } = editor(document, fake.calls);
    await workBridgeRequest(request({ action: 'open', path: '/x/f.zelqa.json', expectedRevision: await revisionOf(document) }), handle);
    expect((fake.of('save')[0]![0] as { project: string }).project).toBe('/opened');
    expect(state.document.items.map((item) => item.id)).toEqual(['o']);
    expect(state.project).toBe('/opened');
    const reply = fake.of('bridgeReply')[0]![1] as { result: Record<string, unknown> };
    expect(reply.result.checkpoint).toEqual({ path: '/proj/Zelqa-Figure-1' });
  });
});

describe("the frame's poll", () => {
  function manualTimers() {
    const pending: (() => void)[] = [];
    return {
      timers: { set: (run: () => void) => pending.push(run), clear: () => undefined },
      fire: async () => {
        pending.shift()?.();
        await vi.waitFor(() => undefined);
        for (let i = 0; i < 10; i++) await Promise.resolve();
      },
    };
  }

  it('holds one request, polls no more while it is held, and answers a second at once', async () => {
    const answers: unknown[] = [request({ requestId: 'a' }), request({ requestId: 'b' })];
    const fake = fakeCalls({ bridgePoll: () => answers.shift() ?? null });
    const desk = new FigureDesk();
    const clock = manualTimers();
    const stop = startBridgePoll(desk, fake.calls, clock.timers);
    await clock.fire();
    expect(desk.held?.requestId).toBe('a');
    expect(desk.editorWanted).toBe(true);
    await clock.fire();
    expect(fake.of('bridgePoll')).toHaveLength(1);
    // A request that reaches a desk already holding one is turned away.
    desk.busy = false;
    expect(desk.hold(request({ requestId: 'c' }))).toBe(false);
    desk.take();
    await clock.fire();
    expect(desk.held?.requestId).toBe('b');
    stop();
  });

  it('turns away a request that arrives while another was taken up', async () => {
    const desk = new FigureDesk();
    const fake = fakeCalls({
      bridgePoll: () => {
        // Another road filled the desk while this poll was out.
        desk.held = request({ requestId: 'first' });
        return request({ requestId: 'late' });
      },
    });
    const clock = manualTimers();
    const stop = startBridgePoll(desk, fake.calls, clock.timers);
    await clock.fire();
    expect(desk.held?.requestId).toBe('first');
    expect(fake.of('bridgeReply')).toEqual([['late', { ok: false, error: '编辑器仍有待处理操作' }]]);
    stop();
  });

  it('does not poll while the editor works on a request', async () => {
    const desk = new FigureDesk();
    desk.busy = true;
    const fake = fakeCalls();
    const clock = manualTimers();
    const stop = startBridgePoll(desk, fake.calls, clock.timers);
    await clock.fire();
    await clock.fire();
    expect(fake.of('bridgePoll')).toEqual([]);
    stop();
  });
});

describe('model requests', () => {
  it('gives each request a new id, cancels the pending one on stop and on close, and nothing after it ended', async () => {
    const fake = fakeCalls();
    let next = 0;
    const requests = new ModelRequests(fake.calls, () => `id-${next++}`);
    let release: () => void = () => undefined;
    const first = requests.run((id) => new Promise<string>((resolve) => (release = () => resolve(id))));
    requests.stop('en');
    release();
    expect(await first).toBe('id-0');
    expect(await requests.run(async (id) => id)).toBe('id-1');
    requests.stop('en');
    const third = requests.run(() => new Promise(() => undefined));
    requests.close();
    void third;
    await Promise.resolve();
    expect(fake.of('cancel')).toEqual([['id-0', 'en'], ['id-2']]);
  });
});
