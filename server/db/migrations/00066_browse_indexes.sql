-- +up
-- Title pages of a library walk this index in title order and stop at the
-- page, instead of sorting every title of the library.
CREATE INDEX movies_library_title_idx ON movies (library_id, title COLLATE NOCASE, id);
CREATE INDEX shows_library_title_idx ON shows (library_id, title COLLATE NOCASE, id);
-- "Has a present file" probes answered from the index alone: a movie's
-- files, and an episode's file by its id.
CREATE INDEX media_files_movie_status_idx ON media_files (movie_id, status);
CREATE INDEX media_files_id_status_idx ON media_files (id, status);
-- A library's present size summed from the index alone.
CREATE INDEX media_files_library_size_idx ON media_files (library_id, status, extra_kind, size);

-- +down
DROP INDEX media_files_library_size_idx;
DROP INDEX media_files_id_status_idx;
DROP INDEX media_files_movie_status_idx;
DROP INDEX shows_library_title_idx;
DROP INDEX movies_library_title_idx;
