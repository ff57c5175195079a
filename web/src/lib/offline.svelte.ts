// Offline copies in this browser: the browser is a device (a stable id in
// local storage); copies live in the origin-private file system, one folder
// per download; direct downloads resume by Range from the stored length,
// HLS ones file by file (each file is stored whole or not at all, so a
// dropped connection costs at most the file in flight). The server hears
// what the browser holds, and the progress made offline, at each sync.
import { ApiError, call, post, type Schemas } from './api.svelte';
import { playlistURIs, retryAfterMs, rewritePlaylist, storedName } from './offline-text';

export type OfflineDownload = Schemas['OfflineDownload'];

export interface Copy {
  id: string;
  fileId: number;
  title: string;
  protocol: string; // "file" or "hls"
  url: string;
  quality: string;
  sizeBytes: number;
  // queued, downloading, paused, downloaded, or the server's word for a
  // copy that may no longer be fetched (revoked, replaced, gone).
  state: string;
  progress: number; // 0 to 1
  storedBytes: number;
  message: string;
}

interface PendingProgress {
  downloadId: string;
  fileId: number;
  positionMs?: number;
  durationMs?: number;
  watched?: boolean;
  at: string;
}

const copiesKey = 'vc.offline.copies';
const pendingKey = 'vc.offline.pending';
const deviceKey = 'vc.deviceId';

export const offline = $state<{ copies: Copy[]; allowed: boolean; persisted: boolean | null }>({
  copies: loadCopies(),
  allowed: true,
  persisted: null,
});

function loadCopies(): Copy[] {
  try {
    const v = JSON.parse(localStorage.getItem(copiesKey) ?? '[]');
    return Array.isArray(v) ? (v as Copy[]) : [];
  } catch {
    return [];
  }
}

function save(): void {
  localStorage.setItem(copiesKey, JSON.stringify(offline.copies));
}

export function deviceId(): string {
  let id = localStorage.getItem(deviceKey);
  if (!id) {
    id = crypto.randomUUID();
    localStorage.setItem(deviceKey, id);
  }
  return id;
}

export function client(): Schemas['Client'] {
  return { deviceId: deviceId(), name: 'This browser' };
}

async function root(): Promise<FileSystemDirectoryHandle> {
  const top = await navigator.storage.getDirectory();
  return top.getDirectoryHandle('downloads', { create: true });
}

async function folder(id: string): Promise<FileSystemDirectoryHandle> {
  return (await root()).getDirectoryHandle(id, { create: true });
}

async function exists(dir: FileSystemDirectoryHandle, name: string): Promise<File | null> {
  try {
    return await (await dir.getFileHandle(name)).getFile();
  } catch {
    return null;
  }
}

async function writeWhole(dir: FileSystemDirectoryHandle, name: string, data: Blob | string): Promise<void> {
  const w = await (await dir.getFileHandle(name, { create: true })).createWritable();
  await w.write(data);
  await w.close();
}

async function deleteFiles(id: string): Promise<void> {
  try {
    await (await root()).removeEntry(id, { recursive: true });
  } catch {
    // Nothing stored yet.
  }
}

export async function storageEstimate(): Promise<{ usage: number; quota: number } | null> {
  if (!navigator.storage?.estimate) return null;
  const e = await navigator.storage.estimate();
  return { usage: e.usage ?? 0, quota: e.quota ?? 0 };
}

// Asked once: persistent storage keeps copies from being evicted.
async function askPersistence(): Promise<void> {
  if (offline.persisted !== null || !navigator.storage?.persist) return;
  offline.persisted = await navigator.storage.persist();
}

function copyOf(id: string): Copy | undefined {
  return offline.copies.find((c) => c.id === id);
}

function update(id: string, change: Partial<Copy>): void {
  const c = copyOf(id);
  if (!c) return;
  Object.assign(c, change);
  save();
}

// A new copy of a download the server just made; fetching starts at once.
export async function addCopy(d: OfflineDownload, title: string): Promise<void> {
  await askPersistence();
  offline.copies = offline.copies.filter((c) => c.fileId !== d.fileId || c.id === d.id);
  offline.copies.unshift({
    id: d.id,
    fileId: d.fileId,
    title,
    protocol: d.protocol,
    url: d.url,
    quality: d.quality,
    sizeBytes: d.sizeBytes,
    state: 'queued',
    progress: 0,
    storedBytes: 0,
    message: '',
  });
  save();
  void fetchCopy(d.id);
}

const running = new Map<string, AbortController>();

export function pause(id: string): void {
  running.get(id)?.abort();
  update(id, { state: 'paused' });
}

export function resume(id: string): void {
  update(id, { state: 'queued', message: '' });
  void fetchCopy(id);
}

// Deletes the copy and tells the server it is gone.
export async function removeCopy(id: string): Promise<void> {
  running.get(id)?.abort();
  await deleteFiles(id);
  offline.copies = offline.copies.filter((c) => c.id !== id);
  save();
  try {
    await call('DELETE', `/api/offline/downloads/${id}`);
  } catch (err) {
    // Already gone there, or offline: the next sync reports nothing of it.
    if (!(err instanceof ApiError) || (err.status !== 404 && err.status !== 0)) throw err;
  }
}

