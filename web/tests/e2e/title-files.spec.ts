import { copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, signIn, startClipsApp, test, waitForLibrary, type ClipsApp } from './support';

// A title page with two files of one film: the person's place belongs to
// the file it was made in, which Resume plays and the page names.
let app: ClipsApp;
let other: number;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  test.setTimeout(120_000);
  app = await startClipsApp();
  const folder = join(app.media, 'movies', 'Alien (1979)');
  copyFileSync(join(folder, 'Alien (1979).mp4'), join(folder, 'Alien (1979) - Second Copy.mp4'));
  expect((await app.api.post(`/api/libraries/${app.movies}/scan`)).status()).toBeLessThan(300);
  await waitForLibrary(app.api, app.movies, 4);
  const files = (await (await app.api.get(`/api/movies/${app.alien.movie}`)).json()).files as { id: number; relativePath: string }[];
  expect(files.map((f) => f.relativePath).sort(), 'both copies are files of the one film').toEqual([
    'Alien (1979)/Alien (1979) - Second Copy.mp4',
    'Alien (1979)/Alien (1979).mp4',
  ]);
  other = files.find((f) => f.relativePath.endsWith('Second Copy.mp4'))!.id;
});
test.afterAll(async () => {
  await app?.stop();
});

for (const width of [390, 1280]) {
  test(`Resume plays the file the place was made in and the page says which, at ${width} px`, async ({ page }) => {
    const r = await app.api.put(`/api/files/${other}/progress`, { data: { positionMs: 12_000, durationMs: 20_000 } });
    expect(r.status(), await r.text()).toBeLessThan(300);
    await signIn(page, app);
    await page.setViewportSize({ width, height: 900 });
    await page.goto(`${app.base}/movies/${app.alien.movie}`);
    await expect(page.getByText('Your place is in Alien (1979) - Second Copy.mp4', { exact: true })).toBeVisible();
    // The file rows mark the one file the place is in.
    const rows = page.locator('.files li');
    await expect(rows).toHaveCount(2);
    await expect(rows.filter({ hasText: 'Second Copy' }).getByText('Your place: 0:12')).toBeVisible();
    await expect(rows.filter({ hasNotText: 'Second Copy' }).getByText(/Your place/)).toHaveCount(0);
    await page.screenshot({ path: test.info().outputPath(`movie-${width}.png`), fullPage: true });

    const started = page.waitForRequest((q) => q.method() === 'POST' && new URL(q.url()).pathname.endsWith('/playback'));
    await page.getByRole('button', { name: 'Resume from 0:12' }).click();
    expect(new URL((await started).url()).pathname).toBe(`/api/files/${other}/playback`);
    await expect(page.getByRole('dialog', { name: /^Playing / })).toBeVisible();
    await page.keyboard.press('Escape');
  });
}
