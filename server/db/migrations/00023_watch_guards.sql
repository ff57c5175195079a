-- +up
CREATE TABLE watch_revision (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  last INTEGER NOT NULL
);

-- Who decided a person's watch state of an item last, so that an import
-- never overwrites a local choice. An import-owned guard names its run.
CREATE TABLE watch_guards (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  item_type TEXT NOT NULL CHECK (item_type IN ('movie', 'episode')),
  item_id INTEGER NOT NULL,
  owner TEXT NOT NULL CHECK (owner IN ('local', 'import')),
  revision INTEGER NOT NULL,
  import_run INTEGER,
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  PRIMARY KEY (user_id, item_type, item_id),
  CHECK ((owner = 'import') = (import_run IS NOT NULL))
);
CREATE INDEX watch_guards_item_idx ON watch_guards (item_type, item_id);
CREATE INDEX watch_state_item_idx ON watch_state (item_type, item_id);

-- State left on items that no longer exist would be inherited by a new row
-- that reuses the id.
DELETE FROM watch_state
WHERE item_type = 'movie' AND NOT EXISTS (SELECT 1 FROM movies WHERE movies.id = watch_state.item_id);
DELETE FROM watch_state
WHERE item_type = 'episode' AND NOT EXISTS (SELECT 1 FROM episodes WHERE episodes.id = watch_state.item_id);
INSERT INTO watch_revision (singleton, last) VALUES (1, 1);
INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision, updated_at)
SELECT user_id, item_type, item_id, 'local', 1, updated_at FROM watch_state;

-- +begin
CREATE TRIGGER movies_delete_watch AFTER DELETE ON movies BEGIN
  DELETE FROM watch_state WHERE item_type = 'movie' AND item_id = OLD.id;
  DELETE FROM watch_guards WHERE item_type = 'movie' AND item_id = OLD.id;
END;
-- +end

-- +begin
CREATE TRIGGER episodes_delete_watch AFTER DELETE ON episodes BEGIN
  DELETE FROM watch_state WHERE item_type = 'episode' AND item_id = OLD.id;
  DELETE FROM watch_guards WHERE item_type = 'episode' AND item_id = OLD.id;
END;
-- +end

-- +down
-- Watch state stays as it is; only what this version made goes.
DROP TRIGGER episodes_delete_watch;
DROP TRIGGER movies_delete_watch;
DROP INDEX watch_state_item_idx;
DROP INDEX watch_guards_item_idx;
DROP TABLE watch_guards;
DROP TABLE watch_revision;
