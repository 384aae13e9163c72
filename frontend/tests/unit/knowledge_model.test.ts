// The question view's reading of replies and events and the memory panes'
// checks: what reaches the screen from a service that may send anything.
import { describe, expect, it } from 'vitest';
import {
  answerImages,
  applyEvent,
  draftToOffer,
  imageFailure,
  keepPrompts,
  newAnswer,
  newSessionTitle,
  questionFailure,
  questionFits,
  questionTitle,
  readFinal,
  readImage,
  readMessages,
  readSessions,
  SharedFetches,
  strictImageSrc,
  TaskQueue,
} from '../../src/panes/knowledge/qa_model';
import { changeConfirmed, readCloudMemory, readLocalMemory } from '../../src/panes/knowledge/memory_model';

const PNG = 'data:image/png;base64,iVBORw0KGgo=';

describe('sessions and messages', () => {
  it.each([
    ['an array', [{ id: 'a', title: 'One' }], [{ id: 'a', title: 'One' }]],
    ['under sessions', { sessions: [{ id: 'a', title: 'One' }] }, [{ id: 'a', title: 'One' }]],
    ['under items, wrapped in session', { items: [{ session: { id: 'b', title: '' } }] }, [{ id: 'b', title: '' }]],
    ['a missing title', [{ id: 'c' }], [{ id: 'c', title: '' }]],
    ['entries without an id dropped', [{ title: 'x' }, 7, null, { id: 'd', title: 'D' }], [{ id: 'd', title: 'D' }]],
    ['anything else', { ok: true }, []],
  ])('reads a list given as %s', (_how, reply, expected) => {
    expect(readSessions(reply)).toEqual(expected);
  });

  it('reads messages directly or under session, with sources and text rebuilt from marked blocks only', () => {
    const blocks = [
      { type: 'text', html: '<div><p>noise</p><div data-zelqa-markdown="1">kept <img src=x onerror="window.hit=1">answer</div></div>' },
      { type: 'sources', items: [{ id: 's1', title: 'T', doi: '10.1/x', pmid: 5, url: 'u', snippet: 'sn' }] },
    ];
    const detail = { session: { messages: [{ id: 1, role: 'user', text: 'q' }, { id: 2, role: 'assistant', blocks }, { role: 'system', text: 'x' }] } };
    const messages = readMessages(detail);
    expect(messages.map((m) => [m.id, m.role, m.text])).toEqual([
      ['1', 'user', 'q'],
      ['2', 'assistant', 'kept answer'],
    ]);
    expect(messages[1]!.sources).toEqual([{ id: 's1', title: 'T', doi: '10.1/x', pmid: '5', url: 'u', snippet: 'sn' }]);
    expect((window as unknown as { hit?: number }).hit).toBeUndefined();
    expect(readMessages({ messages: [{ id: 'x', role: 'assistant', text: 'a', blocks: [{ type: 'sources', sources: [{ title: 'S' }] }] }] })[0]!.sources[0]!.title).toBe('S');
  });

  it('offers a draft only when no stored answer holds its text', () => {
    const reply = { draft: { id: 'qa-1', role: 'assistant', text: 'draft text', blocks: [{ type: 'sources', items: [{ title: 'S' }] }], process: { status: 'complete' } } };
    const stored = [{ id: 'm', role: 'assistant' as const, text: 'draft text', sources: [] }];
    const asked = [{ id: 'm', role: 'user' as const, text: 'draft text', sources: [] }];
    expect(draftToOffer(reply, [])).toMatchObject({ id: 'qa-1', text: 'draft text', complete: true, sources: [{ title: 'S' }] });
    expect(draftToOffer(reply, asked)).toBeDefined();
    expect(draftToOffer(reply, stored)).toBeUndefined();
    expect(draftToOffer({ draft: null }, [])).toBeUndefined();
    expect(draftToOffer({ draft: { id: 'qa-2', text: '  ' } }, [])).toBeUndefined();
  });

  it('titles new sessions by date and by the first 60 characters of a question', () => {
    expect(newSessionTitle(new Date(2026, 0, 5, 9, 7))).toBe('新问答 2026-01-05 09:07');
    const long = '问'.repeat(59) + '😀' + 'tail';
    expect(questionTitle(`  ${long}`)).toBe('问'.repeat(59) + '😀');
  });

  it.each([
    ['', false],
    ['   ', false],
    ['a', true],
    ['字'.repeat(8000), true],
    [' ' + '字'.repeat(8000) + ' ', true],
    ['字'.repeat(8001), false],
    ['😀'.repeat(8000), true],
  ])('accepts a question %#', (question, fits) => {
    expect(questionFits(question)).toBe(fits);
  });
});

