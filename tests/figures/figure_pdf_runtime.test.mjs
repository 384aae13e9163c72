// The figure PDF helper as the build installed it: its requests and replies,
// the checks of an import's pages and token, its state folder, and the
// font list against fontconfig's own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtemp, readdir, rm, mkdir, utimes, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { TEST_LIMIT as LIMIT } from '../testing/limits.mjs';

const HELPER = process.env.ZELQA_FIGURE_PDF_HELPER;
const NODE = process.env.ZELQA_FIGURE_PDF_NODE || process.execPath;

// Runs the helper once with `input` (text) on its standard input; its reply.
function runHelper(input) {
  return new Promise((resolve, reject) => {
    const child = spawn(NODE, [HELPER], { stdio: ['pipe', 'pipe', 'ignore'] });
    const chunks = [];
    child.stdout.on('data', (chunk) => chunks.push(chunk));
    child.on('error', reject);
    child.on('close', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      try {
        resolve(JSON.parse(text));
      } catch {
        reject(new Error(`not one JSON value: ${text.slice(0, 200)}`));
      }
    });
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

const ask = (request) => runHelper(JSON.stringify(request));

// A PDF written by hand: each page's content stream, Helvetica as F1.
function makePdf(pages) {
  const objects = [null, null, '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'];
  const kids = [];
  for (const { width, height, content } of pages) {
    objects.push(`<< /Length ${Buffer.byteLength(content)} >>\nstream\n${content}\nendstream`);
    const stream = objects.length;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}] /Resources << /Font << /F1 3 0 R >> >> /Contents ${stream} 0 R >>`);
    kids.push(`${objects.length} 0 R`);
  }
  objects[0] = '<< /Type /Catalog /Pages 2 0 R >>';
  objects[1] = `<< /Type /Pages /Kids [${kids.join(' ')}] /Count ${kids.length} >>`;
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out);
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) out += `${String(offset).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

const dataUrl = (bytes) => `data:application/pdf;base64,${bytes.toString('base64')}`;

const THREE_PAGES = makePdf([1, 2, 3].map((n) => ({ width: 100 + n, height: 50, content: `BT /F1 9 Tf 5 20 Td (Page ${n}) Tj ET` })));

async function withState(body) {
  const state = await mkdtemp(path.join(tmpdir(), 'zelqa-pdf-state-'));
  try {
    return await body(state);
  } finally {
    await rm(state, { recursive: true, force: true });
  }
}

test('an inspection lists every page and keeps the PDF under its token for the imports', LIMIT, async () => {
  await withState(async (state) => {
    const inspected = await ask({ action: 'inspect', state, dataUrl: dataUrl(THREE_PAGES), name: '/tmp/a/Results.PDF' });
    assert.deepEqual(inspected.pages.map(({ page, width, height }) => [page, width, height]), [[1, 101, 50], [2, 102, 50], [3, 103, 50]]);
    assert.match(inspected.token, /^[0-9a-f-]{36}$/);
    assert.deepEqual(await readdir(state), [inspected.token]);

    const imported = await ask({ action: 'import', state, token: inspected.token, pages: [3, 1], mode: 'editable' });
    assert.deepEqual(imported.items.map((item) => [item.name, item.page, item.width]), [['Results-3', 3, 103], ['Results-1', 1, 101]]);
    assert.match(imported.items[0].svg, /^<svg [^>]*viewBox="0 0 103 50"/);
    assert.match(imported.items[0].svg, />Page 3<\/text>/);
    assert.match(imported.items[1].svg, />Page 1<\/text>/);
  });
});

test('text keeps its characters at their own places, and a wide gap in one run is a space', LIMIT, async () => {
  await withState(async (state) => {
    const pdf = makePdf([{ width: 300, height: 40, content: 'BT /F1 10 Tf 10 10 Td [(Hello) -600 (world) -50 (!)] TJ ET' }]);
    const { token } = await ask({ action: 'inspect', state, dataUrl: dataUrl(pdf) });
    const { items } = await ask({ action: 'import', state, token, pages: [1], mode: 'editable' });
    const [, positions, text] = items[0].svg.match(/<text [^>]*x="([^"]*)"[^>]*>([^<]*)<\/text>/);
    assert.equal(text, 'Hello world!');
    const xs = positions.split(' ').map(Number);
    assert.equal(xs.length, [...text].length);
    assert.deepEqual(xs.slice(0, 2), [0, 7.22]);
    // "Hello" is 22.78 wide in Helvetica at 10; the gap of 6 follows it.
    assert.equal(xs[5], 22.78);
    assert.equal(xs[6], 28.78);
  });
});

test('an import names 1 to 20 distinct pages of the inspection, a known mode and a token', LIMIT, async () => {
  await withState(async (state) => {
    const { token } = await ask({ action: 'inspect', state, dataUrl: dataUrl(THREE_PAGES), lang: 'en' });
    const cases = [
      [{ pages: [] }, 'Choose 1 to 20 valid pages'],
      [{ pages: Array.from({ length: 21 }, () => 1) }, 'Choose 1 to 20 valid pages'],
      [{ pages: [1, 1] }, 'Choose 1 to 20 valid pages'],
      [{ pages: [0] }, 'Choose 1 to 20 valid pages'],
      [{ pages: [4] }, 'Choose 1 to 20 valid pages'],
      [{ pages: [1.5] }, 'Choose 1 to 20 valid pages'],
      [{ pages: ['1'] }, 'Choose 1 to 20 valid pages'],
      [{ pages: 1 }, 'Choose 1 to 20 valid pages'],
      [{ mode: 'vector' }, 'Invalid import mode'],
      [{ token: '../../etc' }, 'The PDF preview has expired; choose the file again'],
      [{ token: '00000000-0000-4000-8000-000000000000' }, 'The PDF preview has expired; choose the file again'],
      [{ token: 7 }, 'The PDF preview has expired; choose the file again'],
    ];
    for (const [change, error] of cases) {
      const reply = await ask({ action: 'import', state, token, pages: [1], mode: 'page', lang: 'en', ...change });
      assert.deepEqual(reply, { error }, JSON.stringify(change));
    }
    const chinese = await ask({ action: 'import', state, token, pages: [9], mode: 'page' });
    assert.deepEqual(chinese, { error: '请选择 1–20 个有效页面' });
  });
});

test('what is no PDF request is answered with an error text', LIMIT, async () => {
  await withState(async (state) => {
    const cases = [
      ['{', 'PDF 请求无效'],
      ['[1]', 'PDF 请求无效'],
      [JSON.stringify({ action: 'render', state }), '不支持的 PDF 操作'],
      [JSON.stringify({ action: 'inspect', state: 'relative', dataUrl: dataUrl(THREE_PAGES) }), 'PDF 请求无效'],
      [JSON.stringify({ action: 'inspect', state, dataUrl: 'data:image/png;base64,AAAA' }), '所选文件不是有效的 PDF'],
      [JSON.stringify({ action: 'inspect', state, dataUrl: `data:application/pdf;base64,${Buffer.from('%PDF-1.4 nothing').toString('base64')}` }), '所选文件不是有效的 PDF'],
      [JSON.stringify({ action: 'inspect', state, dataUrl: 'data:application/pdf;base64,%%%%' }), '所选文件不是有效的 PDF'],
    ];
    for (const [input, error] of cases) {
      assert.deepEqual(await runHelper(input), { error }, input.slice(0, 80));
    }
    assert.deepEqual(await readdir(state), [], 'a refused request keeps nothing');
  });
});

test('prepare makes the state folder and removes inspections past their day', LIMIT, async () => {
  await withState(async (root) => {
    const state = path.join(root, 'figure-import', 'f'.repeat(64));
    assert.deepEqual(await ask({ action: 'prepare', state }), { ready: true });
    const { token } = await ask({ action: 'inspect', state, dataUrl: dataUrl(THREE_PAGES) });
    const stale = '11111111-2222-4333-8444-555555555555';
    await mkdir(path.join(state, stale));
    await mkdir(path.join(state, 'keep-me'));
    const old = new Date(Date.now() - 25 * 60 * 60 * 1000);
    await utimes(path.join(state, stale), old, old);
    await utimes(path.join(state, 'keep-me'), old, old);
    await writeFile(path.join(state, 'note.txt'), 'x');
    assert.deepEqual(await ask({ action: 'prepare', state }), { ready: true });
    assert.deepEqual((await readdir(state)).sort(), [token, 'keep-me', 'note.txt'].sort());
  });
});

test('the font list is fontconfig\'s families, each once, in order', LIMIT, async () => {
  const expected = new Set(execFileSync('fc-list', ['--format', '%{family[0]}\\n'], { encoding: 'utf8' }).split('\n').map((line) => line.trim()).filter(Boolean));
  const { families } = await ask({ action: 'fonts' });
  assert.deepEqual(new Set(families), expected);
  assert.equal(families.length, expected.size);
  assert.deepEqual(families, [...families].sort((a, b) => a.localeCompare(b, 'en')));
});
