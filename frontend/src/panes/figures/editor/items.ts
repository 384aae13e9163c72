// New items of a figure: pictures that come in (files, PDF pages, the chat's
// hand-off, the bridge's imports) and the shapes the user adds.
import type { ImportedPicture } from './calls';
import { checkImageDataUrl, FigureError } from './document';
import type { FigureItem, ItemSource } from './document';
import { parseCleanSvg, serializeSvg, svgSize } from './svg_clean';
import { tagVectors } from './vectors';

export const IMPORT_AT = 30;
const FALLBACK = { width: 400, height: 300 };

function bytesOf(dataUrl: string, count: number): Uint8Array {
  const base64 = dataUrl.slice(dataUrl.indexOf(',') + 1);
  const binary = atob(base64.slice(0, Math.ceil(count / 3) * 4));
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

// A raster picture's size in pixels, read from its header; the fallback size
// when the header does not say.
export function pictureSize(dataUrl: string): { width: number; height: number } {
  const kind = /^data:image\/(png|jpeg|webp|gif);/.exec(dataUrl)?.[1];
  try {
    if (kind === 'png') {
      const b = bytesOf(dataUrl, 24);
      const view = new DataView(b.buffer);
      return { width: view.getUint32(16), height: view.getUint32(20) };
    }
    if (kind === 'gif') {
      const b = bytesOf(dataUrl, 10);
      return { width: b[6]! | (b[7]! << 8), height: b[8]! | (b[9]! << 8) };
    }
    if (kind === 'webp') {
      const b = bytesOf(dataUrl, 30);
      const chunk = String.fromCharCode(b[12]!, b[13]!, b[14]!, b[15]!);
      if (chunk === 'VP8X') return { width: 1 + (b[24]! | (b[25]! << 8) | (b[26]! << 16)), height: 1 + (b[27]! | (b[28]! << 8) | (b[29]! << 16)) };
      if (chunk === 'VP8 ') return { width: (b[26]! | (b[27]! << 8)) & 0x3fff, height: (b[28]! | (b[29]! << 8)) & 0x3fff };
      if (chunk === 'VP8L') {
        const bits = b[21]! | (b[22]! << 8) | (b[23]! << 16) | (b[24]! << 24);
        return { width: (bits & 0x3fff) + 1, height: ((bits >> 14) & 0x3fff) + 1 };
      }
    }
    if (kind === 'jpeg') {
      const b = bytesOf(dataUrl, 65_536);
      let at = 2;
      while (at + 9 < b.length) {
        if (b[at] !== 0xff) break;
        const marker = b[at + 1]!;
        const length = (b[at + 2]! << 8) | b[at + 3]!;
        if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
          return { width: (b[at + 7]! << 8) | b[at + 8]!, height: (b[at + 5]! << 8) | b[at + 6]! };
        }
        at += 2 + length;
      }
    }
  } catch {
    // An unreadable header takes the fallback size.
  }
  return FALLBACK;
}

const usable = (size: { width: number; height: number }) =>
  size.width > 0 && size.height > 0 && size.width <= 100_000 && size.height <= 100_000 ? size : FALLBACK;

// An SVG or picture that comes in, as a new layer at (30, 30) in its natural
// size. The SVG is cleaned and its objects tagged first.
export async function itemFromPicture(picture: ImportedPicture, id: string, source: ItemSource): Promise<FigureItem> {
  const base = { id, name: [...(picture.name || source.name)].slice(0, 240).join(''), x: IMPORT_AT, y: IMPORT_AT, rotation: 0, hidden: false, locked: false };
  if (typeof picture.svg === 'string') {
    const root = parseCleanSvg(picture.svg);
    tagVectors(root);
    const size = usable(svgSize(root));
    return { ...base, kind: 'svg', ...size, svg: serializeSvg(root), source: { ...source, kind: source.kind === 'pdf' ? 'pdf' : 'svg' } };
  }
  if (typeof picture.dataUrl === 'string') {
    const dataUrl = checkImageDataUrl(picture.dataUrl);
    return { ...base, kind: 'image', ...usable(pictureSize(dataUrl)), dataUrl, source };
  }
  throw new FigureError('editor.doc.image');
}

export function newShape(kind: 'text' | 'rect' | 'ellipse' | 'arrow', id: string, name: string, text: string): FigureItem {
  const base = { id, name, x: 60, y: 60, width: kind === 'text' ? 320 : 200, height: kind === 'text' ? 40 : 120, rotation: 0, hidden: false, locked: false };
  if (kind === 'text') return { ...base, kind, text, fontSize: 24, color: '#17202a' };
  return { ...base, kind, fill: 'none', stroke: '#17202a', strokeWidth: 1.5 };
}
