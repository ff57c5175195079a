-- +up
-- Each folder of a library is read as its own root. Scan time and error are
-- kept per folder, so one drive that is not mounted fails alone.
CREATE TABLE library_folders (
  id INTEGER PRIMARY KEY,
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  path TEXT NOT NULL UNIQUE,
  position INTEGER NOT NULL DEFAULT 0,
  last_scanned_at TEXT,
  last_scan_error TEXT,
  last_scan_error_at TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX library_folders_library_idx ON library_folders (library_id, position, id);

-- Every existing library's own folder becomes its first folder, with the
-- library's scan state. This runs before the trigger below exists.
INSERT INTO library_folders
  (library_id, path, position, last_scanned_at, last_scan_error, last_scan_error_at)
SELECT id, path, 0, last_scanned_at, last_scan_error, last_scan_error_at
FROM libraries
ORDER BY id;

-- Every library has its first folder from the moment it exists, however it
-- was made.
-- +begin
CREATE TRIGGER libraries_first_folder AFTER INSERT ON libraries BEGIN
  INSERT INTO library_folders (library_id, path) VALUES (NEW.id, NEW.path);
END;
-- +end

-- libraries.path mirrors the first folder; when it is changed in place the
-- folder row with the old path follows.
-- +begin
CREATE TRIGGER libraries_path_moved AFTER UPDATE OF path ON libraries
WHEN NEW.path IS NOT OLD.path BEGIN
  UPDATE library_folders
  SET path = NEW.path, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
  WHERE library_id = NEW.id AND path = OLD.path;
END;
-- +end

-- Scratch table of a library move: filled and emptied inside the move's
-- transaction, empty at every other time.
CREATE TABLE library_move_folds (
  item_type TEXT NOT NULL CHECK (item_type IN ('movie', 'episode')),
  from_id INTEGER NOT NULL,
  to_id INTEGER NOT NULL,
  PRIMARY KEY (item_type, from_id)
) WITHOUT ROWID;

-- +down
-- Each library keeps its first folder only: libraries.path still holds it.
DROP TABLE library_move_folds;
DROP TRIGGER libraries_path_moved;
DROP TRIGGER libraries_first_folder;
DROP INDEX library_folders_library_idx;
DROP TABLE library_folders;
