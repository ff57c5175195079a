-- +up
ALTER TABLE plex_user_links ADD COLUMN send_watched INTEGER NOT NULL DEFAULT 0
  CHECK (send_watched IN (0, 1));
ALTER TABLE plex_user_links ADD COLUMN send_set_by INTEGER REFERENCES users(id) ON DELETE SET NULL;
ALTER TABLE plex_user_links ADD COLUMN send_set_at TEXT NOT NULL DEFAULT '';

CREATE TABLE plex_send_preferences (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  off INTEGER NOT NULL DEFAULT 0 CHECK (off IN (0, 1)),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

-- Written in the same transaction as the mark itself, so a mark that rolls
-- back queues nothing. No row holds a title.
CREATE TABLE plex_send_queue (
  id INTEGER PRIMARY KEY,
  connection_id INTEGER NOT NULL REFERENCES plex_connections(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  plex_user_id INTEGER NOT NULL,
  item_type TEXT NOT NULL CHECK (item_type IN ('movie', 'episode')),
  item_id INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('play', 'mark')),
  revision INTEGER NOT NULL,
  changed_at TEXT NOT NULL,
  queued_at TEXT NOT NULL,
  due_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  attempted_at TEXT NOT NULL DEFAULT '',
  attempt_views TEXT NOT NULL DEFAULT '',
  lease_until TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'waiting' CHECK (status IN ('waiting', 'sending', 'done')),
  outcome TEXT NOT NULL DEFAULT '',
  plex_keys TEXT NOT NULL DEFAULT '',
  sent_at TEXT NOT NULL DEFAULT '',
  finished_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX plex_send_queue_due_idx ON plex_send_queue (status, due_at);
CREATE INDEX plex_send_queue_finished_idx ON plex_send_queue (status, finished_at);
CREATE INDEX plex_send_queue_user_idx ON plex_send_queue (user_id, status, due_at);
CREATE INDEX plex_send_queue_outcome_idx ON plex_send_queue (user_id, status, outcome, finished_at);
-- One waiting row per person, item and server: a later change replaces it.
CREATE UNIQUE INDEX plex_send_queue_waiting_idx
  ON plex_send_queue (user_id, item_type, item_id, connection_id)
  WHERE status = 'waiting';

CREATE TABLE plex_send_counts (
  connection_id INTEGER NOT NULL REFERENCES plex_connections(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  sent INTEGER NOT NULL DEFAULT 0,
  already_watched INTEGER NOT NULL DEFAULT 0,
  not_on_plex INTEGER NOT NULL DEFAULT 0,
  needs_closer_match INTEGER NOT NULL DEFAULT 0,
  no_access INTEGER NOT NULL DEFAULT 0,
  couldnt_send INTEGER NOT NULL DEFAULT 0,
  dropped INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (connection_id, user_id)
);
CREATE INDEX plex_send_counts_user_idx ON plex_send_counts (user_id);

-- Rating keys belong to the Plex server, so one index serves everyone.
CREATE TABLE plex_item_index (
  connection_id INTEGER NOT NULL REFERENCES plex_connections(id) ON DELETE CASCADE,
  source_epoch TEXT NOT NULL,
  section_id INTEGER NOT NULL,
  rating_key INTEGER NOT NULL,
  library_id INTEGER NOT NULL,
  item_type TEXT NOT NULL CHECK (item_type IN ('movie', 'episode')),
  item_id INTEGER NOT NULL,
  match TEXT NOT NULL CHECK (match IN ('exact', 'edition', 'doubt')),
  fingerprint TEXT NOT NULL,
  PRIMARY KEY (connection_id, section_id, rating_key, item_type, item_id)
);
CREATE INDEX plex_item_index_item_idx ON plex_item_index (item_type, item_id);

CREATE TABLE plex_item_index_sections (
  connection_id INTEGER NOT NULL REFERENCES plex_connections(id) ON DELETE CASCADE,
  section_id INTEGER NOT NULL,
  section_uuid TEXT NOT NULL,
  library_id INTEGER NOT NULL,
  source_epoch TEXT NOT NULL,
  read_at TEXT NOT NULL,
  PRIMARY KEY (connection_id, section_id)
);

-- +down
DROP TABLE plex_item_index_sections;
DROP INDEX plex_item_index_item_idx;
DROP TABLE plex_item_index;
DROP INDEX plex_send_counts_user_idx;
DROP TABLE plex_send_counts;
DROP INDEX plex_send_queue_waiting_idx;
DROP INDEX plex_send_queue_outcome_idx;
DROP INDEX plex_send_queue_user_idx;
DROP INDEX plex_send_queue_finished_idx;
DROP INDEX plex_send_queue_due_idx;
DROP TABLE plex_send_queue;
DROP TABLE plex_send_preferences;
ALTER TABLE plex_user_links DROP COLUMN send_set_at;
ALTER TABLE plex_user_links DROP COLUMN send_set_by;
ALTER TABLE plex_user_links DROP COLUMN send_watched;
