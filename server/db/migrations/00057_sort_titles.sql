-- +up
ALTER TABLE movies ADD COLUMN sort_title TEXT NOT NULL DEFAULT '';
ALTER TABLE shows ADD COLUMN sort_title TEXT NOT NULL DEFAULT '';
-- Only the few titles with a sort title of their own, read on every sort by
-- name.
CREATE INDEX movies_sort_title_idx ON movies (id, sort_title) WHERE sort_title <> '';
CREATE INDEX shows_sort_title_idx ON shows (id, sort_title) WHERE sort_title <> '';

-- +down
DROP INDEX shows_sort_title_idx;
DROP INDEX movies_sort_title_idx;
ALTER TABLE shows DROP COLUMN sort_title;
ALTER TABLE movies DROP COLUMN sort_title;
