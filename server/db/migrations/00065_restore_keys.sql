-- +up
CREATE TABLE restore_keys (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  credential_id BLOB NOT NULL UNIQUE,
  public_key BLOB NOT NULL,
  algorithm INTEGER NOT NULL,
  origin TEXT NOT NULL,
  rp_id TEXT NOT NULL,
  sign_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  last_used_at TEXT
);
CREATE INDEX restore_keys_user_idx ON restore_keys (user_id);

-- Every device sign-in that has held the key. Any of those phones may still
-- hold it, so the key ends with any one of them.
CREATE TABLE restore_key_sessions (
  key_id INTEGER NOT NULL REFERENCES restore_keys(id) ON DELETE CASCADE,
  session_hash TEXT NOT NULL REFERENCES sessions(token_hash) ON DELETE CASCADE,
  PRIMARY KEY (key_id, session_hash)
) WITHOUT ROWID;
CREATE INDEX restore_key_sessions_session_idx ON restore_key_sessions (session_hash);

-- +begin
CREATE TRIGGER restore_key_sessions_end AFTER DELETE ON restore_key_sessions BEGIN
  DELETE FROM restore_keys WHERE id = OLD.key_id;
END;
-- +end

-- +down
DROP TRIGGER restore_key_sessions_end;
DROP INDEX restore_key_sessions_session_idx;
DROP TABLE restore_key_sessions;
DROP INDEX restore_keys_user_idx;
DROP TABLE restore_keys;
