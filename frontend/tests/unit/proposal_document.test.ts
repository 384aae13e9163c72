// @vitest-environment node
// The proposal document on the page's side: a batch of addresses within its
// limits, duplicate sources dropped, the topic's byte limit, requirements
// taken from the notices, and saves in order against the latest revision.
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  BATCH_BUDGET, DocumentSaver, addMaterial, addressesOf, emptyDocument, extractRequirements, fitBytes, previewImage, runBatch, takeStored,
} from '../../src/panes/proposal/document';
import type { BatchSteps, MaterialLink, ProposalDocument, ProposalMaterial } from '../../src/panes/proposal/document';

function material(id: string, extra: Partial<ProposalMaterial> = {}): ProposalMaterial {
  return { id, title: id, text: '', url: '', file: '', digest: `d-${id}`, collectedAt: '', role: 'notice', links: [], ...extra };
}

// A site where every page links to `fanout` pages on its own host and one elsewhere.
function site(fanout: number, byteSize = 10) {
  const asked: { url: string; depth: number; maximum: number }[] = [];
  const held: ProposalMaterial[] = [];
  const steps: BatchSteps = {
    collect: async (url, depth, maximum) => {
      asked.push({ url, depth, maximum });
      if (url.endsWith('/broken')) throw new Error('采集超时，请重试此项');
      const links: MaterialLink[] = Array.from({ length: fanout }, (_, n) => ({ title: '', sameHost: true, url: `${url}/${n}` }));
      links.push({ title: '', sameHost: false, url: 'https://elsewhere.org/' });
      return material(url, { digest: url, links, byteSize });
    },
    collected: async (each) => {
      held.push(each);
      return true;
    },
    materialCount: () => held.length,
    cancelled: () => false,
  };
  return { asked, held, steps };
}

describe('batches', () => {
  it('follow same-host links two levels deep and no further', async () => {
    const { asked, steps } = site(2);
    const result = await runBatch(['https://a.org/p'], steps);
    expect(asked.map((each) => each.depth)).toEqual([0, 1, 1, 2, 2, 2, 2]);
    expect(asked.some((each) => each.url.startsWith('https://elsewhere.org'))).toBe(false);
    expect(result.added).toBe(7);
    expect(result.stopped).toBeUndefined();
  });

  it('stop at 30 items in all and take at most 10 entered addresses', async () => {
    const { asked, steps } = site(5);
    const entered = Array.from({ length: 12 }, (_, n) => `https://s${n}.org/`);
    const result = await runBatch(entered, steps);
    expect(asked).toHaveLength(30);
    expect(asked.filter((each) => each.depth === 0).map((each) => each.url)).toEqual(entered.slice(0, 10));
    expect(result.stopped).toBe('items');
  });

  it('send the bytes still allowed and stop when the budget is spent', async () => {
    const { asked, steps } = site(3, BATCH_BUDGET / 2);
    const result = await runBatch(['https://a.org/p'], steps);
    expect(asked.map((each) => each.maximum)).toEqual([BATCH_BUDGET, BATCH_BUDGET / 2]);
    expect(result.stopped).toBe('budget');
  });

  it('stop at 80 materials', async () => {
    const { asked, held, steps } = site(3);
    for (let n = 0; n < 79; n += 1) held.push(material(`m${n}`));
    const result = await runBatch(['https://a.org/p'], steps);
    expect(asked).toHaveLength(1);
    expect(result.stopped).toBe('materials');
  });

  it('go on after a failed item and report it with its address', async () => {
    const { asked, steps } = site(0);
    const result = await runBatch(['https://a.org/broken', 'https://b.org/'], steps);
    expect(asked).toHaveLength(2);
    expect(result.errors).toEqual([{ url: 'https://a.org/broken', error: '采集超时，请重试此项' }]);
    expect(result.added).toBe(1);
  });
});

describe('duplicates', () => {
  const held = addMaterial(emptyDocument(), material('m1', { digest: 'abc', remote: { server: 'S', serverId: 'h1', path: '/r/a.csv' } }))!;
  const page = addMaterial(held, material('p', { digest: 'xyz' }))!;
  it.each([
    ['same digest, same origin', material('n', { digest: 'xyz' }), false],
    ['same digest from a signed-in site', material('n', { digest: 'xyz', origin: 'portal' }), true],
    ['other digest', material('n', { digest: 'other' }), true],
    ['same server file', material('n', { digest: 'abc', remote: { server: 'S', serverId: 'h1', path: '/r/a.csv' } }), false],
    ['same content, other path', material('n', { digest: 'abc', remote: { server: 'S', serverId: 'h1', path: '/r/b.csv' } }), true],
    ['same content, other server', material('n', { digest: 'abc', remote: { server: 'T', serverId: 'h2', path: '/r/a.csv' } }), true],
  ])('%s', (_name, candidate, added) => {
    expect(addMaterial(page, candidate) !== undefined).toBe(added);
  });

  it('give a taken id a fresh one and refuse the 81st material', () => {
    const again = addMaterial(page, material('p', { digest: 'new' }))!;
    expect(new Set(again.materials.map((each) => each.id)).size).toBe(3);
    let full: ProposalDocument = emptyDocument();
    for (let n = 0; n < 80; n += 1) full = addMaterial(full, material(`m${n}`))!;
    expect(addMaterial(full, material('last'))).toBeUndefined();
  });

  it('mark an outline out of date', () => {
    const outlined = { ...page, outline: [{ id: 'a', title: 'A', instructions: '', evidenceIds: [] }] };
    expect(addMaterial(outlined, material('q', { digest: 'q' }))!.outlineStale).toBe(true);
  });
});

