import { describe, expect, it } from 'vitest';
import { downloadText } from '../../src/lib/app_state';

describe('downloads as title pages word them', () => {
  it.each([
    ['a running download in whole percent', { state: 'downloading', progress: 0.423 }, 'Downloading 42 %'],
    ['progress past the end', { state: 'downloading', progress: 1.5 }, 'Downloading 100 %'],
    ['a queued one', { state: 'queued', progress: 0 }, 'Queued'],
    ['an import', { state: 'importing', progress: 1 }, 'Importing'],
    ['a failure with the app’s words', { state: 'failed', progress: 0.2, message: 'disk full' }, 'Download failed: disk full'],
    ['a failure without', { state: 'failed', progress: 0 }, 'Download failed'],
  ])('%s', (_name, d, text) => {
    expect(downloadText(d)).toBe(text);
  });
});
