// The server's public facts the sign-in pages need: which bot check is on
// and its site key.
import { get, type Schemas } from './api.svelte';
import type { Provider } from './challenge';

export interface SignInCheck {
  provider: Provider;
  siteKey: string;
}

export async function signInCheck(): Promise<SignInCheck | null> {
  const info = await get<Schemas['ServerInfo']>('/api/server');
  if (!info.challenge || !info.challengeSiteKey) return null;
  return { provider: info.challenge as Provider, siteKey: info.challengeSiteKey };
}
