-- +up
CREATE TABLE live_tv_guide_matches (
  series_key TEXT PRIMARY KEY,
  tmdb_kind TEXT NOT NULL DEFAULT '',
  tmdb_id INTEGER,
  backdrop TEXT NOT NULL DEFAULT '',
  overview TEXT NOT NULL DEFAULT '',
  checked_at INTEGER NOT NULL
);

CREATE TABLE live_tv_guide_seasons (
  tmdb_id INTEGER NOT NULL,
  season INTEGER NOT NULL,
  episodes TEXT NOT NULL DEFAULT '[]',
  checked_at INTEGER NOT NULL,
  PRIMARY KEY (tmdb_id, season)
);

ALTER TABLE live_tv_programmes ADD COLUMN feed_description TEXT NOT NULL DEFAULT '';

-- +down
ALTER TABLE live_tv_programmes DROP COLUMN feed_description;
DROP TABLE live_tv_guide_seasons;
DROP TABLE live_tv_guide_matches;
