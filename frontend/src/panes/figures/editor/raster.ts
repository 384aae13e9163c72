// The composed figure drawn into pixels by the web view, for the PNG that a
// save keeps and for PNG and JPEG export.
import { composeSvg, svgDataUrl } from './document';
import type { FigureDocument } from './document';

// Beyond this the web view may fail to make the canvas at all.
const PIXEL_LIMIT = 40_000_000;

export function rasterSize(document: FigureDocument, dpi: number): { width: number; height: number } {
  let width = Math.max(1, Math.round((document.widthMm / 25.4) * dpi));
  let height = Math.max(1, Math.round((width * document.height) / document.width));
  const over = Math.sqrt((width * height) / PIXEL_LIMIT);
  if (over > 1) {
    width = Math.max(1, Math.floor(width / over));
    height = Math.max(1, Math.floor(height / over));
  }
  return { width, height };
}

export async function rasterize(document: FigureDocument, dpi: number, type: 'image/png' | 'image/jpeg' = 'image/png'): Promise<string> {
  const image = new Image();
  image.src = svgDataUrl(composeSvg(document));
  await image.decode();
  const { width, height } = rasterSize(document, dpi);
  const canvas = window.document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d');
  if (!context) throw new Error('canvas');
  // JPEG has no transparency: a transparent canvas would turn black.
  if (type === 'image/jpeg' || (document.background && document.background !== 'transparent')) {
    context.fillStyle = document.background && document.background !== 'transparent' ? document.background : '#ffffff';
    context.fillRect(0, 0, width, height);
  }
  context.drawImage(image, 0, 0, width, height);
  return canvas.toDataURL(type, 0.92);
}
