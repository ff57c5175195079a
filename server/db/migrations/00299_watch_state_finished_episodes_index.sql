-- +up
-- The next-up row reads the shows a person finished episodes of lately, by
-- finish time. Over the (user_id, updated_at) index it read every row of the
-- window from the table, partway films included; this index leads with the
-- kind and the finish, so the read steps over the finished episodes alone
-- and needs no table row. (A partial index on the finished episodes drew
-- the planner away from the primary key in the statements that look up a
-- few episodes by id.)
CREATE INDEX watch_state_finished_idx ON watch_state (user_id, item_type, completed, updated_at, item_id);

-- +down
DROP INDEX watch_state_finished_idx;
