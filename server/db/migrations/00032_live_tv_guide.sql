-- +up
CREATE TABLE live_tv_guide_channels (
  channel_id TEXT PRIMARY KEY REFERENCES live_tv_channels(id) ON DELETE CASCADE,
  provider_id TEXT NOT NULL DEFAULT '',
  feed_name TEXT NOT NULL DEFAULT '',
  logo TEXT NOT NULL DEFAULT '',
  matched_by TEXT NOT NULL DEFAULT '',
  flagged INTEGER NOT NULL DEFAULT 0,
  listings INTEGER NOT NULL DEFAULT 1
);

-- Times are Unix seconds. No programme lasts over a day, so a window query
-- bounds start_at on both sides.
CREATE TABLE live_tv_programmes (
  id TEXT PRIMARY KEY,
  channel_id TEXT NOT NULL REFERENCES live_tv_channels(id) ON DELETE CASCADE,
  start_at INTEGER NOT NULL,
  end_at INTEGER NOT NULL CHECK (end_at > start_at),
  title TEXT NOT NULL,
  episode_title TEXT NOT NULL DEFAULT '',
  season INTEGER,
  episode INTEGER,
  episode_label TEXT NOT NULL DEFAULT '',
  air_date TEXT NOT NULL DEFAULT '',
  is_new INTEGER NOT NULL DEFAULT 0,
  is_live INTEGER NOT NULL DEFAULT 0,
  is_repeat INTEGER NOT NULL DEFAULT 0,
  hd INTEGER NOT NULL DEFAULT 0,
  rating TEXT NOT NULL DEFAULT '',
  categories TEXT NOT NULL DEFAULT '[]',
  kind TEXT NOT NULL DEFAULT '',
  series_key TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  description_source TEXT NOT NULL DEFAULT '',
  picture TEXT NOT NULL DEFAULT '',
  poster TEXT NOT NULL DEFAULT '',
  picture_source TEXT NOT NULL DEFAULT '',
  still TEXT NOT NULL DEFAULT '',
  tmdb_kind TEXT NOT NULL DEFAULT '',
  tmdb_id INTEGER
);
CREATE INDEX live_tv_programme_window ON live_tv_programmes (channel_id, start_at);

CREATE TABLE live_tv_guide_art (
  id TEXT PRIMARY KEY,
  url TEXT NOT NULL UNIQUE,
  bytes INTEGER NOT NULL DEFAULT 0,
  content_type TEXT NOT NULL DEFAULT '',
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  used_until INTEGER NOT NULL DEFAULT 0,
  last_used_at INTEGER NOT NULL DEFAULT 0
);

-- +down
DROP TABLE live_tv_guide_art;
DROP INDEX live_tv_programme_window;
DROP TABLE live_tv_programmes;
DROP TABLE live_tv_guide_channels;