describe('the streamed answer', () => {
  it('builds the answer from its events in order', () => {
    const answer = newAnswer('r1', 'q');
    expect(answer.id).toBe('qa-r1');
    const events: [string, unknown][] = [
      ['progress', { stage: 'search', phase: 'start', details: 'searching' }],
      ['progress', { stage: 'search', phase: 'start', details: 'searching' }],
      ['progress', { stage: 'rank', phase: 'done' }],
      ['evidence', { items: [{ title: 'First' }, { title: 'Second' }] }],
      ['evidence', { items: [{ title: 'First' }] }],
      ['answer_delta', { content: '答' }],
      ['answer_delta', { content: 7 }],
      ['answer_delta', { content: '：q' }],
      ['unknown', { content: 'x' }],
    ];
    for (const [name, payload] of events) applyEvent(answer, name, payload);
    expect(answer.steps).toEqual(['search · start · searching', 'rank · done']);
    expect(answer.evidence).toEqual(['First', 'Second']);
    expect(answer.text).toBe('答：q');
    applyEvent(answer, 'complete', { answer: '答：q!', sources: [{ id: 's', title: 'S' }] });
    applyEvent(answer, 'suggested_next', { prompts: [' more ', '', 'b', 'c', 'd'] });
    expect(answer.text).toBe('答：q!');
    expect(answer.sources.map((s) => s.title)).toEqual(['S']);
    expect(answer.suggested).toEqual([' more ', 'b', 'c']);
    answer.status = 'cancelled';
    expect(applyEvent(answer, 'answer_delta', { content: 'late' })).toBe(false);
    expect(answer.text).toBe('答：q!');
  });

  it.each([
    ['four prompts', ['a', 'b', 'c', 'd'], ['a', 'b', 'c']],
    ['blank and too long ones skipped', ['  ', 'x'.repeat(8001), 'ok', 5], ['ok']],
    ['8,000 characters kept', ['x'.repeat(8000)], ['x'.repeat(8000)]],
    ['not a list', 'a', []],
  ])('keeps suggested prompts: %s', (_case, prompts, expected) => {
    expect(keepPrompts(prompts)).toEqual(expected);
  });

  it.each([
    [{ ok: false, answer: 'a' }, null],
    [{ success: false, answer: 'a' }, null],
    ['text', null],
    [{ answer: 'a', sources: [{ title: 'S' }], suggested_next: ['n'] }, { answer: 'a', sources: [{ title: 'S' }], suggested: ['n'] }],
  ])('reads the final record %#', (record, expected) => {
    const read = readFinal(record);
    if (expected === null) expect(read).toBeNull();
    else expect(read).toMatchObject(expected);
  });

  it.each([
    ['QUERY_CANCELLED', true],
    ['query_cancelled', true],
    ['QA_TIMEOUT: 检索超时，请重试', false],
  ])('tells a stopped question from a failed one: %s', (text, cancelled) => {
    expect(questionFailure(text)).toEqual({ cancelled, text });
  });
});

