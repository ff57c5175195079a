-- +up
ALTER TABLE media_lists ADD COLUMN remove_watched INTEGER NOT NULL DEFAULT 0;
ALTER TABLE media_list_entries ADD COLUMN added_at TEXT;
-- Only saved entries carry added_at: a title is on a watchlist once, while
-- an imported list may hold a title twice.
CREATE UNIQUE INDEX media_list_entries_saved_idx ON media_list_entries (list_id, media_type, tmdb_id)
  WHERE added_at IS NOT NULL;

-- +down
DROP INDEX media_list_entries_saved_idx;
ALTER TABLE media_list_entries DROP COLUMN added_at;
ALTER TABLE media_lists DROP COLUMN remove_watched;
