-- +up
-- The Plex grant itself is a private file under the data folder;
-- credential_ref only names it.
CREATE TABLE plex_connections (
  id INTEGER PRIMARY KEY,
  machine_identifier TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL,
  credential_ref TEXT UNIQUE,
  owner_plex_id INTEGER NOT NULL CHECK (owner_plex_id > 0),
  server_version TEXT NOT NULL DEFAULT '',
  history_capability TEXT NOT NULL DEFAULT 'unknown'
    CHECK (history_capability IN ('available', 'unavailable', 'unknown')),
  authorized_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  generation INTEGER NOT NULL DEFAULT 1,
  sync_enabled INTEGER NOT NULL DEFAULT 0 CHECK (sync_enabled IN (0, 1)),
  problem TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE TABLE plex_user_links (
  connection_id INTEGER NOT NULL REFERENCES plex_connections(id) ON DELETE CASCADE,
  plex_user_id INTEGER NOT NULL CHECK (plex_user_id > 0),
  kind TEXT NOT NULL CHECK (kind IN ('owner', 'account', 'managed')),
  pms_account_id INTEGER CHECK (pms_account_id > 0),
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  PRIMARY KEY (connection_id, plex_user_id),
  UNIQUE (user_id, connection_id)
);

CREATE TABLE plex_library_links (
  connection_id INTEGER NOT NULL REFERENCES plex_connections(id) ON DELETE CASCADE,
  section_id INTEGER NOT NULL CHECK (section_id > 0),
  section_uuid TEXT NOT NULL,
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  PRIMARY KEY (connection_id, section_id)
);
CREATE INDEX plex_library_links_library_idx ON plex_library_links (library_id);

CREATE INDEX movies_library_imdb_idx ON movies (library_id, imdb_id);

-- Every change to the links or the grant moves the generation on, so a
-- preview made under the older configuration is known to be stale. The
-- link triggers also fire for links deleted by a cascade.
-- +begin
CREATE TRIGGER plex_user_links_deleted AFTER DELETE ON plex_user_links BEGIN
  UPDATE plex_connections SET generation = generation + 1 WHERE id = OLD.connection_id;
END;
-- +end

-- +begin
CREATE TRIGGER plex_library_links_deleted AFTER DELETE ON plex_library_links BEGIN
  UPDATE plex_connections SET generation = generation + 1 WHERE id = OLD.connection_id;
END;
-- +end

-- +begin
CREATE TRIGGER plex_connections_unauthorized AFTER UPDATE OF authorized_by ON plex_connections
WHEN NEW.authorized_by IS NULL AND OLD.authorized_by IS NOT NULL BEGIN
  UPDATE plex_connections SET generation = generation + 1 WHERE id = NEW.id;
END;
-- +end

-- +down
DROP TRIGGER plex_connections_unauthorized;
DROP TRIGGER plex_library_links_deleted;
DROP TRIGGER plex_user_links_deleted;
DROP INDEX movies_library_imdb_idx;
DROP INDEX plex_library_links_library_idx;
DROP TABLE plex_library_links;
DROP TABLE plex_user_links;
DROP TABLE plex_connections;
