-- +up
ALTER TABLE movies ADD COLUMN collection_id INTEGER;
ALTER TABLE movies ADD COLUMN collection_name TEXT;
ALTER TABLE movies ADD COLUMN related_checked_at TEXT;
ALTER TABLE shows ADD COLUMN related_checked_at TEXT;
CREATE INDEX movies_collection_idx ON movies (collection_id) WHERE collection_id IS NOT NULL;
CREATE INDEX movies_related_checked_idx ON movies (related_checked_at);
CREATE INDEX shows_related_checked_idx ON shows (related_checked_at);

-- Values are text whatever their kind; the value index serves both titles
-- that share a tag and titles whose recommendations name a TMDB id.
CREATE TABLE movie_tags (
  movie_id INTEGER NOT NULL REFERENCES movies(id) ON DELETE CASCADE,
  kind TEXT NOT NULL
    CHECK (kind IN ('rec', 'keyword', 'genre', 'person', 'director', 'language')),
  value TEXT NOT NULL,
  rank INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (movie_id, kind, value)
) WITHOUT ROWID;
CREATE INDEX movie_tags_value_idx ON movie_tags (kind, value, movie_id);

CREATE TABLE show_tags (
  show_id INTEGER NOT NULL REFERENCES shows(id) ON DELETE CASCADE,
  kind TEXT NOT NULL
    CHECK (kind IN ('rec', 'keyword', 'genre', 'person', 'creator', 'language')),
  value TEXT NOT NULL,
  rank INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (show_id, kind, value)
) WITHOUT ROWID;
CREATE INDEX show_tags_value_idx ON show_tags (kind, value, show_id);

-- +down
DROP INDEX show_tags_value_idx;
DROP TABLE show_tags;
DROP INDEX movie_tags_value_idx;
DROP TABLE movie_tags;
DROP INDEX shows_related_checked_idx;
DROP INDEX movies_related_checked_idx;
DROP INDEX movies_collection_idx;
ALTER TABLE shows DROP COLUMN related_checked_at;
ALTER TABLE movies DROP COLUMN related_checked_at;
ALTER TABLE movies DROP COLUMN collection_name;
ALTER TABLE movies DROP COLUMN collection_id;
