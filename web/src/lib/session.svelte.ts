// Who is signed in. The session itself is the server's HttpOnly cookie; this
// keeps only the person's name and role for the page, never a token.
import { call, type Schemas } from './api.svelte';

export interface Me {
  id: number;
  name: string;
  isAdmin: boolean;
}

const key = 'vc.me';

function load(): Me | null {
  try {
    const v = JSON.parse(localStorage.getItem(key) ?? 'null');
    return v && typeof v.name === 'string' ? { id: v.id, name: v.name, isAdmin: !!v.isAdmin } : null;
  } catch {
    return null;
  }
}

export const session = $state<{ me: Me | null }>({ me: load() });

export function signedIn(reply: Schemas['SignInReply']): void {
  const me = { id: reply.id, name: reply.name, isAdmin: reply.isAdmin };
  session.me = me;
  localStorage.setItem(key, JSON.stringify(me));
}

export function signedOut(): void {
  session.me = null;
  localStorage.removeItem(key);
}

export async function signOut(): Promise<void> {
  try {
    await call<void>('POST', '/api/auth/logout', { expect401: true });
  } finally {
    signedOut();
  }
}
