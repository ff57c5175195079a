import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { expect, signIn, startFakeAI, startMatchingApp, test, type App, type FakeAI } from './support';

// An AI run of Find matches: the fake model proposes episode 3 of Split
// Harbour for a file whose name says nothing the server could match; the
// admin estimates, starts, applies, and the change is the proposal's.
let app: App;
let fake: FakeAI;
let media: string;
let api: APIRequestContext;
let tv: number;
let fileId: number;

interface FileItem {
  id: number;
  relativePath: string;
  matchStatus: string;
}

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  media = mkdtempSync(join(tmpdir(), 'vc-web-find-matches-runs-'));
  // 30 minutes (1,800 frames at 1 fps), as long as TMDB says the episode is.
  const clip = join(media, 'tv', 'Split Harbour {tmdb-5200}', 'Season 01', 'harbour clip.mkv');
  mkdirSync(join(clip, '..'), { recursive: true });
  const made = spawnSync('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=size=64x64:rate=1:duration=1800',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '600', clip,
  ]);
  expect(made.status).toBe(0);
  fake = await startFakeAI();
  ({ app, api } = await startMatchingApp(fake));
  const lib = await api.post('/api/libraries', { data: { type: 'tv', name: 'Shows', path: join(media, 'tv') } });
  expect(lib.status(), await lib.text()).toBe(201);
  tv = (await lib.json()).id;
  await expect
    .poll(async () => {
      const items: FileItem[] = (await (await api.get(`/api/libraries/${tv}/files`)).json()).items;
      return items.map((f) => f.matchStatus).join();
    }, { timeout: 30_000 })
    .toMatch(/^(unmatched|failed)$/);
  const items: FileItem[] = (await (await api.get(`/api/libraries/${tv}/files`)).json()).items;
  fileId = items[0].id;
  const script = await fetch(`${fake.url}/_fake/script`, {
    method: 'PUT',
    body: JSON.stringify({
      answers: [
        // The first ask finds Split Harbour missing from the candidates and
        // asks for it; the last one proposes it.
        {
          when: 'last call for this group',
          form: {
            evidence: 'The length fits.',
            answer: 'propose',
            tmdbId: 5200,
            files: [{ fileId, season: 1, episodes: [3] }],
            searchFor: '',
            reason: 'Its length and the folder fit <b>Tide 3</b>.',
          },
        },
        {
          form: {
            evidence: 'The folder names a TMDB id.',
            answer: 'more',
            tmdbId: 0,
            files: [],
            searchFor: 'https://www.themoviedb.org/tv/5200',
            reason: 'The folder says which show it is.',
          },
        },
      ],
    }),
  });
  expect(script.status).toBeLessThan(300);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  await fake?.stop();
  rmSync(media, { recursive: true, force: true });
});

test('an admin runs Find matches over an unmatched file and applies its proposal', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${tv}/find-matches`);
  await page.getByRole('tab', { name: 'AI runs' }).click();
  const panel = page.getByRole('tabpanel', { name: 'AI runs' });
  await panel.getByLabel('Files').selectOption('unmatched');
  await panel.getByRole('button', { name: 'Estimate a run' }).click();
  const dialog = page.getByRole('dialog', { name: 'Start a Find matches run' });
  await expect(dialog).toContainText('1 file in 1 group.');
  await expect(dialog).toContainText('It never sends who watched what.');
  await dialog.getByRole('button', { name: 'Start run' }).click();
  await expect(dialog).toBeHidden();

  const list = panel.getByRole('list', { name: 'Proposals' });
  const item = list.getByRole('listitem').filter({ hasText: 'Match to Split Harbour' }).first();
  await expect(item).toContainText('Ready', { timeout: 30_000 });
  // The model's reason is text, never markup.
  await expect(item).toContainText('Its length and the folder fit <b>Tide 3</b>.');
  // A new run would dismiss the open proposal: the start panel says so first.
  await panel.getByRole('button', { name: 'Estimate a run' }).click();
  await expect(dialog.locator('#estimate-discards')).toHaveText(
    "Starting it dismisses the open proposal of the last run: it can't be applied afterwards.",
  );
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await expect(dialog).toBeHidden();
  await item.getByRole('button', { name: 'Apply', exact: true }).click();
  await expect(panel.getByRole('status', { name: 'Apply summary' })).toContainText('1 file matched');

  await page.getByRole('tab', { name: 'Changes' }).click();
  const changes = page.getByRole('list', { name: 'Match changes' });
  await expect(changes).toContainText('From a proposal by owner');
  const file = await (await api.get(`/api/files/${fileId}`)).json();
  expect([file.matchStatus, file.seasonNumber, file.episodeNumber]).toEqual(['matched', 1, 3]);
});

test('after an undo the estimate says the file is held, and why, instead of "0 files in 0 groups"', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${tv}/find-matches`);
  await page.getByRole('tab', { name: 'Changes' }).click();
  const changes = page.getByRole('list', { name: 'Match changes' });
  const change = changes.getByRole('listitem').filter({ hasText: 'From a proposal by owner' }).first();
  await change.getByRole('button', { name: 'Undo', exact: true }).click();
  await expect(change).toContainText('Undone by');

  await page.getByRole('tab', { name: 'AI runs' }).click();
  const panel = page.getByRole('tabpanel', { name: 'AI runs' });
  await panel.getByLabel('Files').selectOption('unmatched');
  await panel.getByRole('button', { name: 'Estimate a run' }).click();
  const dialog = page.getByRole('dialog', { name: 'Start a Find matches run' });
  await expect(dialog).toContainText('No file to work through.');
  await expect(dialog).toContainText("1 unmatched file is left out: an admin's choice holds it");
  await expect(dialog).not.toContainText('0 files');
});
