-- +up
ALTER TABLE users ADD COLUMN record_history INTEGER NOT NULL DEFAULT 1;

CREATE TABLE devices (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_key TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  product TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  first_seen_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  last_seen_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  last_ip TEXT NOT NULL DEFAULT '',
  UNIQUE (user_id, device_key)
);

-- A snapshot of what was played; it outlives the movie, episode or file.
CREATE TABLE history_items (
  id INTEGER PRIMARY KEY,
  item_type TEXT NOT NULL CHECK (item_type IN ('movie', 'episode', 'file')),
  item_id INTEGER NOT NULL,
  movie_id INTEGER,
  show_id INTEGER,
  library_id INTEGER,
  title TEXT NOT NULL,
  show_title TEXT NOT NULL DEFAULT '',
  season_number INTEGER,
  episode_number INTEGER,
  year INTEGER,
  poster_path TEXT NOT NULL DEFAULT '',
  art_path TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  UNIQUE (item_type, item_id)
);
CREATE INDEX history_items_movie_idx ON history_items (movie_id);
CREATE INDEX history_items_show_idx ON history_items (show_id);

-- The index only; the text is read back from history_items.
CREATE VIRTUAL TABLE history_items_fts USING fts5(
  title, show_title,
  content='history_items', content_rowid='id',
  tokenize='trigram remove_diacritics 1'
);

-- +begin
CREATE TRIGGER history_items_ai AFTER INSERT ON history_items BEGIN
  INSERT INTO history_items_fts (rowid, title, show_title)
  VALUES (NEW.id, NEW.title, NEW.show_title);
END;
-- +end

-- +begin
CREATE TRIGGER history_items_ad AFTER DELETE ON history_items BEGIN
  INSERT INTO history_items_fts (history_items_fts, rowid, title, show_title)
  VALUES ('delete', OLD.id, OLD.title, OLD.show_title);
END;
-- +end

-- +begin
CREATE TRIGGER history_items_au AFTER UPDATE OF title, show_title ON history_items BEGIN
  INSERT INTO history_items_fts (history_items_fts, rowid, title, show_title)
  VALUES ('delete', OLD.id, OLD.title, OLD.show_title);
  INSERT INTO history_items_fts (rowid, title, show_title)
  VALUES (NEW.id, NEW.title, NEW.show_title);
END;
-- +end

CREATE TABLE plays (
  id INTEGER PRIMARY KEY,
  public_id TEXT NOT NULL UNIQUE,
  user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  user_name TEXT NOT NULL,
  device_id INTEGER REFERENCES devices(id) ON DELETE SET NULL,
  history_item_id INTEGER NOT NULL REFERENCES history_items(id),
  media_file_id INTEGER REFERENCES media_files(id) ON DELETE SET NULL,
  library_id INTEGER,
  item_type TEXT NOT NULL,
  show_id INTEGER,
  state TEXT NOT NULL DEFAULT 'playing'
    CHECK (state IN ('playing', 'paused', 'buffering', 'stopped')),
  started_at TEXT NOT NULL,
  stopped_at TEXT,
  last_seen_at TEXT NOT NULL,
  played_ms INTEGER NOT NULL DEFAULT 0,
  paused_ms INTEGER NOT NULL DEFAULT 0,
  buffering_ms INTEGER NOT NULL DEFAULT 0,
  start_position_ms INTEGER NOT NULL DEFAULT 0,
  end_position_ms INTEGER NOT NULL DEFAULT 0,
  max_position_ms INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  completed INTEGER NOT NULL DEFAULT 0,
  end_reason TEXT CHECK (end_reason IN ('stopped', 'ended', 'closed', 'timeout', 'terminated')),
  mode TEXT NOT NULL,
  reasons TEXT NOT NULL DEFAULT '[]',
  source TEXT NOT NULL DEFAULT '{}',
  stream TEXT NOT NULL DEFAULT '{}',
  encoder TEXT NOT NULL DEFAULT '',
  quality TEXT NOT NULL DEFAULT '',
  bytes_sent INTEGER NOT NULL DEFAULT 0,
  ip TEXT NOT NULL DEFAULT '',
  network TEXT NOT NULL DEFAULT 'local' CHECK (network IN ('local', 'tailnet', 'remote')),
  local_day TEXT NOT NULL,
  local_hour INTEGER NOT NULL,
  local_weekday INTEGER NOT NULL,
  group_id INTEGER,
  group_latest INTEGER NOT NULL DEFAULT 0,
  group_started_at TEXT,
  group_played_ms INTEGER NOT NULL DEFAULT 0,
  group_count INTEGER NOT NULL DEFAULT 1
);
-- The grouped-history indexes carry group_played_ms so that a capped count
-- and its total time are read from the index alone.
CREATE INDEX plays_latest_started_idx ON plays (started_at, id, group_played_ms)
  WHERE group_latest = 1;
