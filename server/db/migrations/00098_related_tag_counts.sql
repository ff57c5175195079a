-- +up
-- What the likeness scoring of one title reads about all the others, kept
-- by triggers in the same statement as the rows they sum (a title's tag
-- refresh, a cascade from a removed title), so a page reads a few rows
-- instead of counting tens of thousands of index entries:
-- - how many titles carry each keyword, genre and language tag (the only
--   kinds weighed by rarity); a tag no title carries any more has no row;
-- - how many titles of each kind have had their tags stored.
CREATE TABLE movie_tag_counts (
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  titles INTEGER NOT NULL CHECK (titles > 0),
  PRIMARY KEY (kind, value)
) WITHOUT ROWID;
INSERT INTO movie_tag_counts (kind, value, titles)
SELECT kind, value, count(*) FROM movie_tags
WHERE kind IN ('keyword', 'genre', 'language') GROUP BY kind, value;

CREATE TABLE show_tag_counts (
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  titles INTEGER NOT NULL CHECK (titles > 0),
  PRIMARY KEY (kind, value)
) WITHOUT ROWID;
INSERT INTO show_tag_counts (kind, value, titles)
SELECT kind, value, count(*) FROM show_tags
WHERE kind IN ('keyword', 'genre', 'language') GROUP BY kind, value;

CREATE TABLE related_checked_titles (
  kind TEXT PRIMARY KEY CHECK (kind IN ('movie', 'show')),
  titles INTEGER NOT NULL CHECK (titles >= 0)
) WITHOUT ROWID;
INSERT INTO related_checked_titles (kind, titles)
SELECT 'movie', count(*) FROM movies WHERE related_checked_at IS NOT NULL
UNION ALL SELECT 'show', count(*) FROM shows WHERE related_checked_at IS NOT NULL;

-- Titles sharing a tag come with their rank from the index alone, not one
-- table seek per other title.
DROP INDEX movie_tags_value_idx;
CREATE INDEX movie_tags_value_idx ON movie_tags (kind, value, movie_id, rank);
DROP INDEX show_tags_value_idx;
CREATE INDEX show_tags_value_idx ON show_tags (kind, value, show_id, rank);

-- +begin
CREATE TRIGGER movie_tags_count_ai AFTER INSERT ON movie_tags
WHEN NEW.kind IN ('keyword', 'genre', 'language')
BEGIN
  INSERT INTO movie_tag_counts (kind, value, titles) VALUES (NEW.kind, NEW.value, 1)
  ON CONFLICT (kind, value) DO UPDATE SET titles = titles + 1;
END;
-- +end
-- +begin
CREATE TRIGGER movie_tags_count_ad AFTER DELETE ON movie_tags
WHEN OLD.kind IN ('keyword', 'genre', 'language')
BEGIN
  DELETE FROM movie_tag_counts WHERE kind = OLD.kind AND value = OLD.value AND titles = 1;
  UPDATE movie_tag_counts SET titles = titles - 1 WHERE kind = OLD.kind AND value = OLD.value;
END;
-- +end
-- +begin
CREATE TRIGGER movie_tags_count_au AFTER UPDATE OF kind, value ON movie_tags BEGIN
  DELETE FROM movie_tag_counts WHERE kind = OLD.kind AND value = OLD.value AND titles = 1
    AND OLD.kind IN ('keyword', 'genre', 'language');
  UPDATE movie_tag_counts SET titles = titles - 1 WHERE kind = OLD.kind AND value = OLD.value
    AND OLD.kind IN ('keyword', 'genre', 'language');
  INSERT INTO movie_tag_counts (kind, value, titles)
  SELECT NEW.kind, NEW.value, 1 WHERE NEW.kind IN ('keyword', 'genre', 'language')
  ON CONFLICT (kind, value) DO UPDATE SET titles = titles + 1;
END;
-- +end
-- +begin
CREATE TRIGGER show_tags_count_ai AFTER INSERT ON show_tags
WHEN NEW.kind IN ('keyword', 'genre', 'language')
BEGIN
  INSERT INTO show_tag_counts (kind, value, titles) VALUES (NEW.kind, NEW.value, 1)
  ON CONFLICT (kind, value) DO UPDATE SET titles = titles + 1;
