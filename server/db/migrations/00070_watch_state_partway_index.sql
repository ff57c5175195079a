-- +up
-- Continue watching walks a person's partway rows newest first. Over the
-- (user_id, updated_at) index it also stepped over every finished row, so a
-- long history made the row slow; this index holds the partway rows alone.
CREATE INDEX watch_state_partway_idx ON watch_state (user_id, updated_at)
  WHERE completed = 0 AND position_ms > 0 AND hidden_at IS NULL;

-- +down
DROP INDEX watch_state_partway_idx;
