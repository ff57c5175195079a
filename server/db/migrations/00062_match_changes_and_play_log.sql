-- +up
CREATE TABLE match_runs (
  id INTEGER PRIMARY KEY,
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  scope TEXT NOT NULL CHECK (scope IN ('unmatched', 'checks')),
  state TEXT NOT NULL CHECK (state IN ('running', 'stopping', 'stopped', 'done', 'failed')),
  started_at TEXT NOT NULL,
  finished_at TEXT,
  user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  user_name TEXT NOT NULL,
  key_json TEXT,
  files INTEGER NOT NULL DEFAULT 0,
  group_count INTEGER NOT NULL DEFAULT 0,
  groups_done INTEGER NOT NULL DEFAULT 0,
  current_group TEXT,
  tokens INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL,
  failure TEXT,
  discarded INTEGER NOT NULL DEFAULT 0,
  applied_at TEXT,
  applied_by TEXT,
  undone_at TEXT
);
CREATE INDEX match_runs_library_idx ON match_runs (library_id, id);

-- A change keeps no library of its own: it belongs to the library its files
-- are in now.
CREATE TABLE match_changes (
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  by_kind TEXT NOT NULL CHECK (by_kind IN ('hand', 'proposal', 'scan', 'rule', 'undo')),
  user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  user_name TEXT NOT NULL DEFAULT '',
  whose TEXT NOT NULL DEFAULT '',
  run_id INTEGER REFERENCES match_runs(id) ON DELETE SET NULL,
  batch TEXT NOT NULL,
  group_key TEXT NOT NULL,
  undoes INTEGER REFERENCES match_changes(id) ON DELETE SET NULL,
  undone_at TEXT,
  undone_by TEXT
);
CREATE INDEX match_changes_batch_idx ON match_changes (batch, group_key);
CREATE INDEX match_changes_run_idx ON match_changes (run_id) WHERE run_id IS NOT NULL;

-- Before and after by TMDB ids and numbers rather than rows, so an undo
-- works after a show was removed or folders moved.
CREATE TABLE match_change_files (
  change_id INTEGER NOT NULL REFERENCES match_changes(id) ON DELETE CASCADE,
  media_file_id INTEGER NOT NULL REFERENCES media_files(id) ON DELETE CASCADE,
  before_json TEXT NOT NULL,
  after_json TEXT NOT NULL,
  PRIMARY KEY (change_id, media_file_id)
);
CREATE INDEX match_change_files_file_idx ON match_change_files (media_file_id, change_id);

CREATE TABLE match_change_marks (
  change_id INTEGER NOT NULL REFERENCES match_changes(id) ON DELETE CASCADE,
  media_file_id INTEGER NOT NULL REFERENCES media_files(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  item_type TEXT NOT NULL CHECK (item_type IN ('movie', 'episode')),
  from_item INTEGER NOT NULL,
  to_item INTEGER NOT NULL,
  PRIMARY KEY (change_id, user_id, item_type, from_item)
);

CREATE TABLE match_checks (
  media_file_id INTEGER PRIMARY KEY REFERENCES media_files(id) ON DELETE CASCADE,
  failures TEXT NOT NULL,
  checked_at TEXT NOT NULL,
  accepted_at TEXT
);

CREATE TABLE match_proposals (
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL REFERENCES match_runs(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  verdict TEXT NOT NULL CHECK (verdict IN ('ready', 'look', 'unsure')),
  state TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'applied', 'dismissed')),
  body TEXT NOT NULL,
  change_id INTEGER REFERENCES match_changes(id) ON DELETE SET NULL
);
CREATE INDEX match_proposals_run_idx ON match_proposals (run_id, position);

-- A play's log starts before its plays row exists, so it is keyed by the
-- play's public id and leaves with the play by trigger.
CREATE TABLE play_log_plays (
  play TEXT PRIMARY KEY,
  started_at TEXT NOT NULL,
  next_n INTEGER NOT NULL DEFAULT 1,
  kept INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE play_log_lines (
  play TEXT NOT NULL REFERENCES play_log_plays(play) ON DELETE CASCADE,
  n INTEGER NOT NULL,
  at TEXT NOT NULL,
  level INTEGER NOT NULL DEFAULT 0,
  area TEXT NOT NULL,
  line TEXT NOT NULL,
  data TEXT,
  PRIMARY KEY (play, n)
) WITHOUT ROWID;

CREATE TABLE play_explanations (
  play_id INTEGER PRIMARY KEY REFERENCES plays(id) ON DELETE CASCADE,
  body TEXT NOT NULL,
  made_at TEXT NOT NULL
);

-- +begin
CREATE TRIGGER play_logs_leave_with_plays AFTER DELETE ON plays BEGIN
  DELETE FROM play_log_plays WHERE play = OLD.public_id;
END;
-- +end

-- +down
DROP TRIGGER play_logs_leave_with_plays;
DROP TABLE play_explanations;
DROP TABLE play_log_lines;
DROP TABLE play_log_plays;
DROP INDEX match_proposals_run_idx;
DROP TABLE match_proposals;
DROP TABLE match_checks;
DROP TABLE match_change_marks;
DROP INDEX match_change_files_file_idx;
DROP TABLE match_change_files;
DROP INDEX match_changes_run_idx;
DROP INDEX match_changes_batch_idx;
DROP TABLE match_changes;
DROP INDEX match_runs_library_idx;
DROP TABLE match_runs;
