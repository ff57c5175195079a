-- +up
-- Files found after a library's first scan count as added when they were
-- found, not at their (older) date on disk. Left alone: files of the first
-- scan, files found more than two weeks ago, files already dated within a
-- day of being found, and files that look moved (a missing file of the same
-- library with the same size and modification time), which keep their date.
UPDATE media_files
SET added_at = first_seen_at
WHERE first_seen_at >= strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-14 days')
  AND added_at < strftime('%Y-%m-%dT%H:%M:%fZ', first_seen_at, '-1 day')
  AND first_seen_at > (
    SELECT strftime('%Y-%m-%dT%H:%M:%fZ', min(first_scan.first_seen_at), '+1 day')
    FROM media_files AS first_scan
    WHERE first_scan.library_id = media_files.library_id)
  AND NOT EXISTS (
    SELECT 1 FROM media_files AS twin
    WHERE twin.library_id = media_files.library_id
      AND twin.id <> media_files.id
      AND twin.status = 'missing'
      AND twin.size = media_files.size
      AND twin.mtime = media_files.mtime);

-- +down
-- The earlier dates are not kept anywhere, so nothing is put back.
SELECT 1;