describe('answer images', () => {
  it.each([
    [PNG, true],
    ['data:image/jpeg;base64,/9j/4AAQ', true],
    ['data:image/gif;base64,R0lGOD==', true],
    ['data:image/webp;base64,UklGR', true],
    ['data:image/svg+xml;base64,PHN2Zz4=', false],
    ['data:image/png;base64,', false],
    ['data:image/png,rawbytes', false],
    ['data:image/png;base64,iVBO"onerror=x', false],
    ['data:image/png;base64,iVBO\n', false],
    ['https://hub.example/api/figures/proxy?x=1', false],
    ['javascript:alert(1)', false],
    [42, false],
  ])('accepts only strict picture data URLs: %s', (src, ok) => {
    expect(strictImageSrc(src)).toBe(ok ? src : undefined);
  });

  it('reads persisted only when it is true', () => {
    expect(readImage({ src: PNG, persisted: true })).toEqual({ src: PNG, persisted: true });
    expect(readImage({ src: PNG, persisted: 'yes' })).toEqual({ src: PNG, persisted: false });
    expect(readImage({ src: 'data:text/html;base64,PGI+', persisted: true })).toBeUndefined();
  });

  it.each([
    ['UNAUTHORIZED: 登录已过期，请重新登录后查看图片', 'image.error.login'],
    ['IMAGE_DENIED: 图片链接已失效或访问被拒绝，请重新获取回答中的图片', 'image.error.denied'],
    ['IMAGE_MISSING: 文献图片暂不可用，请稍后重新加载', 'image.error.missing'],
    ['IMAGE_UNAVAILABLE: 图片服务暂不可用，请稍后重新加载', 'image.error.other'],
    ['此图片来源暂不支持', 'image.error.other'],
  ])('words an image failure by its code: %s', (text, key) => {
    expect(imageFailure(text)).toBe(key);
  });

  it('finds the figure links of an answer once each', () => {
    const answer = 'See ![a](/api/figures/proxy?id=1) and ![b](https://hub/api/figures/proxy?id=2) ![c](/api/figures/proxy?id=1) ![d](https://evil/x.png)';
    expect(answerImages(answer)).toEqual(['/api/figures/proxy?id=1', 'https://hub/api/figures/proxy?id=2']);
  });

  // A figure drawn again (its answer moving from the live view into the
  // stored thread) must not be downloaded twice, but a failed one is asked again.
  it('shares a figure fetch while it runs and after it gave a picture, not after a failure', async () => {
    const fetches = new SharedFetches<string>(2);
    let calls = 0;
    let release!: (value: string | undefined) => void;
    const slow = () => {
      calls += 1;
      return new Promise<string | undefined>((resolve) => (release = resolve));
    };
    const first = fetches.get('s\na', slow);
    const second = fetches.get('s\na', slow);
    release('png-a');
    expect(await first).toBe('png-a');
    expect(await second).toBe('png-a');
    expect(await fetches.get('s\na', slow)).toBe('png-a');
    expect(calls).toBe(1);

    // Another session's figure at the same address is its own.
    const other = fetches.get('t\na', slow);
    release('png-t');
    expect(await other).toBe('png-t');
    expect(calls).toBe(2);

    // An empty answer and a refusal are not kept.
    const empty = fetches.get('s\nb', slow);
    release(undefined);
    expect(await empty).toBeUndefined();
    const refused = fetches.get('s\nb', () => {
      calls += 1;
      return Promise.reject(new Error('IMAGE_DENIED'));
    });
    await expect(refused).rejects.toThrow('IMAGE_DENIED');
    const third = fetches.get('s\nb', slow);
    release('png-b');
    expect(await third).toBe('png-b');
    expect(calls).toBe(5);

    // A retry's picture replaces the kept one; the least recently asked key goes first.
    fetches.put('s\nb', 'png-b2');
    expect(await fetches.get('s\nb', slow)).toBe('png-b2');
    const c = fetches.get('s\nc', slow);
    release('png-c');
    await c;
    expect(await fetches.get('s\nb', slow)).toBe('png-b2');
    const d = fetches.get('s\nd', slow);
    release('png-d');
    await d;
    expect(calls).toBe(7);
    expect(await fetches.get('s\nb', slow)).toBe('png-b2');
    const cAgain = fetches.get('s\nc', slow);
    release('png-c2');
    expect(await cAgain).toBe('png-c2');
    expect(calls).toBe(8);
  });

  it('runs at most three image calls at once, the rest in turn', async () => {
    const queue = new TaskQueue(3);
    let running = 0;
    let most = 0;
    const releases: (() => void)[] = [];
    const done: number[] = [];
    const tasks = Array.from({ length: 7 }, (_, index) =>
      queue.run(async () => {
        running += 1;
        most = Math.max(most, running);
        await new Promise<void>((resolve) => releases.push(resolve));
        running -= 1;
        done.push(index);
      }),
    );
    for (let round = 0; round < 7; round += 1) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(running).toBeLessThanOrEqual(3);
      releases.shift()?.();
    }
    await Promise.all(tasks);
    expect(most).toBe(3);
    expect(done).toEqual([0, 1, 2, 3, 4, 5, 6]);
  });
});