CREATE INDEX plays_latest_item_idx ON plays (history_item_id, started_at, id, group_played_ms)
  WHERE group_latest = 1;
CREATE INDEX plays_latest_ip_idx ON plays (ip, started_at, id, group_played_ms)
  WHERE group_latest = 1;
CREATE INDEX plays_started_idx ON plays (started_at, id);
CREATE INDEX plays_user_idx ON plays (user_id, group_latest, started_at, group_played_ms);
CREATE INDEX plays_device_idx ON plays (device_id, group_latest, started_at, group_played_ms);
CREATE INDEX plays_group_idx ON plays (group_id);
CREATE INDEX plays_day_idx ON plays (local_day);
CREATE INDEX plays_open_idx ON plays (stopped_at) WHERE stopped_at IS NULL;
-- Covers the statistics so that they never read table rows.
CREATE INDEX plays_stats_idx ON plays (started_at, user_id, history_item_id, show_id, device_id,
  item_type, mode, played_ms, group_latest, stopped_at, library_id);

-- user_id 0 stands for a deleted account; the totals outlive detailed history.
CREATE TABLE activity_daily (
  local_day TEXT NOT NULL,
  user_id INTEGER NOT NULL,
  item_type TEXT NOT NULL,
  mode TEXT NOT NULL,
  network TEXT NOT NULL,
  plays INTEGER NOT NULL DEFAULT 0,
  played_ms INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (local_day, user_id, item_type, mode, network)
) WITHOUT ROWID;
CREATE INDEX activity_daily_user_idx ON activity_daily (user_id, local_day, plays, played_ms);

CREATE TABLE activity_monthly (
  local_month TEXT NOT NULL,
  user_id INTEGER NOT NULL,
  item_type TEXT NOT NULL,
  mode TEXT NOT NULL,
  network TEXT NOT NULL,
  plays INTEGER NOT NULL DEFAULT 0,
  played_ms INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (local_month, user_id, item_type, mode, network)
) WITHOUT ROWID;
CREATE INDEX activity_monthly_user_idx ON activity_monthly (user_id, local_month, plays, played_ms);

-- +down
DROP INDEX activity_monthly_user_idx;
DROP TABLE activity_monthly;
DROP INDEX activity_daily_user_idx;
DROP TABLE activity_daily;
DROP INDEX plays_stats_idx;
DROP INDEX plays_open_idx;
DROP INDEX plays_day_idx;
DROP INDEX plays_group_idx;
DROP INDEX plays_device_idx;
DROP INDEX plays_user_idx;
DROP INDEX plays_started_idx;
DROP INDEX plays_latest_ip_idx;
DROP INDEX plays_latest_item_idx;
DROP INDEX plays_latest_started_idx;
DROP TABLE plays;
DROP TRIGGER history_items_au;
DROP TRIGGER history_items_ad;
DROP TRIGGER history_items_ai;
DROP TABLE history_items_fts;
DROP INDEX history_items_show_idx;
DROP INDEX history_items_movie_idx;
DROP TABLE history_items;
DROP TABLE devices;
ALTER TABLE users DROP COLUMN record_history;