async function deleteEveryCopy(): Promise<void> {
  for (const c of offline.copies) running.get(c.id)?.abort();
  for (const c of offline.copies) await deleteFiles(c.id);
  offline.copies = [];
  save();
}

class StartOver extends Error {}
class SignedOut extends Error {}

function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((ok, fail) => {
    const t = setTimeout(ok, ms);
    signal.addEventListener('abort', () => {
      clearTimeout(t);
      fail(signal.reason);
    });
  });
}

// One fetch of the download's media, answered 503 waited out as the server
// says, 409 starting over, 401 signed out.
async function media(url: string, token: string, signal: AbortSignal, headers: Record<string, string> = {}): Promise<Response> {
  const sep = url.includes('?') ? '&' : '?';
  const target = url.includes('access_token=') ? url : `${url}${sep}access_token=${encodeURIComponent(token)}`;
  for (;;) {
    const res = await fetch(target, { signal, headers, credentials: 'omit' });
    if (res.status === 503) {
      await sleep(retryAfterMs(res.headers.get('Retry-After')), signal);
      continue;
    }
    if (res.status === 409) throw new StartOver();
    if (res.status === 401) throw new SignedOut();
    if (!res.ok && res.status !== 416) throw new Error((await res.text()).trim() || `download failed (${res.status})`);
    return res;
  }
}

async function fetchCopy(id: string): Promise<void> {
  const c = copyOf(id);
  if (!c || running.has(id) || c.state === 'downloaded') return;
  const ctl = new AbortController();
  running.set(id, ctl);
  update(id, { state: 'downloading', message: '' });
  try {
    for (;;) {
      try {
        const { token } = await post<Schemas['OfflineToken']>(`/api/offline/downloads/${id}/token`);
        if (c.protocol === 'file') await fetchDirect(c, token, ctl.signal);
        else await fetchHls(c, token, ctl.signal);
        break;
      } catch (err) {
        if (!(err instanceof StartOver)) throw err;
        await deleteFiles(id);
        update(id, { progress: 0, storedBytes: 0 });
      }
    }
    update(id, { state: 'downloaded', progress: 1 });
    void sync();
  } catch (err) {
    if (ctl.signal.aborted) return;
    if (err instanceof SignedOut || (err instanceof ApiError && err.status === 401)) {
      await deleteEveryCopy();
      return;
    }
    if (err instanceof ApiError && (err.status === 403 || err.status === 410 || err.status === 404)) {
      update(id, { state: err.status === 410 ? 'replaced' : 'revoked', message: err.message });
      return;
    }
    // A dropped connection: what is stored stays, and fetching goes on
    // when the connection comes back.
    update(id, { state: 'queued', message: err instanceof Error ? err.message : String(err) });
  } finally {
    running.delete(id);
  }
}

const piece = 8 * 1024 * 1024;

async function fetchDirect(c: Copy, token: string, signal: AbortSignal): Promise<void> {
  const dir = await folder(c.id);
  const handle = await dir.getFileHandle('data', { create: true });
  let have = (await handle.getFile()).size;
  if (c.sizeBytes > 0 && have >= c.sizeBytes) return;
  const res = await media(c.url, token, signal, have > 0 ? { Range: `bytes=${have}-` } : {});
  if (res.status === 416) return;
  if (res.status === 200) have = 0;
  const reader = res.body!.getReader();
  let w = await handle.createWritable({ keepExistingData: true });
  await w.seek(have);
  let sinceClose = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      await w.write(value);
      have += value.byteLength;
      sinceClose += value.byteLength;
      // Committed in pieces, so a closed tab keeps what arrived.
      if (sinceClose >= piece) {
        await w.close();
        w = await handle.createWritable({ keepExistingData: true });
        await w.seek(have);
        sinceClose = 0;
      }
      update(c.id, { storedBytes: have, progress: c.sizeBytes > 0 ? Math.min(1, have / c.sizeBytes) : 0 });
    }
  } finally {
    await w.close();
  }
}

async function fetchHls(c: Copy, token: string, signal: AbortSignal): Promise<void> {
  const dir = await folder(c.id);
  const master = await (await media(c.url, token, signal)).text();
  await writeWhole(dir, 'master.m3u8', master);
  const base = c.url.slice(0, c.url.lastIndexOf('/') + 1);
  const files: string[] = [];
  for (const uri of playlistURIs(master)) {
    const name = storedName(uri);
    if (!name || !name.endsWith('.m3u8')) continue;
    const text = await (await media(base + name, token, signal)).text();
    await writeWhole(dir, name, text);
    for (const u of playlistURIs(text)) {
      const n = storedName(u);
      if (n && !files.includes(n)) files.push(n);
    }
  }
  let done = 0;
  let stored = 0;
  for (const name of files) {
    const have = await exists(dir, name);
    if (!have) {
      const body = await (await media(base + name, token, signal)).blob();
      await writeWhole(dir, name, body);
      stored += body.size;
    } else {
      stored += have.size;
    }
    done++;
    update(c.id, { progress: done / files.length, storedBytes: stored });
  }
}

