-- +up
ALTER TABLE watch_state ADD COLUMN hidden_at TEXT;

-- +down
ALTER TABLE watch_state DROP COLUMN hidden_at;
