// Starts the real server binary on a free loopback port with its own data
// folder, for the client build (to read the API document) and the browser
// tests. The server ends when its standard input closes, so a crashed parent
// never leaves one behind.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const here = new URL('.', import.meta.url).pathname;
export const repoRoot = resolve(here, '../..');

export function buildDir() {
  return process.env.VC_BUILD_DIR ? resolve(process.env.VC_BUILD_DIR) : join(repoRoot, 'build');
}

export function serverBinary() {
  const bin = process.env.VC_SERVER_BIN || join(buildDir(), 'bin', 'vellumcast-server');
  if (!existsSync(bin)) {
    throw new Error(`${bin} does not exist: build the server first (cmake --build build --target vellumcast-server)`);
  }
  return bin;
}

export function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

async function waitHealthy(base, child, log, listening) {
  const until = Date.now() + 30_000;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}:\n${log()}`);
    // Only once this server has said it listens: until then another
    // program may hold the port and answer.
    if (listening()) {
      try {
        const r = await fetch(`${base}/api/health`);
        if (r.ok) return;
      } catch {
        // not answering yet
      }
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`server did not become healthy:\n${log()}`);
}

// Starts a server. `env` adds variables (VELLUMCAST_MOVIES_PATH, the TMDB
// base URL…); `dataDir` and `port` restart a stopped server as it was.
// Returns { base, port, dataDir, stop() }.
export async function startServer(opts = {}) {
  // A port found free may be taken by another program before the server
  // binds it; then another one is tried. A restart on its old port retries
  // that port, which the old server may not have let go of yet.
  for (let tries = 1; ; tries++) {
    try {
      return await startOnce(opts);
    } catch (err) {
      if (tries === 3 || !String(err.message).includes('Address already in use')) throw err;
      await new Promise((r) => setTimeout(r, 200 * tries));
    }
  }
}

async function startOnce({ env = {}, dataDir, port: wanted } = {}) {
  const port = wanted || (await freePort());
  const ownDir = !dataDir;
  const dir = dataDir || mkdtempSync(join(tmpdir(), 'vc-web-'));
  const child = spawn(serverBinary(), ['serve'], {
    env: {
      PATH: process.env.PATH,
      HOME: process.env.HOME,
      VELLUMCAST_DATA_DIR: dir,
      VELLUMCAST_PORT: String(port),
      VELLUMCAST_HOST: '127.0.0.1',
      VELLUMCAST_EXIT_ON_STDIN_EOF: '1',
      VELLUMCAST_UPDATES_ENABLED: 'false',
      // Outside services are never reached from a test: an unset key keeps
      // TMDB off unless a test points it at the fake, and pictures are asked
      // of a closed local port rather than TMDB's image service.
      VELLUMCAST_TMDB_BASE_URL: 'http://127.0.0.1:9',
      VELLUMCAST_TMDB_IMAGE_BASE_URL: 'http://127.0.0.1:9',
      // A fixed conversion limit (the one used without a measurement): the
      // automatic one follows the encoder's measured speed, which a loaded
      // machine makes low enough to refuse a second play or a channel
      // change's overlap.
      VELLUMCAST_TRANSCODE_MAX_SESSIONS: '8',
      // What a play serves is judged here, not how fast it starts: a
      // machine busy with other work can take longer than a viewer's 20 s
      // live start (or FFprobe's 3 s look at a channel, or FFmpeg's 30 s for
      // a first segment), which would fail the play before it began.
      VELLUMCAST_LIVE_TV_START_DEADLINE: '2m',
      VELLUMCAST_LIVE_TV_STALL_LIMIT: '2m',
      VELLUMCAST_LIVE_TV_INSPECT_BUDGET: '1m',
      VELLUMCAST_TRANSCODE_FIRST_SEGMENT_WAIT: '2m',
      ...env,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let out = '';
  let listening = false;
  const keep = (b) => {
    out += b.toString();
    listening ||= out.includes('msg="server listening"');
    if (out.length > 200_000) out = out.slice(-100_000);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  const base = `http://127.0.0.1:${port}`;
  try {
    await waitHealthy(base, child, () => out, () => listening);
  } catch (err) {
    if (child.exitCode === null) child.kill('SIGKILL');
    if (ownDir) rmSync(dir, { recursive: true, force: true });
    throw err;
  }
  return {
    base,
    port,
    dataDir: dir,
    log: () => out,
    async stop() {
      if (child.exitCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        child.stdin.end();
        const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
        await gone;
        clearTimeout(timer);
      }
      if (ownDir) rmSync(dir, { recursive: true, force: true });
    },
  };
}
