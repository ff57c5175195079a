-- +up
-- A library's recently added movies walk every present movie file newest
-- first and stop after the page: a movie's newest file may sit in another
-- library, so the walk cannot keep to the library's own files. Episode
-- files (no movie) stay out of the index.
CREATE INDEX media_files_movie_added_idx ON media_files (status, added_at, movie_id)
  WHERE movie_id IS NOT NULL;

-- +down
DROP INDEX media_files_movie_added_idx;
