import { describe, expect, it } from 'vitest';
import { aiFailureWords, dollars, featureName, keyLine } from '../../src/lib/ai_words';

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

  it('words every failure of an AI answer as a sentence, never its reason code', () => {
    const cases: [Parameters<typeof aiFailureWords>[0], string][] = [
      [{ reason: 'key-refused', providerName: 'OpenAI', detail: 'ignored' }, 'OpenAI refused the key.'],
      [{ reason: 'key' }, 'The provider refused the key.'],
      [{ reason: 'provider', detail: 'Google declined to answer this.' }, 'Google declined to answer this.'],
      [{ reason: 'provider', providerName: 'Anthropic' }, 'Anthropic failed or declined to answer.'],
      [{ reason: 'off' }, 'AI features are off on this server.'],
      [{ reason: 'limit' }, 'The AI limit is reached.'],
      [{ reason: 'something-new' }, "The AI provider can't be asked now."],
    ];
    for (const [f, words] of cases) expect(aiFailureWords(f), f.reason).toBe(words);
  });
});
