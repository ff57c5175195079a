-- +up
CREATE INDEX plays_media_file_idx ON plays (media_file_id);
CREATE INDEX watch_state_media_file_idx ON watch_state (media_file_id);
CREATE INDEX problems_media_file_idx ON problems (media_file_id);
-- The unique (library_id, tmdb_id) pair puts tmdb_id second, so lookups
-- across libraries need their own index.
CREATE INDEX movies_tmdb_idx ON movies (tmdb_id);
CREATE INDEX shows_tmdb_idx ON shows (tmdb_id);

-- +down
DROP INDEX shows_tmdb_idx;
DROP INDEX movies_tmdb_idx;
DROP INDEX problems_media_file_idx;
DROP INDEX watch_state_media_file_idx;
DROP INDEX plays_media_file_idx;
