import { describe, expect, it } from 'vitest';
import { dollars, featureName, keyLine } from '../../src/lib/ai_words';

describe('AI words', () => {
  it('names features as pages show them', () => {
    const cases: [string, string][] = [
      ['match', 'Fix matches (Find matches)'],
      ['scene', 'Questions while watching'],
      ['tonight', 'Tonight'],
      ['later', 'Later'],
    ];
    for (const [feature, name] of cases) expect(featureName(feature), feature).toBe(name);
  });

  it('shows a key by its provider, model and last four characters only', () => {
    expect(keyLine({ providerName: 'OpenAI', modelName: 'GPT-6.3 Astra', last4: '6789' })).toBe('OpenAI · GPT-6.3 Astra · …6789');
    expect(keyLine({ providerName: "this server's own model", modelName: 'llama', last4: '' })).toBe("this server's own model · llama");
  });

  it('writes rounded money with two decimals', () => {
    const cases: [number | undefined, string][] = [
      [22.5, '$22.50'],
      [0, '$0.00'],
      [0.13, '$0.13'],
      [undefined, ''],
    ];
    for (const [usd, text] of cases) expect(dollars(usd), String(usd)).toBe(text);
  });
});
