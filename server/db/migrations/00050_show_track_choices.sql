-- +up
-- Keyed by the show's TMDB id, so the choice outlives a rematch and covers
-- the show in every library.
CREATE TABLE show_track_choices (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  tmdb_id INTEGER NOT NULL,
  audio_language TEXT,
  subtitle_language TEXT,
  subtitle_off INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  PRIMARY KEY (user_id, tmdb_id)
) WITHOUT ROWID;

-- +down
DROP TABLE show_track_choices;
