// The diagram and molecule tabs of the drawing view in Chromium, against a
// stand-in for the `drawing` command that answers as the native side does:
// a diagram drawn, proposed by the model, saved, opened and imported; a
// protein and its poses imported, analysed and exported; hostile SVGs through
// every road in; the keyboard; screenshots in each language and theme.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { hang, reject, useBrowser, value } from './harness';
import type { Answer, StubbedPage } from './harness';
import { LOOKS, openPane, pageRunner, SHOTS, signedIn } from './desktop_pages';

const withPage = pageRunner(useBrowser());
const PROJECT = '/home/demo/projects/tlr4';

// SVGs with a script, an event attribute and an outside link, each beside
// something the drawing keeps.
const HOSTILE_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="40" height="40" onload="window.__pwned=1">' +
  '<script>window.__pwned=2</script><image href="https://evil.test/track.png" width="5" height="5"/>' +
  '<a xlink:href="javascript:window.__pwned=3"><circle r="4"/></a><rect width="30" height="30" fill="#328b83"/></svg>';
const base64 = (text: string) => Buffer.from(text, 'utf8').toString('base64');
const HOSTILE_URL = `data:image/svg+xml;base64,${base64(HOSTILE_SVG)}`;

// What the model answers: a diagram with a hostile picture in a fence.
const MODEL_DIAGRAM = {
  title: 'TLR4 信号通路',
  nodes: [
    { id: 'lps', text: 'LPS', x: 60, y: 60, width: 160, height: 80, color: '#fde2e2', shape: 'ellipse' },
    { id: 'tlr4', text: 'TLR4', x: 320, y: 60, width: 160, height: 80, asset: 'receptor' },
    { id: 'nfkb', text: 'NF-κB', x: 580, y: 60, width: 160, height: 80, image: { dataUrl: HOSTILE_URL, name: 'bad.svg' } },
  ],
  edges: [
    { id: 'e1', from: 'lps', to: 'tlr4', label: '结合' },
    { id: 'e2', from: 'tlr4', to: 'nfkb', route: 'elbow', marker: 'arrow' },
  ],
};

type Drawing = (action: string, body: Record<string, unknown>) => Answer;

function drawingSide(drawing: Drawing, settings: Record<string, unknown> = {}) {
  return signedIn(settings, {
    drawing: (args) => drawing(String(args.action), (args.body ?? {}) as Record<string, unknown>),
    pick_folder: () => value(PROJECT),
    ssh_hosts_list: () => value([]),
  });
}

async function openFigures(stub: StubbedPage, tab: 'diagram' | 'molecule') {
  await openPane(stub, 'figures');
  if (tab === 'molecule') await stub.page.locator('[role=tab]', { hasText: /分子结构与对接图|Molecules and docking/ }).click();
  await stub.page.getByTestId(`${tab}-tab`).waitFor();
}

// Whether anything of the hostile SVGs reached the page's document: a
// script, an event attribute, an outside address, or their effect.
async function hostileInDocument(stub: StubbedPage): Promise<string[]> {
  return stub.page.evaluate(() => {
    const found: string[] = [];
    if ((window as unknown as { __pwned?: number }).__pwned) found.push('ran');
    for (const element of document.querySelectorAll('*')) {
      if (element.localName === 'script' && element.closest('#root')) found.push('script');
      for (const attribute of element.attributes) {
        if (/^on/i.test(attribute.name)) found.push(`${element.localName}@${attribute.name}`);
        if (/evil\.test|javascript:/i.test(attribute.value)) found.push(`${element.localName}@${attribute.name}=${attribute.value.slice(0, 40)}`);
      }
    }
    // Pictures the page shows from data URLs: their SVG text, decoded.
    for (const element of document.querySelectorAll('img, image')) {
      const href = element.getAttribute('src') ?? element.getAttribute('href') ?? '';
      const match = /^data:image\/svg\+xml;base64,(.*)$/.exec(href);
      if (!match) continue;
      const text = new TextDecoder().decode(Uint8Array.from(atob(match[1]!), (c) => c.charCodeAt(0)));
      if (/script|onload|evil\.test|javascript:/i.test(text)) found.push(`picture: ${text.slice(0, 60)}`);
    }
    return found;
  });
}