describe('entered text', () => {
  it('keeps absolute http and https addresses once each', () => {
    expect(addressesOf(' https://a.org/x\nftp://b.org/  word http://c.org https://a.org/x ')).toEqual(['https://a.org/x', 'http://c.org/']);
  });

  it.each([
    ['abc', 3, 'abc'],
    ['abcd', 3, 'abc'],
    ['研究', 5, '研'],
    ['研究', 6, '研究'],
    ['a😀', 4, 'a'],
  ])('fits %s into %i bytes', (text, max, fitted) => {
    expect(fitBytes(text, max)).toBe(fitted);
  });

  it('shows only image data as a preview', () => {
    expect(previewImage({ image: 'data:image/png;base64,AAAA' })).toBe('data:image/png;base64,AAAA');
    expect(previewImage({ image: 'https://tracker.example/p.png' })).toBeUndefined();
    expect(previewImage({ image: 'data:text/html;base64,AAAA' })).toBeUndefined();
    expect(previewImage(null)).toBeUndefined();
  });
});

describe('requirements', () => {
  it('are quoted from notices and templates only, and kept once confirmed', () => {
    const notice = material('n1', { text: '申请人须具有博士学位。项目经费不超过 50 万元。欢迎关注。申报截止日期为 5 月 1 日。' });
    const paper = material('p1', { role: 'paper', text: '样本必须新鲜冷冻。' });
    const document = addMaterial(addMaterial(emptyDocument(), notice)!, paper)!;
    const first = extractRequirements(document);
    expect(first.map((each) => [each.category, each.quote])).toEqual([
      ['eligibility', '申请人须具有博士学位。'],
      ['budget', '项目经费不超过 50 万元。'],
      ['deadline', '申报截止日期为 5 月 1 日。'],
    ]);
    expect(first.every((each) => each.materialId === 'n1' && !each.confirmed && each.value === each.quote)).toBe(true);
    const confirmed = { ...document, requirements: first.map((each, at) => (at === 0 ? { ...each, confirmed: true, value: '博士' } : each)) };
    const again = extractRequirements(confirmed);
    expect(again).toHaveLength(3);
    expect(again[0]).toMatchObject({ confirmed: true, value: '博士' });
  });
});

describe('saves', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('run one after another against the revision each answer gave', async () => {
    let copy: ProposalDocument = { ...emptyDocument(), title: 'a' };
    const sent: ProposalDocument[] = [];
    const answers: ((value: ProposalDocument) => void)[] = [];
    const saver = new DocumentSaver(
      () => copy,
      (document) => {
        sent.push(document);
        return new Promise((resolve) => answers.push(resolve));
      },
      (answer, was) => {
        copy = takeStored(copy, was, answer);
      },
      () => undefined,
    );
    const first = saver.now();
    copy = { ...copy, title: 'b' };
    const second = saver.now();
    expect(sent).toHaveLength(1);
    answers[0]!({ ...sent[0]!, revision: 1 });
    await vi.waitFor(() => expect(sent).toHaveLength(2));
    // The edit made while the first save ran is kept, and sent with revision 1.
    expect(sent[1]).toMatchObject({ title: 'b', revision: 1 });
    answers[1]!({ ...sent[1]!, revision: 2 });
    await Promise.all([first, second]);
    expect(copy).toMatchObject({ title: 'b', revision: 2 });
  });

  it('wait 1.2 s after the last edit', async () => {
    vi.useFakeTimers();
    const sent: ProposalDocument[] = [];
    const saver = new DocumentSaver(() => emptyDocument(), async (document) => {
      sent.push(document);
      return document;
    }, () => undefined, () => undefined);
    saver.later();
    await vi.advanceTimersByTimeAsync(1000);
    saver.later();
    await vi.advanceTimersByTimeAsync(1199);
    expect(sent).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toHaveLength(1);
  });

  it('report a refused save and stay usable', async () => {
    const failures: unknown[] = [];
    let refuse = true;
    const saver = new DocumentSaver(() => emptyDocument(), async (document) => {
      if (refuse) throw new Error('项目书已在其他窗口更新，请重新打开；当前修改未覆盖保存');
      return document;
    }, () => undefined, (reason) => failures.push(reason));
    await saver.now();
    refuse = false;
    await saver.now();
    expect(failures).toHaveLength(1);
  });
});
