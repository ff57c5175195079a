-- +up
-- The one row of the AI features' server-wide switches; everything is off
-- until an admin turns AI on. No key is ever stored in the database.
CREATE TABLE ai_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
  turned_on_at TEXT NOT NULL DEFAULT '',
  own_keys INTEGER NOT NULL DEFAULT 1 CHECK (own_keys IN (0, 1)),
  monthly_tokens INTEGER NOT NULL DEFAULT 5000000 CHECK (monthly_tokens >= 0),
  share_percent INTEGER NOT NULL DEFAULT 20 CHECK (share_percent BETWEEN 1 AND 100),
  limit_reached_at TEXT NOT NULL DEFAULT ''
);
INSERT INTO ai_settings (id) VALUES (1);

-- A feature with no row is on.
CREATE TABLE ai_feature_switches (
  feature TEXT NOT NULL PRIMARY KEY,
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1))
) WITHOUT ROWID;

CREATE TABLE ai_access (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  access TEXT NOT NULL CHECK (access IN ('none', 'own', 'server'))
);

CREATE TABLE ai_user_switches (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  feature TEXT NOT NULL,
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
  PRIMARY KEY (user_id, feature)
) WITHOUT ROWID;

-- A key's record, never the key: key_ref names its file in the key store.
CREATE TABLE ai_keys (
  id INTEGER PRIMARY KEY,
  whose TEXT NOT NULL CHECK (whose IN ('own', 'server')),
  user_id INTEGER UNIQUE REFERENCES users(id) ON DELETE CASCADE,
  key_ref TEXT NOT NULL UNIQUE,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  model_name TEXT NOT NULL,
  pictures INTEGER NOT NULL DEFAULT 0 CHECK (pictures IN (0, 1)),
  forms INTEGER NOT NULL DEFAULT 0 CHECK (forms IN (0, 1)),
  last4 TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL DEFAULT '',
  added_at TEXT NOT NULL,
  last_used_at TEXT NOT NULL DEFAULT '',
  refused_at TEXT NOT NULL DEFAULT '',
  refusal TEXT NOT NULL DEFAULT '',
  CHECK ((whose = 'server') = (user_id IS NULL))
);
CREATE UNIQUE INDEX ai_keys_server_idx ON ai_keys (whose) WHERE whose = 'server';

-- Counts only: never what was sent or what came back. A deleted account's
-- rows stay in the server key's totals.
CREATE TABLE ai_calls (
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  whose TEXT NOT NULL CHECK (whose IN ('own', 'server')),
  feature TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write_tokens INTEGER NOT NULL DEFAULT 0,
  outcome TEXT NOT NULL,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  run TEXT NOT NULL DEFAULT ''
);
CREATE INDEX ai_calls_whose_at_idx ON ai_calls (whose, at);
CREATE INDEX ai_calls_user_at_idx ON ai_calls (user_id, at);

-- +down
DROP INDEX ai_calls_user_at_idx;
DROP INDEX ai_calls_whose_at_idx;
DROP TABLE ai_calls;
DROP INDEX ai_keys_server_idx;
DROP TABLE ai_keys;
DROP TABLE ai_user_switches;
DROP TABLE ai_access;
DROP TABLE ai_feature_switches;
DROP TABLE ai_settings;
