-- +up
-- Deleting an account removes its own AI key's record with it (ON DELETE
-- CASCADE), and the record was the only thing naming the key's file. The
-- trigger keeps the file's name, in the same transaction as the deletion,
-- so the AI core can remove the file once the account is gone.
CREATE TABLE ai_dropped_key_refs (
  key_ref TEXT NOT NULL PRIMARY KEY
) WITHOUT ROWID;

-- +begin
CREATE TRIGGER users_delete_ai_key BEFORE DELETE ON users BEGIN
  INSERT OR IGNORE INTO ai_dropped_key_refs (key_ref)
    SELECT key_ref FROM ai_keys WHERE user_id = OLD.id AND key_ref <> '';
END;
-- +end

-- +down
DROP TRIGGER users_delete_ai_key;
DROP TABLE ai_dropped_key_refs;
