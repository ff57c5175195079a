-- +up
-- A watched mark linked to Plex wrote its pending mark into a table of its
-- own: one page more at every mark's commit than the same mark with no
-- link. The pending mark now rides on the person's guard of the item,
-- which the mark writes anyway, and the watch revision's row (also written
-- at every mark) counts the marks made since the last spread: the spread
-- reads the guards only when that count is not 0, oldest mark first by
-- send_order. plex_send_marks stays as a view of the pending marks.
ALTER TABLE watch_guards ADD COLUMN send_kind TEXT CHECK (send_kind IN ('play', 'mark'));
ALTER TABLE watch_guards ADD COLUMN send_revision INTEGER;
ALTER TABLE watch_guards ADD COLUMN send_changed_at TEXT;
ALTER TABLE watch_guards ADD COLUMN send_queued_at TEXT;
ALTER TABLE watch_guards ADD COLUMN send_due_at TEXT;
ALTER TABLE watch_guards ADD COLUMN send_servers TEXT;
ALTER TABLE watch_guards ADD COLUMN send_order INTEGER;
ALTER TABLE watch_revision ADD COLUMN send_marks INTEGER NOT NULL DEFAULT 0;

-- The marks still pending become their waiting rows, as a pass would.
INSERT OR REPLACE INTO plex_send_queue (connection_id, user_id, plex_user_id, item_type, item_id,
                                        kind, revision, changed_at, queued_at, due_at)
SELECT s.value ->> 0, m.user_id, s.value ->> 1, m.item_type, m.item_id, m.kind, m.revision,
       m.changed_at, m.queued_at, m.due_at
FROM plex_send_marks m, json_each(m.servers) s
WHERE EXISTS (SELECT 1 FROM plex_connections c WHERE c.id = s.value ->> 0)
ORDER BY m.id, s.key;
DROP TABLE plex_send_marks;

CREATE VIEW plex_send_marks AS
SELECT send_order AS id, user_id, item_type, item_id, send_kind AS kind, send_revision AS revision,
       send_changed_at AS changed_at, send_queued_at AS queued_at, send_due_at AS due_at,
       send_servers AS servers
FROM watch_guards WHERE send_servers IS NOT NULL;

-- +down
DROP VIEW plex_send_marks;
CREATE TABLE plex_send_marks (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  item_type TEXT NOT NULL CHECK (item_type IN ('movie', 'episode')),
  item_id INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('play', 'mark')),
  revision INTEGER NOT NULL,
  changed_at TEXT NOT NULL,
  queued_at TEXT NOT NULL,
  due_at TEXT NOT NULL,
  servers TEXT NOT NULL CHECK (json_valid(servers))
);
INSERT INTO plex_send_marks (user_id, item_type, item_id, kind, revision, changed_at, queued_at,
                             due_at, servers)
SELECT user_id, item_type, item_id, send_kind, send_revision, send_changed_at, send_queued_at,
       send_due_at, send_servers
FROM watch_guards WHERE send_servers IS NOT NULL ORDER BY send_order;
ALTER TABLE watch_revision DROP COLUMN send_marks;
ALTER TABLE watch_guards DROP COLUMN send_order;
ALTER TABLE watch_guards DROP COLUMN send_servers;
ALTER TABLE watch_guards DROP COLUMN send_due_at;
ALTER TABLE watch_guards DROP COLUMN send_queued_at;
ALTER TABLE watch_guards DROP COLUMN send_changed_at;
ALTER TABLE watch_guards DROP COLUMN send_revision;
ALTER TABLE watch_guards DROP COLUMN send_kind;