// What to play for a copy: a file URL, or an HLS master whose every URI is
// a URL of the stored files. `release` frees them.
export async function playable(id: string): Promise<{ url: string; hls: boolean; release: () => void }> {
  const c = copyOf(id);
  if (!c) throw new Error('this download is not in this browser');
  const dir = await folder(id);
  const urls: string[] = [];
  const release = () => urls.forEach((u) => URL.revokeObjectURL(u));
  if (c.protocol === 'file') {
    const f = await exists(dir, 'data');
    if (!f) throw new Error('nothing of this download is stored yet');
    const u = URL.createObjectURL(f);
    urls.push(u);
    return { url: u, hls: false, release };
  }
  const blobs = new Map<string, string>();
  const text = async (name: string) => (await (await exists(dir, name))?.text()) ?? '';
  const master = await text('master.m3u8');
  for (const uri of playlistURIs(master)) {
    const name = storedName(uri);
    if (!name || !name.endsWith('.m3u8')) continue;
    const playlist = await text(name);
    for (const u of playlistURIs(playlist)) {
      const n = storedName(u);
      if (!n || blobs.has(n)) continue;
      const f = await exists(dir, n);
      if (f) {
        const url = URL.createObjectURL(f);
        urls.push(url);
        blobs.set(n, url);
      }
    }
    const url = URL.createObjectURL(new Blob([rewritePlaylist(playlist, (n) => blobs.get(n))], { type: 'application/vnd.apple.mpegurl' }));
    urls.push(url);
    blobs.set(name, url);
  }
  const url = URL.createObjectURL(new Blob([rewritePlaylist(master, (n) => blobs.get(n))], { type: 'application/vnd.apple.mpegurl' }));
  urls.push(url);
  return { url, hls: true, release };
}

// Progress made while playing a copy; it goes with the next sync.
export function noteProgress(id: string, positionMs: number, durationMs: number): void {
  const c = copyOf(id);
  if (!c) return;
  const pending = loadPending().filter((p) => p.fileId !== c.fileId);
  pending.push({ downloadId: id, fileId: c.fileId, positionMs: Math.round(positionMs), durationMs: Math.round(durationMs), at: new Date().toISOString() });
  localStorage.setItem(pendingKey, JSON.stringify(pending));
}

function loadPending(): PendingProgress[] {
  try {
    const v = JSON.parse(localStorage.getItem(pendingKey) ?? '[]');
    return Array.isArray(v) ? (v as PendingProgress[]) : [];
  } catch {
    return [];
  }
}

function deviceState(c: Copy): 'queued' | 'downloading' | 'downloaded' {
  if (c.state === 'downloaded') return 'downloaded';
  return c.storedBytes > 0 ? 'downloading' : 'queued';
}

let syncing: Promise<void> | null = null;

// Tells the server what this browser holds and the progress made offline;
// applies what it answers. A sync while one runs joins it.
export function sync(): Promise<void> {
  syncing ??= runSync().finally(() => (syncing = null));
  return syncing;
}

async function runSync(): Promise<void> {
  const pending = loadPending();
  let answer: Schemas['OfflineSync'];
  try {
    answer = await call<Schemas['OfflineSync']>('POST', '/api/offline/sync', {
      body: {
        client: client(),
        sentAt: new Date().toISOString(),
        downloads: offline.copies.map((c) => ({ id: c.id, deviceState: deviceState(c), sizeBytes: c.state === 'downloaded' ? c.storedBytes : undefined })),
        progress: pending,
      },
    });
  } catch (err) {
    if (err instanceof ApiError && err.status === 401) await deleteEveryCopy();
    return;
  }
  localStorage.setItem(pendingKey, JSON.stringify(loadPending().slice(pending.length)));
  offline.allowed = answer.offline;
  const known = new Map(answer.downloads.map((d) => [d.id, d]));
  for (const c of [...offline.copies]) {
    const d = known.get(c.id);
    if (!d || d.state === 'revoked') {
      running.get(c.id)?.abort();
      await deleteFiles(c.id);
      update(c.id, { state: 'revoked', progress: 0, storedBytes: 0, message: d ? 'This download was revoked; its copy was deleted.' : 'The server no longer knows this download; its copy was deleted.' });
    } else if (d.state === 'restart') {
      running.get(c.id)?.abort();
      await deleteFiles(c.id);
      update(c.id, { state: 'queued', progress: 0, storedBytes: 0 });
    } else if (d.state === 'replaced' || d.state === 'gone') {
      update(c.id, { message: d.state === 'replaced' ? 'The server has a new version of this file.' : 'The file was deleted from the server; the copy still plays.' });
    }
  }
  for (const c of offline.copies) if (c.state === 'queued') void fetchCopy(c.id);
}

// Syncs now and whenever the connection comes back.
export function startOffline(): () => void {
  void sync();
  const again = () => void sync();
  window.addEventListener('online', again);
  return () => window.removeEventListener('online', again);
}
