-- +up
-- Only each group's newest converted play, with every column the count of
-- conversions reads.
CREATE INDEX plays_conversions_idx
  ON plays (started_at, user_id, library_id, group_latest, mode, quality, auto, reasons)
  WHERE group_latest = 1 AND mode != 'direct';
-- Few files are unreadable, so this stays small.
CREATE INDEX media_files_unreadable_idx ON media_files (library_id, path)
  WHERE probe_error IS NOT NULL;

-- +down
DROP INDEX media_files_unreadable_idx;
DROP INDEX plays_conversions_idx;
