import { describe, expect, it } from 'vitest';
import { imageSources } from '../../src/lib/images';

describe('imageSources', () => {
  it('offers the base width and the wider ones up to the limit', () => {
    expect(imageSources('/abc.jpg', 185, 500)).toEqual({
      src: '/api/images/w185/abc.jpg',
      srcset: '/api/images/w185/abc.jpg 185w, /api/images/w300/abc.jpg 300w, /api/images/w342/abc.jpg 342w, /api/images/w500/abc.jpg 500w',
    });
  });

  // Only a plain file name from the catalogue becomes an address.
  it.each([
    [undefined],
    [null],
    [''],
    ['abc.jpg'],
    ['/../api/users.jpg'],
    ['/a/b.jpg'],
    ['/abc.gif'],
    ['/abc.jpg?x=1'],
    [`/${'a'.repeat(65)}.jpg`],
  ])('no picture for %j', (path) => {
    expect(imageSources(path, 185, 500)).toBeNull();
  });
});
