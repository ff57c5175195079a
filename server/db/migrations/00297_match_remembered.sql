-- +up
-- What a change remembered for a folder (its title, or a season's line-up),
-- by the batch of the decision that made it, so undoing the change forgets
-- it again. from_season is NULL for a title.
CREATE TABLE match_remembered (
  batch TEXT NOT NULL,
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  folder TEXT NOT NULL,
  tmdb_id INTEGER NOT NULL,
  from_season INTEGER,
  from_episode INTEGER
);
CREATE INDEX match_remembered_batch_idx ON match_remembered (batch);
CREATE INDEX match_remembered_library_idx ON match_remembered (library_id);

-- +down
DROP INDEX match_remembered_library_idx;
DROP INDEX match_remembered_batch_idx;
DROP TABLE match_remembered;