END;
-- +end
-- +begin
CREATE TRIGGER show_tags_count_ad AFTER DELETE ON show_tags
WHEN OLD.kind IN ('keyword', 'genre', 'language')
BEGIN
  DELETE FROM show_tag_counts WHERE kind = OLD.kind AND value = OLD.value AND titles = 1;
  UPDATE show_tag_counts SET titles = titles - 1 WHERE kind = OLD.kind AND value = OLD.value;
END;
-- +end
-- +begin
CREATE TRIGGER show_tags_count_au AFTER UPDATE OF kind, value ON show_tags BEGIN
  DELETE FROM show_tag_counts WHERE kind = OLD.kind AND value = OLD.value AND titles = 1
    AND OLD.kind IN ('keyword', 'genre', 'language');
  UPDATE show_tag_counts SET titles = titles - 1 WHERE kind = OLD.kind AND value = OLD.value
    AND OLD.kind IN ('keyword', 'genre', 'language');
  INSERT INTO show_tag_counts (kind, value, titles)
  SELECT NEW.kind, NEW.value, 1 WHERE NEW.kind IN ('keyword', 'genre', 'language')
  ON CONFLICT (kind, value) DO UPDATE SET titles = titles + 1;
END;
-- +end

-- +begin
CREATE TRIGGER movies_related_checked_ai AFTER INSERT ON movies
WHEN NEW.related_checked_at IS NOT NULL
BEGIN
  UPDATE related_checked_titles SET titles = titles + 1 WHERE kind = 'movie';
END;
-- +end
-- +begin
CREATE TRIGGER movies_related_checked_au AFTER UPDATE OF related_checked_at ON movies
WHEN (OLD.related_checked_at IS NULL) <> (NEW.related_checked_at IS NULL)
BEGIN
  UPDATE related_checked_titles
  SET titles = titles + CASE WHEN NEW.related_checked_at IS NULL THEN -1 ELSE 1 END
  WHERE kind = 'movie';
END;
-- +end
-- +begin
CREATE TRIGGER movies_related_checked_ad AFTER DELETE ON movies
WHEN OLD.related_checked_at IS NOT NULL
BEGIN
  UPDATE related_checked_titles SET titles = titles - 1 WHERE kind = 'movie';
END;
-- +end
-- +begin
CREATE TRIGGER shows_related_checked_ai AFTER INSERT ON shows
WHEN NEW.related_checked_at IS NOT NULL
BEGIN
  UPDATE related_checked_titles SET titles = titles + 1 WHERE kind = 'show';
END;
-- +end
-- +begin
CREATE TRIGGER shows_related_checked_au AFTER UPDATE OF related_checked_at ON shows
WHEN (OLD.related_checked_at IS NULL) <> (NEW.related_checked_at IS NULL)
BEGIN
  UPDATE related_checked_titles
  SET titles = titles + CASE WHEN NEW.related_checked_at IS NULL THEN -1 ELSE 1 END
  WHERE kind = 'show';
END;
-- +end
-- +begin
CREATE TRIGGER shows_related_checked_ad AFTER DELETE ON shows
WHEN OLD.related_checked_at IS NOT NULL
BEGIN
  UPDATE related_checked_titles SET titles = titles - 1 WHERE kind = 'show';
END;
-- +end

-- +down
DROP TRIGGER shows_related_checked_ad;
DROP TRIGGER shows_related_checked_au;
DROP TRIGGER shows_related_checked_ai;
DROP TRIGGER movies_related_checked_ad;
DROP TRIGGER movies_related_checked_au;
DROP TRIGGER movies_related_checked_ai;
DROP TRIGGER show_tags_count_au;
DROP TRIGGER show_tags_count_ad;
DROP TRIGGER show_tags_count_ai;
DROP TRIGGER movie_tags_count_au;
DROP TRIGGER movie_tags_count_ad;
DROP TRIGGER movie_tags_count_ai;
DROP TABLE show_tag_counts;
DROP TABLE movie_tag_counts;
DROP INDEX show_tags_value_idx;
CREATE INDEX show_tags_value_idx ON show_tags (kind, value, show_id);
DROP INDEX movie_tags_value_idx;
CREATE INDEX movie_tags_value_idx ON movie_tags (kind, value, movie_id);
DROP TABLE related_checked_titles;
