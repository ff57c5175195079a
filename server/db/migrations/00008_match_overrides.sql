-- +up
CREATE TABLE match_overrides (
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  folder TEXT NOT NULL,
  tmdb_id INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  PRIMARY KEY (library_id, folder)
);

-- +down
DROP TABLE match_overrides;
