-- +up
ALTER TABLE media_files ADD COLUMN added_at TEXT NOT NULL DEFAULT '';
-- A file already known counts as added at its date on disk, or at the time a
-- scan first found it when the disk date is later. Both are time text, so
-- the smaller text is the earlier time.
UPDATE media_files SET added_at = min(mtime, first_seen_at);
CREATE INDEX media_files_added_idx ON media_files (library_id, status, added_at);

-- +down
DROP INDEX media_files_added_idx;
ALTER TABLE media_files DROP COLUMN added_at;
