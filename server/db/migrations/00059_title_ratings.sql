-- +up
-- Scores are kept by the work (kind and TMDB id), not by the library row,
-- so a title in two libraries, or matched again, keeps them.
CREATE TABLE title_ratings (
  media_type TEXT NOT NULL CHECK (media_type IN ('movie', 'show')),
  tmdb_id INTEGER NOT NULL,
  source TEXT NOT NULL,
  value REAL NOT NULL,
  score INTEGER NOT NULL,
  votes INTEGER NOT NULL DEFAULT 0,
  url TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (media_type, tmdb_id, source)
) WITHOUT ROWID;

CREATE TABLE title_ratings_fetches (
  media_type TEXT NOT NULL CHECK (media_type IN ('movie', 'show')),
  tmdb_id INTEGER NOT NULL,
  fetched_at TEXT,
  next_at TEXT,
  missing INTEGER NOT NULL DEFAULT 0,
  lead_source TEXT,
  lead_value REAL,
  tmdb_fetched_at TEXT,
  tmdb_next_at TEXT,
  PRIMARY KEY (media_type, tmdb_id)
) WITHOUT ROWID;

ALTER TABLE movies ADD COLUMN rating_votes INTEGER;
ALTER TABLE shows ADD COLUMN rating_votes INTEGER;

-- +down
ALTER TABLE shows DROP COLUMN rating_votes;
ALTER TABLE movies DROP COLUMN rating_votes;
DROP TABLE title_ratings_fetches;
DROP TABLE title_ratings;
