-- +up
-- id is TMDB's own collection id, not one of ours.
CREATE TABLE tmdb_collections (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  poster_path TEXT,
  backdrop_path TEXT,
  parts TEXT NOT NULL DEFAULT '[]',
  fetched_at TEXT NOT NULL
);

-- +down
DROP TABLE tmdb_collections;
