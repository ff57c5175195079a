-- +up
-- A watched mark writes its queue rows in the mark's own transaction, so
-- every index a waiting row enters is written at each mark's commit. A
-- waiting row now enters only the due order and the one-waiting-row index;
-- finished rows, which only the purge and the outcome views read, are
-- indexed where they are done.
DROP INDEX plex_send_queue_user_idx;
DROP INDEX plex_send_queue_finished_idx;
DROP INDEX plex_send_queue_outcome_idx;
CREATE INDEX plex_send_queue_finished_idx ON plex_send_queue (finished_at)
  WHERE status = 'done';
CREATE INDEX plex_send_queue_outcome_idx
  ON plex_send_queue (user_id, connection_id, outcome, finished_at) WHERE status = 'done';

-- +down
DROP INDEX plex_send_queue_outcome_idx;
DROP INDEX plex_send_queue_finished_idx;
CREATE INDEX plex_send_queue_finished_idx ON plex_send_queue (status, finished_at);
CREATE INDEX plex_send_queue_user_idx ON plex_send_queue (user_id, status, due_at);
CREATE INDEX plex_send_queue_outcome_idx ON plex_send_queue (user_id, status, outcome, finished_at);
