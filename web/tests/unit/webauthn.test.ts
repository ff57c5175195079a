import { describe, expect, it } from 'vitest';
import { base64urlToBytes, bytesToBase64url, creationOptions, requestOptions } from '../../src/lib/webauthn';

describe('base64url', () => {
  it('round-trips every length without padding', () => {
    for (let n = 0; n < 40; n++) {
      const bytes = new Uint8Array(n).map((_, i) => (i * 37 + n) & 255);
      const text = bytesToBase64url(bytes);
      expect(text).not.toMatch(/[+/=]/);
      expect(Array.from(base64urlToBytes(text))).toEqual(Array.from(bytes));
    }
  });
  it('reads the URL alphabet', () => {
    expect(Array.from(base64urlToBytes('-_8'))).toEqual([0xfb, 0xff]);
  });
});

describe('options without the browser parsers', () => {
  it('decodes the byte strings of creation options', () => {
    const o = creationOptions({
      challenge: 'AQID',
      rp: { name: 'VellumCast', id: 'localhost' },
      user: { id: 'BAUG', name: 'ann', displayName: 'ann' },
      pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
      excludeCredentials: [{ type: 'public-key', id: 'BwgJ', transports: ['usb'] }],
    });
    expect(Array.from(o.challenge as Uint8Array)).toEqual([1, 2, 3]);
    expect(Array.from(o.user.id as Uint8Array)).toEqual([4, 5, 6]);
    expect(Array.from(o.excludeCredentials![0].id as Uint8Array)).toEqual([7, 8, 9]);
    expect(o.rp.id).toBe('localhost');
  });
  it('decodes the byte strings of request options', () => {
    const o = requestOptions({ challenge: 'AQID', rpId: 'localhost', allowCredentials: [{ type: 'public-key', id: 'BwgJ' }] });
    expect(Array.from(o.challenge as Uint8Array)).toEqual([1, 2, 3]);
    expect(Array.from(o.allowCredentials![0].id as Uint8Array)).toEqual([7, 8, 9]);
    expect(requestOptions({ challenge: 'AQID' }).allowCredentials).toBeUndefined();
  });
});
