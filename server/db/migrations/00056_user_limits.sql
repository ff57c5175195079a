-- +up
-- A person with no row has no limits; administrators never have one.
CREATE TABLE user_limits (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  all_folders INTEGER NOT NULL DEFAULT 1,
  max_quality TEXT NOT NULL DEFAULT '' CHECK (max_quality IN ('', '4K', '1080p', '720p', 'SD')),
  convert_above INTEGER NOT NULL DEFAULT 0,
  rating_band TEXT NOT NULL DEFAULT ''
    CHECK (rating_band IN ('', 'littleKids', 'olderKids', 'teens', 'custom')),
  movie_ratings TEXT,
  show_ratings TEXT,
  hide_unrated INTEGER NOT NULL DEFAULT 0,
  live_tv INTEGER NOT NULL DEFAULT 1,
  version INTEGER NOT NULL DEFAULT 1,
  saved_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  saved_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

-- A folder with no row counts as not allowed, so a folder added later
-- starts kept back.
CREATE TABLE user_limit_folders (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  folder_id INTEGER NOT NULL REFERENCES library_folders(id) ON DELETE CASCADE,
  allowed INTEGER NOT NULL,
  PRIMARY KEY (user_id, folder_id)
) WITHOUT ROWID;

-- By TMDB id, so a choice survives a re-scan, a re-match and a folder moving
-- between libraries.
CREATE TABLE user_limit_titles (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('movie', 'show')),
  tmdb_id INTEGER NOT NULL,
  allow INTEGER NOT NULL,
  PRIMARY KEY (user_id, kind, tmdb_id)
) WITHOUT ROWID;

-- Derived from the three tables above and the library, and rebuilt whenever
-- either changes. It lists what is visible, so a title the scanner adds is
-- absent until the rebuild has decided on it.
CREATE TABLE user_visible_titles (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('movie', 'show', 'episode')),
  item_id INTEGER NOT NULL,
  PRIMARY KEY (user_id, kind, item_id)
) WITHOUT ROWID;

-- +down
DROP TABLE user_visible_titles;
DROP TABLE user_limit_titles;
DROP TABLE user_limit_folders;
DROP TABLE user_limits;
