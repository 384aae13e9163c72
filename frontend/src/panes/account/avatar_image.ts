// Turns a picked picture into the small inline image the hub stores as the
// avatar: at most 128×128 pixels, as a data: URL text well below the size the
// native side accepts for a profile change (100000 bytes of JSON).
export const AVATAR_MAX_SIDE = 128;
export const AVATAR_MAX_CHARS = 60_000;

// Keeps the aspect ratio, never enlarges, and never collapses a side to 0.
export function scaledSize(width: number, height: number, maxSide: number = AVATAR_MAX_SIDE): { width: number; height: number } {
  if (!(width > 0) || !(height > 0)) return { width: 0, height: 0 };
  const scale = Math.min(1, maxSide / Math.max(width, height));
  return {
    width: Math.max(1, Math.min(maxSide, Math.round(width * scale))),
    height: Math.max(1, Math.min(maxSide, Math.round(height * scale))),
  };
}

export type Encoder = (type: 'image/png' | 'image/jpeg', quality?: number) => string;

// PNG keeps transparency and suits drawings; a photo that is too large as PNG
// goes as JPEG with falling quality. Undefined when nothing fits.
export function encodeWithinBudget(encode: Encoder, budget: number = AVATAR_MAX_CHARS): string | undefined {
  const attempts: [('image/png' | 'image/jpeg'), number | undefined][] = [
    ['image/png', undefined],
    ['image/jpeg', 0.88],
    ['image/jpeg', 0.72],
    ['image/jpeg', 0.5],
  ];
  for (const [type, quality] of attempts) {
    const url = encode(type, quality);
    // A canvas that cannot make the type answers a PNG (or "data:,"): only
    // accept what was asked for, or PNG, which is always usable.
    if (!/^data:image\/(png|jpeg)[;,]/.test(url)) continue;
    if (url.length <= budget) return url;
  }
  return undefined;
}

export type AvatarFailure = 'not_image' | 'unreadable' | 'too_large';

export class AvatarError extends Error {
  constructor(readonly reason: AvatarFailure) {
    super(reason);
    this.name = 'AvatarError';
  }
}

function loadImage(file: Blob): Promise<HTMLImageElement> {
  const url = URL.createObjectURL(file);
  return new Promise<HTMLImageElement>((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new AvatarError('unreadable'));
    image.src = url;
  }).finally(() => URL.revokeObjectURL(url));
}

// Reads the file, scales it into a canvas and answers the data: URL text.
export async function avatarFromFile(file: File): Promise<string> {
  if (!file.type.startsWith('image/')) throw new AvatarError('not_image');
  const image = await loadImage(file);
  const size = scaledSize(image.naturalWidth, image.naturalHeight);
  if (size.width === 0) throw new AvatarError('unreadable');
  const canvas = document.createElement('canvas');
  canvas.width = size.width;
  canvas.height = size.height;
  const context = canvas.getContext('2d');
  if (!context) throw new AvatarError('unreadable');
  context.imageSmoothingEnabled = true;
  context.imageSmoothingQuality = 'high';
  const draw = (background: boolean) => {
    context.clearRect(0, 0, size.width, size.height);
    // JPEG has no transparency: a white ground instead of black.
    if (background) {
      context.fillStyle = '#ffffff';
      context.fillRect(0, 0, size.width, size.height);
    }
    context.drawImage(image, 0, 0, size.width, size.height);
  };
  const url = encodeWithinBudget((type, quality) => {
    draw(type === 'image/jpeg');
    return canvas.toDataURL(type, quality);
  });
  if (!url) throw new AvatarError('too_large');
  return url;
}
