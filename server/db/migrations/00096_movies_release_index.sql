-- +up
-- A library's recently released movies walk this index newest release
-- first and stop after the row, instead of grouping and sorting every
-- movie of the library.
CREATE INDEX movies_library_release_idx ON movies (library_id, release_date);

-- +down
DROP INDEX movies_library_release_idx;
