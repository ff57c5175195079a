-- +up
ALTER TABLE movies ADD COLUMN poster_tmdb TEXT;
ALTER TABLE movies ADD COLUMN poster_source TEXT NOT NULL DEFAULT '';
ALTER TABLE shows ADD COLUMN poster_tmdb TEXT;
ALTER TABLE shows ADD COLUMN poster_source TEXT NOT NULL DEFAULT '';
ALTER TABLE seasons ADD COLUMN poster_tmdb TEXT;
ALTER TABLE seasons ADD COLUMN poster_source TEXT NOT NULL DEFAULT '';

-- +down
-- Put TMDB's own poster back where an admin's choice is shown.
UPDATE seasons SET poster_path = poster_tmdb WHERE poster_source <> '';
UPDATE shows SET poster_path = poster_tmdb WHERE poster_source <> '';
UPDATE movies SET poster_path = poster_tmdb WHERE poster_source <> '';
ALTER TABLE seasons DROP COLUMN poster_source;
ALTER TABLE seasons DROP COLUMN poster_tmdb;
ALTER TABLE shows DROP COLUMN poster_source;
ALTER TABLE shows DROP COLUMN poster_tmdb;
ALTER TABLE movies DROP COLUMN poster_source;
ALTER TABLE movies DROP COLUMN poster_tmdb;
