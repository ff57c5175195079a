-- +up
-- A next episode offered on Continue watching has no watch_state row to
-- hide, so the show itself is hidden until one of its episodes is played
-- or marked.
CREATE TABLE continue_hidden_shows (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  show_id INTEGER NOT NULL REFERENCES shows(id) ON DELETE CASCADE,
  hidden_at TEXT NOT NULL,
  PRIMARY KEY (user_id, show_id)
) WITHOUT ROWID;
CREATE INDEX continue_hidden_shows_show_idx ON continue_hidden_shows (show_id);

-- Announced first episodes of a new season, for Continue watching.
CREATE INDEX episode_arrivals_premiere_idx ON episode_arrivals (arrived_at)
  WHERE quiet = 0 AND number = 1 AND season > 1;

-- +down
DROP INDEX episode_arrivals_premiere_idx;
DROP INDEX continue_hidden_shows_show_idx;
DROP TABLE continue_hidden_shows;
