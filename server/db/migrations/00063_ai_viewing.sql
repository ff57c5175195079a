-- +up
-- Kept by the show's TMDB id and the place in it, in one language, so every
-- viewer at that place reads the same recap, whoever's key made it.
CREATE TABLE ai_recaps (
  show_tmdb_id INTEGER NOT NULL,
  season_number INTEGER NOT NULL,
  episode_number INTEGER NOT NULL,
  language TEXT NOT NULL,
  story TEXT NOT NULL,
  last_time TEXT NOT NULL,
  summaries INTEGER NOT NULL,
  made_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  PRIMARY KEY (show_tmdb_id, season_number, episode_number, language)
);

CREATE TABLE ai_tonight (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  answered INTEGER NOT NULL DEFAULT 0 CHECK (answered IN (0, 1)),
  list_id INTEGER REFERENCES media_lists(id) ON DELETE SET NULL,
  day TEXT NOT NULL DEFAULT '',
  evening INTEGER NOT NULL DEFAULT 0 CHECK (evening IN (0, 1)),
  picked_at TEXT,
  shortlist INTEGER NOT NULL DEFAULT 0,
  finished INTEGER NOT NULL DEFAULT 0,
  tried_day TEXT NOT NULL DEFAULT '',
  failure TEXT
);

CREATE TABLE ai_tonight_picks (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  rank INTEGER NOT NULL,
  media_type TEXT NOT NULL CHECK (media_type IN ('movie', 'tv')),
  tmdb_id INTEGER NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY (user_id, rank)
);

CREATE TABLE ai_tonight_asks (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  rank INTEGER NOT NULL,
  media_type TEXT NOT NULL CHECK (media_type IN ('movie', 'tv')),
  tmdb_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  year INTEGER NOT NULL DEFAULT 0,
  overview TEXT NOT NULL DEFAULT '',
  poster_path TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL,
  PRIMARY KEY (user_id, rank)
);

-- People named in a question are found by name without regard to case.
CREATE INDEX movie_cast_name_idx ON movie_cast (name COLLATE NOCASE);
CREATE INDEX show_cast_name_idx ON show_cast (name COLLATE NOCASE);

-- +down
DROP INDEX show_cast_name_idx;
DROP INDEX movie_cast_name_idx;
DROP TABLE ai_tonight_asks;
DROP TABLE ai_tonight_picks;
DROP TABLE ai_tonight;
DROP TABLE ai_recaps;
