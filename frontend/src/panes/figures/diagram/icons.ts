// The diagram editor's icon catalogue: scientific icons drawn for this
// program (released under CC0), shipped inside the page. A node's `asset` must
// name one of them.
import { svgDataUrl } from '../clean_svg';

export interface DiagramIcon {
  id: string;
  name: { zh: string; en: string };
  category: 'cell' | 'molecule' | 'organism' | 'lab';
  keywords: string[];
  author: string;
  license: string;
  svg: string;
}

const STROKE = 'fill="none" stroke="#24352e" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"';

function icon(id: string, zh: string, en: string, category: DiagramIcon['category'], keywords: string[], body: string): DiagramIcon {
  return {
    id,
    name: { zh, en },
    category,
    keywords,
    author: 'Zelqa',
    license: 'CC0-1.0',
    svg: `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48" width="48" height="48">${body}</svg>`,
  };
}

export const DIAGRAM_ICONS: readonly DiagramIcon[] = [
  icon('cell', '细胞', 'Cell', 'cell', ['cell', '细胞'],
    `<ellipse cx="24" cy="24" rx="20" ry="16" fill="#e5f3ee" stroke="#328b83" stroke-width="2"/><circle cx="26" cy="22" r="6" fill="#b9ddd4" stroke="#328b83" stroke-width="2"/>`),
  icon('nucleus', '细胞核', 'Nucleus', 'cell', ['nucleus', '细胞核'],
    `<circle cx="24" cy="24" r="16" fill="#dbe7f7" stroke="#3d6aa8" stroke-width="2"/><circle cx="28" cy="20" r="4" fill="#3d6aa8"/>`),
  icon('mitochondrion', '线粒体', 'Mitochondrion', 'cell', ['mitochondria', '线粒体'],
    `<ellipse cx="24" cy="24" rx="20" ry="11" fill="#fbe3d3" stroke="#c0642a" stroke-width="2"/><path d="M8 24c4-7 6 7 10 0s6 7 10 0 6 7 10 0" ${STROKE.replace('#24352e', '#c0642a')}/>`),
  icon('dna', 'DNA 双螺旋', 'DNA helix', 'molecule', ['dna', 'gene', '基因'],
    `<path d="M16 4c0 10 16 10 16 20s-16 10-16 20M32 4c0 10-16 10-16 20s16 10 16 20" ${STROKE}/><path d="M18 10h12M20 17h8M20 31h8M18 38h12" ${STROKE}/>`),
  icon('protein', '蛋白质', 'Protein', 'molecule', ['protein', '蛋白'],
    `<path d="M8 30c0-8 8-8 8-16s8-8 12 0 10 4 10 12-8 6-10 12-12 6-20-8z" fill="#efe3f7" stroke="#7b4aa8" stroke-width="2"/>`),
  icon('antibody', '抗体', 'Antibody', 'molecule', ['antibody', 'igg', '抗体'],
    `<path d="M24 44V26M24 26L12 12M24 26l12-14M8 16l8-8M40 16l-8-8" ${STROKE}/>`),
  icon('receptor', '受体', 'Receptor', 'molecule', ['receptor', '受体', 'membrane'],
    `<path d="M4 32h40M4 38h40" ${STROKE}/><path d="M18 44V22a6 6 0 0 1 12 0v22" fill="#e5f3ee" stroke="#328b83" stroke-width="2"/>`),
  icon('small-molecule', '小分子', 'Small molecule', 'molecule', ['drug', 'ligand', '药物', '配体'],
    `<path d="M24 6l14 8v16l-14 8-14-8V14z" ${STROKE}/><path d="M38 14l6-4M24 38v6" ${STROKE}/>`),
  icon('virus', '病毒', 'Virus', 'organism', ['virus', '病毒'],
    `<circle cx="24" cy="24" r="12" fill="#fde2e2" stroke="#b3412f" stroke-width="2"/><path d="M24 4v8M24 36v8M4 24h8M36 24h8M10 10l6 6M32 32l6 6M38 10l-6 6M10 38l6-6" ${STROKE.replace('#24352e', '#b3412f')}/>`),
  icon('bacterium', '细菌', 'Bacterium', 'organism', ['bacteria', '细菌'],
    `<rect x="6" y="16" width="36" height="16" rx="8" fill="#e9f2d5" stroke="#5f7f1e" stroke-width="2"/><path d="M42 24c3 0 3 6 6 6" ${STROKE.replace('#24352e', '#5f7f1e')}/>`),
  icon('mouse', '小鼠', 'Mouse', 'organism', ['mouse', 'animal', '小鼠', '动物'],
    `<path d="M8 32c0-10 8-16 18-16s14 8 14 16z" fill="#eef0f3" stroke="#24352e" stroke-width="2"/><circle cx="34" cy="16" r="4" ${STROKE}/><path d="M8 32c-4 0-6 4-2 8" ${STROKE}/>`),
  icon('flask', '烧瓶', 'Flask', 'lab', ['flask', 'lab', '实验'],
    `<path d="M18 4h12M20 4v14L8 40a3 3 0 0 0 3 4h26a3 3 0 0 0 3-4L28 18V4" ${STROKE}/><path d="M12 34h24" ${STROKE}/>`),
  icon('tube', '试管', 'Test tube', 'lab', ['tube', 'sample', '样本'],
    `<path d="M18 4h12M20 4v34a4 4 0 0 0 8 0V4" ${STROKE}/><path d="M20 26h8" ${STROKE}/>`),
  icon('chart', '数据图', 'Chart', 'lab', ['data', 'chart', '数据'],
    `<path d="M6 42h36M10 36V24M20 36V12M30 36V20M40 36V8" ${STROKE}/>`),
];

const byId = new Map(DIAGRAM_ICONS.map((each) => [each.id, each]));

export function diagramIcon(id: string): DiagramIcon | undefined {
  return byId.get(id);
}

export function iconIds(): Set<string> {
  return new Set(byId.keys());
}

const urls = new Map<string, string>();

// The icon as a picture's address: drawn as an image, it runs nothing.
export function iconDataUrl(icon: DiagramIcon): string {
  let url = urls.get(icon.id);
  if (url === undefined) {
    url = svgDataUrl(icon.svg);
    urls.set(icon.id, url);
  }
  return url;
}
