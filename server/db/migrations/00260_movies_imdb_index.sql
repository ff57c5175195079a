-- +up
-- Imports find the library's movies by IMDb id alone, in any library.
CREATE INDEX movies_imdb_idx ON movies (imdb_id) WHERE imdb_id IS NOT NULL;

-- +down
DROP INDEX movies_imdb_idx;