// Whether the 3-D view shows anything in the display's default teal
// (#328b83, shaded by the lighting) on its white ground: its pixels as
// Chromium composited them, read back in the page.
async function drawnInDisplayColour(stub: StubbedPage): Promise<boolean> {
  const shot = (await stub.page.getByTestId('molecule-viewer').screenshot()).toString('base64');
  return stub.page.evaluate(async (png) => {
    const image = new Image();
    image.src = `data:image/png;base64,${png}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext('2d')!;
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
    for (let at = 0; at < pixels.length; at += 4) {
      if (pixels[at + 1]! - pixels[at]! > 40 && pixels[at + 2]! - pixels[at]! > 40) return true;
    }
    return false;
  }, shot);
}

const bodyOf = (stub: StubbedPage, action: string) => stub.calls.filter((call) => call.name === 'drawing' && call.args.action === action).map((call) => call.args.body as Record<string, unknown>);

describe('the diagram editor', () => {
  it('draws a proposal, applies it, undoes it and saves the diagram with its picture', async () => {
    await withPage({ handler: drawingSide((action) => {
      if (action === 'generate') return value({ text: '```json\n' + JSON.stringify(MODEL_DIAGRAM) + '\n```' });
      if (action === 'save') return value({ path: `${PROJECT}/Zelqa-绘图-0b8f2a4c-3f51-4f0e-9a4e-5d1c2b7e8f90` });
      return hang;
    }) }, async (stub) => {
      const { page } = stub;
      await openFigures(stub, 'diagram');
      await page.locator('.diagram-chip', { hasText: '矩形' }).click();
      await page.getByRole('radio', { name: '修改整图预览' }).check();
      await page.getByRole('textbox', { name: '绘图要求' }).fill('画出 TLR4 信号通路');
      await page.getByRole('button', { name: '生成预览' }).click();
      await page.getByTestId('diagram-preview').waitFor();
      const sent = bodyOf(stub, 'generate')[0]!;
      expect(sent.prompt).toBe('画出 TLR4 信号通路');
      expect(sent.lang).toBe('zh');
      const context = JSON.parse(String(sent.context));
      expect(context.mode).toBe('whole');
      expect(context.diagram.nodes.map((node: { id: string }) => node.id)).toEqual(['n1']);
      expect(context.assets.some((asset: { id: string; name: string }) => asset.id === 'receptor' && asset.name === '受体')).toBe(true);
      await page.getByRole('button', { name: '应用' }).click();
      await expect.poll(() => page.locator('.diagram-hit').count()).toBe(3);
      expect(await hostileInDocument(stub)).toEqual([]);
      await expect.poll(() => page.locator('.figures-turn').allInnerTexts()).toEqual(['画出 TLR4 信号通路', '预览已生成，请确认后应用。']);

      // Undo brings the one rectangle back; redo the proposal.
      await page.getByRole('button', { name: '撤销' }).click();
      await expect.poll(() => page.locator('.diagram-hit').count()).toBe(1);
      await page.getByRole('button', { name: '重做' }).click();
      await expect.poll(() => page.locator('.diagram-hit').count()).toBe(3);

      await page.getByRole('button', { name: '保存到项目' }).click();
      await expect.poll(() => page.getByTestId('diagram-file-message').innerText()).toContain('Zelqa-绘图-0b8f2a4c');
      const saved = bodyOf(stub, 'save')[0]!;
      expect(saved.project).toBe(PROJECT);
      const document = JSON.parse(String(saved.document));
      expect(document).toMatchObject({ format: 'zelqa-drawing', version: 2, diagram: { title: 'TLR4 信号通路' } });
      expect(document.diagram.nodes.map((node: { id: string }) => node.id)).toEqual(['lps', 'tlr4', 'nfkb']);
      const svg = String(saved.svg);
      expect(svg).toContain('<svg');
      expect(svg).toContain('TLR4');
      expect(svg).not.toMatch(/<script|onload|evil\.test|javascript:/);
      const pictures = [...svg.matchAll(/data:image\/svg\+xml;base64,([A-Za-z0-9+/=]+)/g)].map((match) => Buffer.from(match[1]!, 'base64').toString('utf8'));
      expect(pictures.length).toBeGreaterThan(0);
      for (const picture of pictures) expect(picture).not.toMatch(/script|onload|evil\.test|javascript:/);
      expect(String(saved.png)).toMatch(/^data:image\/png;base64,iVBORw0KGgo/);
      expect(saved.lang).toBe('zh');
    });
  });

  it('shows the reasons a proposal, a file or an import is refused, next to what caused them', async () => {
    let opened: unknown = null;
    await withPage({ locale: 'en-US', handler: drawingSide((action) => {
      if (action === 'generate') return value({ text: JSON.stringify({ nodes: [{ id: 'a', x: 1, y: 1, asset: 'made-up' }] }) });
      if (action === 'open') return value(opened);
      if (action === 'export') return reject('绘图内容过大');
      return hang;
    }, { language: 'en' }) }, async (stub) => {
      const { page } = stub;
      await openFigures(stub, 'diagram');
      await page.getByRole('textbox', { name: 'What to draw' }).fill('a pathway');
      await page.getByRole('button', { name: 'Generate preview' }).click();
      await expect.poll(() => page.getByTestId('diagram-generate-message').innerText()).toBe('An icon is not in the current catalogue; choose it again');
      expect(await page.getByTestId('diagram-preview').count()).toBe(0);

      // Changing only the selection without one is refused before any request.
      await page.getByRole('radio', { name: 'Change the selected elements only' }).check();
      await page.getByRole('button', { name: 'Generate preview' }).click();
      await expect.poll(() => page.getByTestId('diagram-generate-message').innerText()).toBe('Select the elements to change first');
      expect(bodyOf(stub, 'generate')).toHaveLength(1);

      opened = { format: 'zelqa-molecule', version: 1 };
      await page.getByRole('button', { name: 'Open' }).click();
      await expect.poll(() => page.getByTestId('diagram-file-message').innerText()).toBe('Not a supported Zelqa drawing file');

      // A saved drawing whose picture hides a script opens cleaned.
      opened = { format: 'zelqa-drawing', version: 1, diagram: { title: 'Old', nodes: [{ id: 'p', x: 10, y: 10, image: { dataUrl: HOSTILE_URL, name: 'x.svg' } }], edges: [] }, history: [] };
      await page.getByRole('button', { name: 'Open' }).click();
      await expect.poll(() => page.locator('.diagram-hit').count()).toBe(1);
      expect(await page.getByTestId('diagram-file-message').count()).toBe(0);
      expect(await hostileInDocument(stub)).toEqual([]);

      // So does an imported picture; a picture that is no SVG is refused.
      await page.getByTestId('diagram-import').setInputFiles({ name: 'evil.svg', mimeType: 'image/svg+xml', buffer: Buffer.from(HOSTILE_SVG) });
      await expect.poll(() => page.locator('.diagram-hit').count()).toBe(2);
      expect(await hostileInDocument(stub)).toEqual([]);
      await page.getByTestId('diagram-import').setInputFiles({ name: 'page.svg', mimeType: 'image/svg+xml', buffer: Buffer.from('<html><script>window.__pwned=4</script></html>') });
      await expect.poll(() => page.getByTestId('diagram-file-message').innerText()).toBe('An imported picture is invalid or the pictures are too large together');
      expect(await hostileInDocument(stub)).toEqual([]);

      // A native refusal is shown in the user's language.
      await page.getByRole('button', { name: 'Export SVG' }).click();
      await expect.poll(() => page.getByTestId('diagram-file-message').innerText()).not.toContain('绘图内容过大');
      expect(bodyOf(stub, 'export')[0]).toMatchObject({ format: 'svg', lang: 'en' });
    });
  });

  it('is used by keyboard and pointer and keeps its draft over a reload', async () => {
    await withPage({ handler: drawingSide(() => hang) }, async (stub) => {
      const { page } = stub;
      await openFigures(stub, 'diagram');
      await page.locator('.diagram-chip', { hasText: '椭圆' }).click();
      const node = page.locator('.diagram-hit').first();
      const x = Number(await node.getAttribute('x'));
      await node.focus();
      await page.keyboard.press('Enter');
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('ArrowRight');
      await expect.poll(async () => Number(await page.locator('.diagram-hit').first().getAttribute('x'))).toBe(x + 20);
      await page.keyboard.press('Control+z');
      await expect.poll(async () => Number(await page.locator('.diagram-hit').first().getAttribute('x'))).toBe(x + 10);

      // A drag moves the node by the pointer's way at the canvas's zoom (75%),
      // and undoes in one step.
      const box = (await page.locator('.diagram-hit').first().boundingBox())!;
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      for (let step = 1; step <= 5; step += 1) await page.mouse.move(box.x + box.width / 2 + step * 15, box.y + box.height / 2);
      await page.mouse.up();
      await expect.poll(async () => Number(await page.locator('.diagram-hit').first().getAttribute('x'))).toBe(x + 10 + 100);
      await page.locator('.diagram-hit').first().focus();
      await page.keyboard.press('Control+z');
      await expect.poll(async () => Number(await page.locator('.diagram-hit').first().getAttribute('x'))).toBe(x + 10);

      // The tabs follow the arrow keys.
      await page.getByRole('tab', { name: '生物示意图' }).focus();
      await page.keyboard.press('ArrowRight');
      await page.getByTestId('molecule-tab').waitFor();
      await page.keyboard.press('ArrowLeft');
      await expect.poll(() => page.getByTestId('diagram-tab').isVisible()).toBe(true);

      const stored = await page.evaluate(() => localStorage.getItem('zelqa.drawing.5d6b3a2e-8c41-4f0e-9a7b-2c1d3e4f5a60'));
      expect(stored, 'the draft is kept under the user id').not.toBeNull();
      await page.reload();
      await openFigures(stub, 'diagram');
      await expect.poll(async () => Number(await page.locator('.diagram-hit').first().getAttribute('x'))).toBe(x + 10);

      await page.evaluate(() => localStorage.setItem('zelqa.drawing.5d6b3a2e-8c41-4f0e-9a7b-2c1d3e4f5a60', '{"diagram":{"nodes":[{"id":"a","x":"?"}]}}'));
      await page.reload();
      await openFigures(stub, 'diagram');
      await expect.poll(() => page.getByTestId('diagram-file-message').innerText()).toBe('上次草稿无法恢复，请打开已保存的绘图文件');
      expect(await page.locator('.diagram-hit').count()).toBe(0);
    });
  });
});

const PROTEIN = [
  'ATOM      1  N   ASP A   1      11.104   6.134  -6.504  1.00  0.00           N',
  'ATOM      2  CA  ASP A   1      11.639   6.071  -5.147  1.00  0.00           C',
  'ATOM      3  C   ASP A   1      10.670   5.465  -4.131  1.00  0.00           C',
  'ATOM      4  O   ASP A   1       9.484   5.813  -4.092  1.00  0.00           O',
  'ATOM      5  H   ASP A   1      10.100   6.100  -6.600  1.00  0.00           H',
  'ATOM      6  N   LYS A   2      11.166   4.572  -3.279  1.00  0.00           N',
  'ATOM      7  CA  LYS A   2      10.361   3.925  -2.252  1.00  0.00           C',
  'ATOM      8  C   LYS A   2      10.972   4.109  -0.865  1.00  0.00           C',
  'ATOM      9  O   LYS A   2      12.193   4.096  -0.703  1.00  0.00           O',
  'END',
].join('\n');
const POSE = (name: string, shift: number) => [
  name, '  zelqa', '',
  '  2  1  0  0  0  0  0  0  0  0999 V2000',
  `    ${(8 + shift).toFixed(4)}    5.0000   -3.0000 O   0  0  0  0  0  0  0  0  0  0  0  0`,
  `    ${(8 + shift).toFixed(4)}    5.9600   -3.0000 H   0  0  0  0  0  0  0  0  0  0  0  0`,
  '  1  2  1  0', 'M  END', '$$$$',
].join('\n');
const LIGAND = `${POSE('pose-a', 0)}\n${POSE('pose-b', 0.5)}\n`;
const DEPICTION = '<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="420" height="300"><rect width="420" height="300" fill="#fff"/><path d="M100 150L200 150" stroke="#f00"/><text x="90" y="150">O</text></svg>';
const ANALYSIS = {
  engine: 'ProLIF', engineVersion: '2.1.0', format: 'zelqa-interactions', version: 1,
  ligandSha256: 'c0ffee', proteinSha256: 'beef',
  note: '按输入结构、质子化状态与 ProLIF 几何规则识别；不代表结合亲和力或实验验证。',
  poses: [
    { index: 0, name: 'pose-a', ligandSvg: HOSTILE_SVG.replace('<rect', '<path d="M1 1L9 9"/><rect'), rows: [
      { atoms: { indices: { ligand: [0], protein: [3] } }, distance: 2.91, ligand: 'UNL1', residue: 'ASP1.A', type: 'HBAcceptor' },
      { atoms: {}, distance: null, ligand: 'UNL1', residue: 'LYS2.A', type: 'VdWContact' },
    ] },
    { index: 1, name: 'pose-b', ligandSvg: DEPICTION, rows: [] },
  ],
};

describe('the molecule view', () => {
  it('imports a protein and poses, analyses them, shows the table and picture clean, and exports both', async () => {
    await withPage({ handler: drawingSide((action) => {
      if (action === 'interactions') return value(ANALYSIS);
      if (action === 'export') return value({ path: '/home/demo/Research-drawing.svg' });
      if (action === 'save_molecule') return value({ path: `${PROJECT}/Zelqa-分子绘图-6a1b` });
      if (action === 'molecule_style') return value({ text: '{"style":"stick","radius":50,"zoom":5,"color":"red"}' });
      return hang;
    }) }, async (stub) => {
      const { page } = stub;
      await openFigures(stub, 'molecule');
      await page.getByTestId('molecule-protein').setInputFiles({ name: 'receptor.pdb', mimeType: 'text/plain', buffer: Buffer.from(PROTEIN) });
      await expect.poll(() => page.locator('.molecule-files').innerText()).toContain('receptor.pdb');
      await page.getByTestId('molecule-ligand').setInputFiles({ name: 'poses.mol2', mimeType: 'text/plain', buffer: Buffer.from(LIGAND) });
      await expect.poll(() => page.locator('.molecule-files').innerText()).toContain('poses.mol2');
      await page.getByRole('button', { name: '计算相互作用' }).click();
      await expect.poll(() => page.getByTestId('molecule-analysis-message').innerText()).toBe('相互作用计算需要已加氢的蛋白 PDB 与配体 SDF，其他格式可用于三维查看');
      expect(bodyOf(stub, 'interactions')).toHaveLength(0);

      await page.getByTestId('molecule-ligand').setInputFiles({ name: 'poses.sdf', mimeType: 'text/plain', buffer: Buffer.from(LIGAND) });
      await page.getByRole('combobox', { name: '计算位置' }).selectOption('');
      await page.getByRole('button', { name: '计算相互作用' }).click();
      await expect.poll(() => page.getByTestId('molecule-table').innerText()).toContain('ASP1.A');
      expect(bodyOf(stub, 'interactions')[0]).toEqual({ protein: PROTEIN, ligand: LIGAND, server: '', python: '', lang: 'zh' });
      await expect.poll(() => page.getByTestId('molecule-table').innerText()).toContain('2.91');
      await page.getByRole('tab', { name: '二维相互作用图' }).click();
      await page.getByTestId('molecule-picture').waitFor();
      expect(await hostileInDocument(stub)).toEqual([]);

      await page.getByRole('combobox', { name: '对接姿势' }).selectOption('1');
      await expect.poll(() => page.locator('.molecule-table-wrap').innerText()).toContain('此姿势未识别到符合规则的相互作用。');
      await page.getByRole('combobox', { name: '对接姿势' }).selectOption('0');

      await page.getByRole('button', { name: '导出二维 SVG' }).click();
      await expect.poll(() => page.getByTestId('molecule-file-message').innerText()).toContain('Research-drawing.svg');
      const svg = String(bodyOf(stub, 'export')[0]!.svg);
      expect(svg).toContain('ASP1.A');
      expect(svg).toContain('残基相互作用概览');
      expect(svg).not.toMatch(/script|onload|evil\.test|javascript:/);

      await page.getByRole('button', { name: '导出二维 PNG' }).click();
      await expect.poll(() => bodyOf(stub, 'export').length).toBe(2);
      expect(String(bodyOf(stub, 'export')[1]!.png)).toMatch(/^data:image\/png;base64,iVBORw0KGgo/);

      // The 3-D view, drawn again off screen at 2,400 by 1,800 pixels.
      await page.getByRole('button', { name: '导出三维 PNG' }).click();
      await expect.poll(() => bodyOf(stub, 'export').length).toBe(3);
      const png = Buffer.from(String(bodyOf(stub, 'export')[2]!.png).replace(/^data:image\/png;base64,/, ''), 'base64');
      expect(png.subarray(0, 8).toString('hex')).toBe('89504e470d0a1a0a');
      expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([2400, 1800]);

      // The model's style proposal: clamped, the colour left as it was.
      await page.getByRole('textbox', { name: 'AI 调整显示' }).fill('用棍状显示');
      await page.getByRole('button', { name: '调整显示' }).click();
      await expect.poll(() => page.getByTestId('molecule-style-message').innerText()).toBe('显示设置已更新，结构坐标未改变。');
      expect(JSON.parse(String(bodyOf(stub, 'molecule_style')[0]!.context))).toEqual({ style: 'cartoon', color: '#328b83', radius: 5, labels: true, surface: false });
      await expect.poll(() => page.getByRole('combobox', { name: '样式' }).inputValue()).toBe('stick');
    });
  });

  it('refuses a structure of another format and an opened file with a bad camera, in English', async () => {
    await withPage({ locale: 'en-US', handler: drawingSide((action) => {
      if (action === 'open') return value({ format: 'zelqa-molecule', version: 1, protein: { name: 'p.pdb', format: 'pdb', text: PROTEIN }, view: [1, 2, 3] });
      return hang;
    }, { language: 'en' }) }, async (stub) => {
      const { page } = stub;
      await openFigures(stub, 'molecule');
      await page.getByTestId('molecule-protein').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
      await expect.poll(() => page.getByTestId('molecule-file-message').innerText()).toBe('Import a PDB, SDF, MOL2, CIF or PDBQT file');
      // A file the 3-D view cannot read (its atoms one column off) is told,
      // and the view still shows the next one.
      const shifted = LIGAND.replace(/^ {4}(\d)/gm, '   $1');
      await page.getByTestId('molecule-protein').setInputFiles({ name: 'p.pdb', mimeType: 'text/plain', buffer: Buffer.from(PROTEIN) });
      await page.getByTestId('molecule-ligand').setInputFiles({ name: 'broken.sdf', mimeType: 'text/plain', buffer: Buffer.from(shifted) });
      await expect.poll(() => page.getByTestId('molecule-scene-problem').innerText()).toBe('This structure cannot be shown; check the file contents and format');
      await page.getByTestId('molecule-ligand').setInputFiles({ name: 'poses.sdf', mimeType: 'text/plain', buffer: Buffer.from(LIGAND) });
      await expect.poll(() => page.getByTestId('molecule-scene-problem').count()).toBe(0);
      await page.getByRole('button', { name: 'Open' }).click();
      await expect.poll(() => page.getByTestId('molecule-file-message').innerText()).toBe('Invalid view');
      await expect.poll(() => page.locator('.molecule-files').innerText()).toContain('Protein: p.pdb');
    });
  });

  it('draws the structures imported while the 3-D view was still loading', async () => {
    await withPage({ handler: drawingSide(() => hang) }, async (stub) => {
      const { page } = stub;
      // The 3-D view's code is held back until both files are in.
      let release!: () => void;
      const released = new Promise<void>((resolve) => (release = resolve));
      await page.route(/\/assets\/3Dmol-[^/]*\.js$/, async (route) => {
        await released;
        await route.continue();
      });
      await openFigures(stub, 'molecule');
      const shifted = LIGAND.replace(/^ {4}(\d)/gm, '   $1');
      await page.getByTestId('molecule-protein').setInputFiles({ name: 'p.pdb', mimeType: 'text/plain', buffer: Buffer.from(PROTEIN) });
      await page.getByTestId('molecule-ligand').setInputFiles({ name: 'broken.sdf', mimeType: 'text/plain', buffer: Buffer.from(shifted) });
      await expect.poll(() => page.locator('.molecule-files').innerText()).toContain('broken.sdf');
      expect(await page.getByTestId('molecule-viewer').locator('canvas').count()).toBe(0);
      release();
      await page.getByTestId('molecule-viewer').locator('canvas').waitFor();
      await expect.poll(() => page.getByTestId('molecule-scene-problem').innerText()).toBe('无法显示此结构，请检查文件内容和格式');
    });
  });

  it('shows the example protein in the 3-D view', async () => {
    await withPage({ handler: drawingSide(() => hang) }, async (stub) => {
      const { page } = stub;
      await openFigures(stub, 'molecule');
      await page.getByTestId('molecule-viewer').locator('canvas').waitFor();
      expect(await drawnInDisplayColour(stub)).toBe(false);
      const example = page.getByRole('button', { name: '例' });
      expect(await example.getAttribute('title')).toBe('显示示例蛋白 1CRN.pdb');
      await example.click();
      await expect.poll(() => page.locator('.molecule-files').innerText()).toContain('蛋白：1CRN.pdb');
      await expect.poll(() => drawnInDisplayColour(stub)).toBe(true);
      expect(await page.getByTestId('molecule-scene-problem').count()).toBe(0);
    });
  });
});

describe('the drawing view looks', () => {
  it.each(LOOKS.map(([language, theme]) => ({ language, theme })))('right in $language, $theme at the smallest window', async ({ language, theme }) => {
    mkdirSync(SHOTS, { recursive: true });
    const options = { locale: language === 'zh' ? 'zh-CN' : 'en-US', colorScheme: theme, viewport: { width: 960, height: 600 } };
    await withPage({ ...options, handler: drawingSide((action) => (action === 'interactions' ? value(ANALYSIS) : hang), { language, theme }) }, async (stub) => {
      const { page } = stub;
      for (const tab of ['diagram', 'molecule'] as const) {
        await openFigures(stub, tab);
        if (tab === 'diagram') {
          await page.locator('.diagram-icon').first().click();
          await page.locator('.diagram-hit').first().focus();
          await page.keyboard.press('Enter');
        } else {
          await page.getByTestId('molecule-protein').setInputFiles({ name: 'receptor.pdb', mimeType: 'text/plain', buffer: Buffer.from(PROTEIN) });
          await page.getByTestId('molecule-ligand').setInputFiles({ name: 'poses.sdf', mimeType: 'text/plain', buffer: Buffer.from(LIGAND) });
          await page.locator('.molecule-section button.btn-primary').last().click();
          await page.getByTestId('molecule-table').waitFor();
        }
        await page.evaluate(() => document.fonts.ready);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        expect(overflow, `${tab} runs off the side`).toBeLessThanOrEqual(0);
        // Nothing inside the tab is wider than its box.
        const spilled = await page.evaluate((testId) => {
          const box = document.querySelector(`[data-testid=${testId}]`)!.getBoundingClientRect();
          return [...document.querySelectorAll(`[data-testid=${testId}] *`)]
            .filter((element) => !element.closest('.diagram-canvas-scroll, .diagram-icons, .molecule-viewer, .molecule-table-wrap, .visually-hidden'))
            .filter((element) => element.getBoundingClientRect().right > box.right + 1)
            .map((element) => `${element.localName}.${element.className}`);
        }, `${tab}-tab`);
        expect(spilled).toEqual([]);
        const text = await page.locator('main').innerText();
        expect(text).not.toMatch(/\bfigures\.[a-zA-Z.]+/);
        if (language === 'en') expect(text.replace(/TLR4|NF-κB|ASP1\.A|LYS2\.A|Å/g, '')).not.toMatch(/[\u4e00-\u9fff]/);
        // The pane scrolls inside the window: a tall window of the same width
        // shows the whole tab in one picture.
        await page.setViewportSize({ width: 960, height: 1900 });
        await page.screenshot({ path: join(SHOTS, `figures-${tab}-${language}-${theme}.png`) });
        await page.setViewportSize({ width: 960, height: 600 });
      }
    });
  });
});
