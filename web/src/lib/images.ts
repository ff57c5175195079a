// Picture addresses: the server hands out a picture as a path ("/abc.jpg")
// and serves it in a few fixed widths under /api/images/{size}{path}.

// The widths the server offers, in CSS pixels of the picture itself.
const widths = [92, 154, 185, 300, 342, 500, 780] as const;
export type ImageWidth = (typeof widths)[number];

// Only a plain file name is ever put into an address, so a path from the
// catalogue cannot point the browser anywhere else on the server.
const pathShape = /^\/[A-Za-z0-9_-]{1,64}\.(?:jpg|jpeg|png|webp)$/;

export function imageUrl(path: string, width: ImageWidth): string | null {
  return pathShape.test(path) ? `/api/images/w${width}${path}` : null;
}

export interface ImageSources {
  src: string;
  srcset: string;
}

// The picture at `base` width (what a standard screen needs) and the wider
// ones a high-density screen may pick instead; null when there is no
// picture to load.
export function imageSources(path: string | undefined | null, base: ImageWidth, upTo: ImageWidth): ImageSources | null {
  const src = path ? imageUrl(path, base) : null;
  if (!path || !src) return null;
  const srcset = widths
    .filter((w) => w >= base && w <= upTo)
    .map((w) => `${imageUrl(path, w)} ${w}w`)
    .join(', ');
  return { src, srcset };
}

// The width a title page's poster takes, as the style sheet sets it.
export const titlePosterSizes = '(max-width: 600px) 160px, (min-width: 1600px) 320px, 256px';

// The width a grid card's poster takes (--card-w in the style sheet).
export const cardPosterSizes = '(min-width: 1600px) 200px, 150px';

// The width a Continue watching card's still or backdrop takes (15rem).
export const cardStillSizes = '(min-width: 1600px) 300px, 240px';
