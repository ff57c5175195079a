import type { APIRequestContext } from '@playwright/test';
import { expect, signIn, startClipsApp, test, type ClipsApp } from './support';

// A real play keeps its own log: an admin opens it from History, sees the
// keeper's start line, and asking for an explanation says AI is off.
let app: ClipsApp;
let api: APIRequestContext;
let fileId: number;

test.describe.configure({ mode: 'serial' });
// Explaining answers 403 while AI features are off.
test.use({ allowStatuses: [403] });
test.beforeAll(async () => {
  app = await startClipsApp();
  api = app.api;
  fileId = app.alien.file;
});
test.afterAll(async () => {
  await app?.stop();
});

test('the play log of a real play shows its start', async ({ page }) => {
  const start = await api.post(`/api/files/${fileId}/playback`, {
    data: { quality: 'original', profile: { name: 'test', containers: ['mp4', 'mov', 'matroska'], videoCodecs: ['h264'], audioCodecs: ['aac'] } },
  });
  expect(start.status(), await start.text()).toBe(200);
  const { playId } = await start.json();
  for (const [positionMs, state] of [
    [0, 'playing'],
    [19000, 'playing'],
    [19800, 'stopped'],
  ] as const) {
    const r = await api.put(`/api/files/${fileId}/progress`, { data: { playId, positionMs, durationMs: 20000, state } });
    expect(r.status(), await r.text()).toBeLessThan(300);
  }
  const history = await (await api.get('/api/history')).json();
  const id = history.items[0].id;
  // The keeper stores its lines in batches: wait for the first.
  await expect
    .poll(async () => JSON.stringify((await (await api.get(`/api/history/plays/${id}/log?all=true`)).json()).lines))
    .toContain('play started at 0:00');

  await signIn(page, app);
  await page.getByRole('link', { name: 'Activity' }).click();
  await page.getByRole('tab', { name: 'History', exact: true }).click();
  await page.getByRole('row', { name: /Alien/ }).getByRole('button', { name: 'Log' }).click();
  const log = page.getByRole('region', { name: 'Play log' });
  await expect(log).toContainText('play started at 0:00');
  await expect(log.getByRole('switch', { name: 'Show all lines' })).not.toBeChecked();
  await log.getByRole('switch', { name: 'Show all lines' }).check();
  await expect(log).toContainText('play stopped at');
  await expect(log.getByRole('button', { name: 'Save lines' })).toBeVisible();
  await log.getByRole('button', { name: 'Explain this play' }).click();
  await expect(log.getByRole('alert')).toHaveText('AI features are off on this server.');
});
