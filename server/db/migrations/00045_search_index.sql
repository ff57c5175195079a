-- +up
-- Trigram indexes over the catalogue's titles: any run of three characters
-- finds a title, whatever its case or accents. title and original_title are
-- kept unindexed beside the words for searches with no letters or digits.
--
-- How words is made from the title (and, for movies and shows, a line feed
-- and the original title):
--   1. When the text holds one of the marks people leave out when they type
--      (- ' U+2019 . U+00B7 * /), a line feed and the text without those
--      marks is added, so "spiderman" finds "Spider-Man".
--   2. Two unit separators (0x1F, which no title holds) follow every space
--      and line feed, and lead the whole text, so a search of one or two
--      letters can ask for a word start, three characters in all.
-- The triggers write the expression inline: they are compiled into every
-- statement that writes the table, so they stay plain.
CREATE VIRTUAL TABLE movies_search USING fts5(
  title UNINDEXED, original_title UNINDEXED, words,
  tokenize='trigram remove_diacritics 1', columnsize=0
);
CREATE VIRTUAL TABLE shows_search USING fts5(
  title UNINDEXED, original_title UNINDEXED, words,
  tokenize='trigram remove_diacritics 1', columnsize=0
);
CREATE VIRTUAL TABLE episodes_search USING fts5(
  title UNINDEXED, words,
  tokenize='trigram remove_diacritics 1', columnsize=0
);

INSERT INTO movies_search (rowid, title, original_title, words)
SELECT id, title, original_title,
  x'1F1F' || replace(replace(
      CASE WHEN title || x'0A' || coalesce(original_title, '') GLOB '*[-''’.·*/]*'
        THEN title || x'0A' || coalesce(original_title, '') || x'0A' ||
          replace(replace(replace(replace(replace(replace(replace(title || x'0A' || coalesce(original_title, ''), '-', ''), '''', ''), '’', ''), '.', ''), '·', ''), '*', ''), '/', '')
        ELSE title || x'0A' || coalesce(original_title, '') END,
      ' ', x'201F1F'), x'0A', x'0A1F1F')
FROM movies;

INSERT INTO shows_search (rowid, title, original_title, words)
SELECT id, title, original_title,
  x'1F1F' || replace(replace(
      CASE WHEN title || x'0A' || coalesce(original_title, '') GLOB '*[-''’.·*/]*'
        THEN title || x'0A' || coalesce(original_title, '') || x'0A' ||
          replace(replace(replace(replace(replace(replace(replace(title || x'0A' || coalesce(original_title, ''), '-', ''), '''', ''), '’', ''), '.', ''), '·', ''), '*', ''), '/', '')
        ELSE title || x'0A' || coalesce(original_title, '') END,
      ' ', x'201F1F'), x'0A', x'0A1F1F')
FROM shows;

INSERT INTO episodes_search (rowid, title, words)
SELECT id, title,
  x'1F1F' || replace(replace(
      CASE WHEN title GLOB '*[-''’.·*/]*'
        THEN title || x'0A' ||
          replace(replace(replace(replace(replace(replace(replace(title, '-', ''), '''', ''), '’', ''), '.', ''), '·', ''), '*', ''), '/', '')
        ELSE title END,
      ' ', x'201F1F'), x'0A', x'0A1F1F')
FROM episodes;

-- +begin
CREATE TRIGGER movies_search_ai AFTER INSERT ON movies BEGIN
  INSERT OR REPLACE INTO movies_search (rowid, title, original_title, words)
  VALUES (NEW.id, NEW.title, NEW.original_title,
    x'1F1F' || replace(replace(
      CASE WHEN NEW.title || x'0A' || coalesce(NEW.original_title, '') GLOB '*[-''’.·*/]*'
        THEN NEW.title || x'0A' || coalesce(NEW.original_title, '') || x'0A' ||
          replace(replace(replace(replace(replace(replace(replace(NEW.title || x'0A' || coalesce(NEW.original_title, ''), '-', ''), '''', ''), '’', ''), '.', ''), '·', ''), '*', ''), '/', '')
        ELSE NEW.title || x'0A' || coalesce(NEW.original_title, '') END,
      ' ', x'201F1F'), x'0A', x'0A1F1F'));
END;
-- +end

-- Refreshing from TMDB rewrites titles, nearly always to the same text, so
-- the index is written only when one of them really changed.
-- +begin
CREATE TRIGGER movies_search_au AFTER UPDATE OF id, title, original_title ON movies
WHEN OLD.id IS NOT NEW.id OR OLD.title IS NOT NEW.title
  OR OLD.original_title IS NOT NEW.original_title BEGIN
  DELETE FROM movies_search WHERE rowid = OLD.id;
  INSERT OR REPLACE INTO movies_search (rowid, title, original_title, words)
  VALUES (NEW.id, NEW.title, NEW.original_title,
    x'1F1F' || replace(replace(
      CASE WHEN NEW.title || x'0A' || coalesce(NEW.original_title, '') GLOB '*[-''’.·*/]*'
        THEN NEW.title || x'0A' || coalesce(NEW.original_title, '') || x'0A' ||
          replace(replace(replace(replace(replace(replace(replace(NEW.title || x'0A' || coalesce(NEW.original_title, ''), '-', ''), '''', ''), '’', ''), '.', ''), '·', ''), '*', ''), '/', '')
        ELSE NEW.title || x'0A' || coalesce(NEW.original_title, '') END,
      ' ', x'201F1F'), x'0A', x'0A1F1F'));
END;
-- +end

-- +begin
CREATE TRIGGER movies_search_ad AFTER DELETE ON movies BEGIN
  DELETE FROM movies_search WHERE rowid = OLD.id;
END;
-- +end

-- +begin
CREATE TRIGGER shows_search_ai AFTER INSERT ON shows BEGIN
  INSERT OR REPLACE INTO shows_search (rowid, title, original_title, words)
  VALUES (NEW.id, NEW.title, NEW.original_title,
    x'1F1F' || replace(replace(
      CASE WHEN NEW.title || x'0A' || coalesce(NEW.original_title, '') GLOB '*[-''’.·*/]*'
        THEN NEW.title || x'0A' || coalesce(NEW.original_title, '') || x'0A' ||
          replace(replace(replace(replace(replace(replace(replace(NEW.title || x'0A' || coalesce(NEW.original_title, ''), '-', ''), '''', ''), '’', ''), '.', ''), '·', ''), '*', ''), '/', '')
        ELSE NEW.title || x'0A' || coalesce(NEW.original_title, '') END,
      ' ', x'201F1F'), x'0A', x'0A1F1F'));
END;
-- +end

-- +begin
CREATE TRIGGER shows_search_au AFTER UPDATE OF id, title, original_title ON shows
WHEN OLD.id IS NOT NEW.id OR OLD.title IS NOT NEW.title
  OR OLD.original_title IS NOT NEW.original_title BEGIN
  DELETE FROM shows_search WHERE rowid = OLD.id;
  INSERT OR REPLACE INTO shows_search (rowid, title, original_title, words)
  VALUES (NEW.id, NEW.title, NEW.original_title,
    x'1F1F' || replace(replace(
      CASE WHEN NEW.title || x'0A' || coalesce(NEW.original_title, '') GLOB '*[-''’.·*/]*'
        THEN NEW.title || x'0A' || coalesce(NEW.original_title, '') || x'0A' ||
          replace(replace(replace(replace(replace(replace(replace(NEW.title || x'0A' || coalesce(NEW.original_title, ''), '-', ''), '''', ''), '’', ''), '.', ''), '·', ''), '*', ''), '/', '')
        ELSE NEW.title || x'0A' || coalesce(NEW.original_title, '') END,
      ' ', x'201F1F'), x'0A', x'0A1F1F'));
END;
-- +end

-- +begin
CREATE TRIGGER shows_search_ad AFTER DELETE ON shows BEGIN
  DELETE FROM shows_search WHERE rowid = OLD.id;
END;
-- +end

-- +begin
CREATE TRIGGER episodes_search_ai AFTER INSERT ON episodes BEGIN
  INSERT OR REPLACE INTO episodes_search (rowid, title, words)
  VALUES (NEW.id, NEW.title,
    x'1F1F' || replace(replace(
      CASE WHEN NEW.title GLOB '*[-''’.·*/]*'
        THEN NEW.title || x'0A' ||
          replace(replace(replace(replace(replace(replace(replace(NEW.title, '-', ''), '''', ''), '’', ''), '.', ''), '·', ''), '*', ''), '/', '')
        ELSE NEW.title END,
      ' ', x'201F1F'), x'0A', x'0A1F1F'));
END;
-- +end

-- +begin
CREATE TRIGGER episodes_search_au AFTER UPDATE OF id, title ON episodes
WHEN OLD.id IS NOT NEW.id OR OLD.title IS NOT NEW.title BEGIN
  DELETE FROM episodes_search WHERE rowid = OLD.id;
  INSERT OR REPLACE INTO episodes_search (rowid, title, words)
  VALUES (NEW.id, NEW.title,
    x'1F1F' || replace(replace(
      CASE WHEN NEW.title GLOB '*[-''’.·*/]*'
        THEN NEW.title || x'0A' ||
          replace(replace(replace(replace(replace(replace(replace(NEW.title, '-', ''), '''', ''), '’', ''), '.', ''), '·', ''), '*', ''), '/', '')
        ELSE NEW.title END,
      ' ', x'201F1F'), x'0A', x'0A1F1F'));
END;
-- +end

-- +begin
CREATE TRIGGER episodes_search_ad AFTER DELETE ON episodes BEGIN
  DELETE FROM episodes_search WHERE rowid = OLD.id;
END;
-- +end

-- +down
DROP TRIGGER episodes_search_ad;
DROP TRIGGER episodes_search_au;
DROP TRIGGER episodes_search_ai;
DROP TRIGGER shows_search_ad;
DROP TRIGGER shows_search_au;
DROP TRIGGER shows_search_ai;
DROP TRIGGER movies_search_ad;
DROP TRIGGER movies_search_au;
DROP TRIGGER movies_search_ai;
DROP TABLE episodes_search;
DROP TABLE shows_search;
DROP TABLE movies_search;
