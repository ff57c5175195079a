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
