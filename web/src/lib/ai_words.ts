// How pages name the AI features and where a key is from.

export const featureNames: Record<string, string> = {
  match: 'Fix matches (Find matches)',
  explain: 'Why a play stuttered',
  ask: 'Ask the library',
  recap: 'Recap',
  scene: 'questions while watching',
  tonight: 'Tonight',
};

// A feature as people see it, the first letter upper case; an unknown one as it is.
export function featureName(feature: string): string {
  const name = featureNames[feature] ?? feature;
  return name.charAt(0).toUpperCase() + name.slice(1);
}

export interface KeySource {
  provider: string;
  label: string;
}

export const keySources: KeySource[] = [
  { provider: 'anthropic', label: 'Anthropic' },
  { provider: 'openai', label: 'OpenAI' },
  { provider: 'google', label: 'Google' },
];

export const ownModel: KeySource = { provider: 'compatible', label: 'A model you run yourself' };

// What a saved key shows of itself: provider, model and its last four characters.
export function keyLine(key: { providerName: string; modelName: string; last4: string }): string {
  return [key.providerName, key.modelName, key.last4 ? `…${key.last4}` : ''].filter(Boolean).join(' · ');
}

// Money as the server rounded it, in dollars and cents.
export function dollars(usd: number | null | undefined): string {
  return usd == null ? '' : `$${usd.toFixed(2)}`;
}

// Why an AI answer could not be had, as a sentence: the server's own
// words where it gave them, else the reason's.
export function aiFailureWords(f: { reason: string; detail?: string; providerName?: string; until?: string | null }): string {
  if (f.reason === 'limit') return `The AI limit is reached${f.until ? ` until ${new Date(f.until).toLocaleDateString()}` : ''}.`;
  if (f.reason === 'key-refused') return `${f.providerName ?? 'The provider'} refused the key.`;
  if (f.detail) return f.detail;
  if (f.reason === 'key') return `${f.providerName ?? 'The provider'} refused the key.`;
  if (f.reason === 'off') return 'AI features are off on this server.';
  if (f.reason === 'provider') return `${f.providerName ?? 'The AI provider'} failed or declined to answer.`;
  return "The AI provider can't be asked now.";
}
