// The one way the client talks to the server: JSON over fetch with the
// session cookie, problem answers turned into ApiError, a 401 sending the
// person to sign-in (and back afterwards), and an unreachable server shown
// as such and retried with back-off.
import type { components } from '../api/schema';
import { fieldSentence, problemSentence } from './words';

export type Schemas = components['schemas'];
export type Problem = Schemas['ErrorModel'];

export class ApiError extends Error {
  readonly status: number;
  readonly title: string;
  readonly detail: string;
  // The problem's type address ("…/confirm-password"), empty when untyped.
  readonly type: string;
  readonly fieldErrors: { message?: string; location?: string }[];
  // How long the server asked the client to wait before trying again
  // (Retry-After in seconds); undefined when it named no wait.
  readonly retryAfterMs?: number;

  constructor(status: number, p: Partial<Problem> | null, retryAfter: string | null = null) {
    const title = p?.title || `Request failed (${status})`;
    // People read the server's sentence, made whole; the title is only the
    // status word ("Unprocessable Content") when the server gave none.
    super(problemSentence(p?.detail ?? '', p?.errors ?? []) || title);
    this.status = status;
    this.title = title;
    this.detail = p?.detail ?? '';
    this.type = p?.type ?? '';
    this.fieldErrors = p?.errors ?? [];
    const wait = retryAfter === null || retryAfter.trim() === '' ? NaN : Number(retryAfter);
    if (Number.isFinite(wait) && wait >= 0) this.retryAfterMs = wait * 1000;
  }

  // The message of the field at location ("body.name"), if the server gave one.
  fieldMessage(location: string): string | undefined {
    const m = this.fieldErrors.find((e) => e.location === location)?.message;
    return m ? fieldSentence(m) : undefined;
  }
}

// What the app shows while the server cannot be reached.
export const connection = $state({ offline: false, retryInMs: 0 });

type Unauthorized = () => void;
let onUnauthorized: Unauthorized = () => {};
export function setUnauthorizedHandler(fn: Unauthorized): void {
  onUnauthorized = fn;
}

export interface CallOptions {
  body?: unknown;
  // Sent as they are (application/octet-stream) instead of a JSON body.
  bytes?: Blob;
  signal?: AbortSignal;
  keepalive?: boolean;
  // A 401 is the answer itself (sign-in), not a lost session.
  expect401?: boolean;
}

const backoffMs = [500, 1000, 2000, 4000, 8000, 15000];

export async function call<T>(method: string, path: string, opts: CallOptions = {}): Promise<T> {
  const init: RequestInit = {
    method,
    credentials: 'same-origin',
    headers: { Accept: 'application/json' },
    signal: opts.signal,
    keepalive: opts.keepalive,
  };
  if (opts.body !== undefined) {
    init.headers = { ...init.headers, 'Content-Type': 'application/json' };
    init.body = JSON.stringify(opts.body);
  }
  if (opts.bytes !== undefined) {
    init.headers = { ...init.headers, 'Content-Type': 'application/octet-stream' };
    init.body = opts.bytes;
  }
  // Reads are retried while the server is unreachable; a change is never
  // sent twice, since the first may have arrived.
  const retries = method === 'GET' ? backoffMs.length : 0;
  let res: Response | undefined;
  for (let attempt = 0; ; attempt++) {
    try {
      res = await fetch(path, init);
      break;
    } catch (err) {
      if (opts.signal?.aborted) throw err;
      if (attempt >= retries) {
        connection.offline = true;
        throw new ApiError(0, { title: 'Cannot reach the server', detail: 'Check that it is running.' });
      }
      connection.offline = true;
      connection.retryInMs = backoffMs[attempt];
      await sleep(backoffMs[attempt], opts.signal);
    }
  }
  connection.offline = false;
  if (res.status === 401 && !opts.expect401) onUnauthorized();
  if (!res.ok) throw new ApiError(res.status, await readProblem(res), res.headers.get('Retry-After'));
  if (res.status === 204) return undefined as T;
  const type = res.headers.get('Content-Type') ?? '';
  return (type.includes('json') ? await res.json() : undefined) as T;
}

async function readProblem(res: Response): Promise<Partial<Problem> | null> {
  const type = res.headers.get('Content-Type') ?? '';
  if (type.includes('json')) {
    try {
      return (await res.json()) as Problem;
    } catch {
      return null;
    }
  }
  const text = (await res.text()).trim();
  return { title: res.statusText || `Error ${res.status}`, detail: text };
}

function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((ok, fail) => {
    const t = setTimeout(ok, ms);
    signal?.addEventListener('abort', () => {
      clearTimeout(t);
      fail(signal.reason);
    });
  });
}

export const get = <T>(path: string, signal?: AbortSignal) => call<T>('GET', path, { signal });
export const post = <T>(path: string, body?: unknown) => call<T>('POST', path, { body });
export const put = <T>(path: string, body?: unknown) => call<T>('PUT', path, { body });

export function query(params: Record<string, string | number | boolean | undefined>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== '') q.set(k, String(v));
  const s = q.toString();
  return s ? `?${s}` : '';
}

// The server asks an admin away from home for their password again before
// sensitive work.
export function needsPassword(err: unknown): boolean {
  return err instanceof ApiError && err.status === 403 && err.type.endsWith('/problems/confirm-password');
}

export function errorText(err: unknown): string {
  if (err instanceof ApiError) return err.message;
  if (err instanceof Error) return err.message;
  return String(err);
}
