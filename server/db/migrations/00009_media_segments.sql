-- +up
CREATE TABLE media_segments (
  id INTEGER PRIMARY KEY,
  media_file_id INTEGER NOT NULL REFERENCES media_files(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('intro', 'recap', 'credits', 'preview', 'commercial')),
  start_ms INTEGER NOT NULL,
  end_ms INTEGER,
  final INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL
    CHECK (source IN ('manual', 'chapter', 'fingerprint', 'blackframe', 'subtitle', 'external')),
  confidence REAL NOT NULL DEFAULT 1,
  state TEXT NOT NULL DEFAULT 'active' CHECK (state IN ('active', 'suppressed')),
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX media_segments_file_idx ON media_segments (media_file_id);

CREATE TABLE segment_analyses (
  media_file_id INTEGER NOT NULL REFERENCES media_files(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  algo_version INTEGER NOT NULL,
  file_mtime TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  analyzed_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  PRIMARY KEY (media_file_id, source)
);

-- +down
DROP TABLE segment_analyses;
DROP INDEX media_segments_file_idx;
DROP TABLE media_segments;
