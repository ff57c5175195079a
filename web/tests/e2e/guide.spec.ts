import {
  expect,
  fetchListings,
  ownerApi,
  runSql,
  signIn,
  startApp,
  startFakeListings,
  startFakeTuner,
  test,
  type App,
  type FakeListings,
  type FakeTuner,
} from './support';

// The Guide page against the real server, the fake tuner, the fake
// listings service and the fake TMDB, with listings fetched and matched to
// TMDB before the page opens.
let app: App;
let tuner: FakeTuner;
let listings: FakeListings;
test.beforeAll(async () => {
  tuner = await startFakeTuner();
  listings = await startFakeListings();
  app = await startApp({ tmdb: true, env: { ...tuner.env, ...listings.env, VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key' } });
  const api = await ownerApi(app);
  const r = await api.post('/api/settings/live-tv/sources', { data: { address: tuner.address } });
  expect(r.status(), await r.text()).toBe(200);
  await fetchListings(api, true);
  // The TMDB pass follows the fetch.
  await expect
    .poll(
      async () => {
        const found = await (await api.get('/api/live-tv/guide/search?q=aliens')).json();
        return found.items?.[0]?.programme?.descriptionSource;
      },
      { timeout: 30_000 },
    )
    .toBe('tmdb');
  await api.dispose();
});
test.afterAll(async () => {
  await app?.stop();
  await listings?.stop();
  await tuner?.stop();
});

test('a star, a reminder and a search in the guide hold after a reload', async ({ page }) => {
  await signIn(page, app);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Guide' }).click();
  await expect(page.getByRole('heading', { name: 'Guide', level: 1 })).toBeVisible();
  const five = page.getByRole('group', { name: '5.1 Fake One' });
  await expect(five.getByRole('button').nth(1)).toBeVisible();

  const star = five.getByRole('button', { name: 'Favourite 5.1 Fake One' });
  await expect(star).toHaveAttribute('aria-pressed', 'false');
  await star.click();
  await expect(star).toHaveAttribute('aria-pressed', 'true');

  // A programme that has not started: the last of the row.
  // Times as the other screens show them: on the 12-hour clock here.
  const later = five.getByRole('button', { name: /, \d{1,2}:\d\d\s[AP]M–\d{1,2}:\d\d\s[AP]M$/ }).last();
  const name = await later.innerText();
  const title = name.split(', ')[0];
  await later.click();
  const dialog = page.getByRole('dialog', { name: title });
  await dialog.getByRole('button', { name: 'Remind me' }).click();
  await expect(dialog.getByRole('button', { name: 'Remove reminder' })).toBeVisible();
  await dialog.getByRole('button', { name: 'Close' }).click();
  const list = page.getByRole('list', { name: 'Reminders' });
  await expect(list.getByRole('listitem')).toHaveCount(1);
  await expect(list).toContainText(title);
  await expect(list).toContainText('set');

  await page.getByLabel('Search listings').fill('aliens');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  const hits = page.getByRole('list', { name: 'Search results' });
  await hits.getByRole('button', { name: /^Aliens, / }).click();
  await expect(page.getByRole('dialog', { name: 'Aliens' })).toContainText('1986');
  await expect(page.getByRole('dialog', { name: 'Aliens' })).toContainText('The lifeform returns.');
  await expect(page.getByRole('dialog', { name: 'Aliens' })).toContainText('From TMDB');
  await expect(page.getByRole('dialog', { name: 'Aliens' }).locator('img')).toHaveAttribute('src', /^\/api\/images\/w780\/[a-z-]+\.jpg$/);
  await page.getByRole('dialog', { name: 'Aliens' }).getByRole('button', { name: 'Close' }).click();

  await page.reload();
  await expect(page.getByRole('group', { name: '5.1 Fake One' }).getByRole('button', { name: 'Favourite 5.1 Fake One' })).toHaveAttribute(
    'aria-pressed',
    'true',
  );
  await expect(page.getByRole('list', { name: 'Reminders' }).getByRole('listitem')).toHaveCount(1);
  await expect(page.getByRole('group', { name: '7.1 Fake Seven' }).getByRole('button', { name: 'Favourite 7.1 Fake Seven' })).toHaveAttribute(
    'aria-pressed',
    'false',
  );
});

test('a title with markup in it is shown as text', async ({ page }) => {
  runSql(
    app.dataDir,
    `UPDATE live_tv_programmes SET title = '<b id="injected">Bold</b> News' WHERE id = (SELECT id FROM live_tv_programmes WHERE channel_id IN (SELECT id FROM live_tv_channels WHERE number = '7.1') AND end_at > unixepoch() ORDER BY start_at LIMIT 1);`,
  );
  await signIn(page, app);
  await page.goto(app.base + '/guide');
  const seven = page.getByRole('group', { name: '7.1 Fake Seven' });
  await expect(seven.getByRole('button', { name: /^<b id="injected">Bold<\/b> News, / })).toBeVisible();
  await expect(page.locator('#injected')).toHaveCount(0);
});