describe('memory replies', () => {
  const record = (id: unknown, extra: object = {}) => ({ id, kind: 'topic', key: 'k', value: { term: 'CRISPR' }, ...extra });
  const cloud = (memories: unknown[], extra: object = {}) => ({ ok: true, enabled: true, memories, profile: null, ...extra });

  it.each([
    ['a good reply', cloud([record(1), record(2, { value: { text: 'likes R' } })]), true],
    ['ok missing', { enabled: true, memories: [] }, false],
    ['enabled not boolean', cloud([], { enabled: 'yes' }), false],
    ['a repeated id', cloud([record(1), record(1)]), false],
    ['an id of zero', cloud([record(0)]), false],
    ['an id that is not an integer', cloud([record(1.5)]), false],
    ['a value that is not an object', cloud([record(1, { value: 'x' })]), false],
    ['201 records', cloud(Array.from({ length: 201 }, (_, i) => record(i + 1))), false],
    ['200 records', cloud(Array.from({ length: 200 }, (_, i) => record(i + 1))), true],
  ])('checks the cloud memory: %s', (_case, reply, ok) => {
    expect(readCloudMemory(reply) !== undefined).toBe(ok);
  });

  it('shows a record by its text or term and the profile lists', () => {
    const read = readCloudMemory(
      cloud([record(3), record(4, { value: { text: 'short answers' }, updated_at: '2026-01-01' })], {
        profile: { topics: [{ term: 'genomics' }], preferences: [{ text: 'English' }], habits: [{ text: '' }, { text: 'evenings' }] },
      }),
    )!;
    expect(read.memories.map((m) => [m.id, m.shown, m.updatedAt])).toEqual([
      [3, 'CRISPR', ''],
      [4, 'short answers', '2026-01-01'],
    ]);
    expect([read.topics, read.preferences, read.habits]).toEqual([['genomics'], ['English'], ['evenings']]);
  });

  const rev = 'a'.repeat(64);
  const item = (extra: object = {}) => ({ id: 'i1', scope: 'account', title: 't', content: 'c', revision: rev, ...extra });
  const local = (items: unknown[], extra: object = {}) => ({ ok: true, enabled: true, generation: 3, projects: [{ id: 'p1', title: 'P' }], items, ...extra });

  it.each([
    ['a good reply', local([item(), item({ id: 'i2', scope: 'project', projectId: 'p1', updatedAt: 'now' })]), true],
    ['a negative generation', local([], { generation: -1 }), false],
    ['a generation that is not an integer', local([], { generation: 1.5 }), false],
    ['an unknown scope', local([item({ scope: 'team' })]), false],
    ['a project entry without its project', local([item({ scope: 'project' })]), false],
    ['an upper-case revision', local([item({ revision: 'A'.repeat(64) })]), false],
    ['a short revision', local([item({ revision: 'a'.repeat(63) })]), false],
    ['a title of 121 bytes', local([item({ title: 'x'.repeat(121) })]), false],
    ['a title of 120 bytes in Chinese', local([item({ title: '字'.repeat(40) })]), true],
    ['content of 8,193 bytes', local([item({ content: 'x'.repeat(8193) })]), false],
    ['a project id of 257 characters', local([], { projects: [{ id: 'p'.repeat(257), title: 'P' }] }), false],
    ['ok false', local([], { ok: false }), false],
  ])('checks the local memory: %s', (_case, reply, ok) => {
    expect(readLocalMemory(reply) !== undefined).toBe(ok);
  });

  it.each([
    [{ ok: true }, undefined, true],
    [{ ok: false }, undefined, false],
    [{ ok: true, enabled: false }, false, true],
    [{ ok: true, enabled: true }, false, false],
    [{ ok: true }, true, false],
    [null, undefined, false],
  ])('confirms a change only as asked %#', (reply, enabled, ok) => {
    expect(changeConfirmed(reply, enabled)).toBe(ok);
  });
});
