-- +up
-- A watched mark used to write one queue row for each server the person's
-- links send to, and each row entered the queue's table and two indexes in
-- the mark's own transaction. A mark now writes one row here, naming those
-- links as they are at the mark ([connection, Plex person] pairs), into a
-- table with no index but its key: one page a mark. Anything that reads or
-- changes waiting rows first spreads these into plex_send_queue, in the
-- order they were made, so a later mark replaces a waiting row as before;
-- the send worker does so at the start of every pass.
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

-- +down
DROP TABLE plex_send_marks;
