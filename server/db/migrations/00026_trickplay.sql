-- +up
CREATE TABLE trickplay (
  media_file_id INTEGER PRIMARY KEY REFERENCES media_files(id) ON DELETE CASCADE,
  version TEXT NOT NULL,
  algo_version INTEGER NOT NULL,
  file_size INTEGER NOT NULL,
  file_mtime TEXT NOT NULL,
  tone_map TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK (status IN ('done', 'failed')),
  interval_ms INTEGER NOT NULL DEFAULT 0,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  columns INTEGER NOT NULL DEFAULT 0,
  "rows" INTEGER NOT NULL DEFAULT 0,
  tiles INTEGER NOT NULL DEFAULT 0,
  sheets INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  made_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
-- Covers the seek-thumbnail work list: the columns it reads sit after the
-- probe JSON in a row, which would otherwise be read from overflow pages.
CREATE INDEX media_files_trickplay_idx
  ON media_files (status, first_seen_at, id, duration_ms, video_codec, size, mtime);

-- +down
DROP INDEX media_files_trickplay_idx;
DROP TABLE trickplay;
