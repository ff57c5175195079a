-- +up
-- Trailer files are kept as file rows too. extra_kind has no CHECK, so later
-- kinds of extras need no table rebuild.
ALTER TABLE media_files ADD COLUMN extra_kind TEXT;
ALTER TABLE media_files ADD COLUMN extra_of INTEGER REFERENCES movies(id) ON DELETE SET NULL;
CREATE INDEX media_files_extra_of_idx ON media_files (extra_of) WHERE extra_of IS NOT NULL;
-- extra_kind comes right after the equality columns, so a seek on
-- extra_kind IS NULL skips trailers without reading their rows (and probes).
DROP INDEX media_files_library_status_idx;
CREATE INDEX media_files_library_status_idx ON media_files (library_id, status, extra_kind);
DROP INDEX media_files_match_idx;
CREATE INDEX media_files_match_idx ON media_files (library_id, match_status, extra_kind);
DROP INDEX media_files_trickplay_idx;
CREATE INDEX media_files_trickplay_idx
  ON media_files (status, extra_kind, first_seen_at, id, duration_ms, video_codec, size, mtime);

-- +down
DROP INDEX media_files_trickplay_idx;
CREATE INDEX media_files_trickplay_idx
  ON media_files (status, first_seen_at, id, duration_ms, video_codec, size, mtime);
DROP INDEX media_files_match_idx;
CREATE INDEX media_files_match_idx ON media_files (library_id, match_status);
DROP INDEX media_files_library_status_idx;
CREATE INDEX media_files_library_status_idx ON media_files (library_id, status);
DROP INDEX media_files_extra_of_idx;
-- Earlier versions know nothing of trailers and would take them for
-- library content.
DELETE FROM media_files WHERE extra_kind IS NOT NULL;
ALTER TABLE media_files DROP COLUMN extra_of;
ALTER TABLE media_files DROP COLUMN extra_kind;
