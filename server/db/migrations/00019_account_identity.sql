-- +up
-- Account ids are never given out twice: statistics keep the ids of deleted
-- accounts, so the highest id ever used is kept here rather than read back
-- from users.
CREATE TABLE account_sequence (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  last_id INTEGER NOT NULL
);
-- Totals may name an account that is gone, whose id is above every id left
-- in users; those ids count as used too.
INSERT INTO account_sequence (singleton, last_id)
VALUES (1, max(
  coalesce((SELECT max(id) FROM users), 0),
  coalesce((SELECT max(user_id) FROM activity_daily), 0),
  coalesce((SELECT max(user_id) FROM activity_monthly), 0)));

-- +begin
CREATE TRIGGER users_identity AFTER INSERT ON users BEGIN
  SELECT RAISE(ABORT, 'account identity cannot be reused')
  WHERE NEW.id <= (SELECT last_id FROM account_sequence WHERE singleton = 1);
  UPDATE account_sequence SET last_id = NEW.id WHERE singleton = 1;
END;
-- +end

-- Runs before the account row goes, while plays still name their owner
-- (their user_id would otherwise be set to NULL by the delete).
-- +begin
CREATE TRIGGER users_delete_history BEFORE DELETE ON users BEGIN
  DELETE FROM plays WHERE user_id = OLD.id;
  DELETE FROM activity_daily WHERE user_id = OLD.id;
  DELETE FROM activity_monthly WHERE user_id = OLD.id;
END;
-- +end

-- +down
DROP TRIGGER users_delete_history;
DROP TRIGGER users_identity;
DROP TABLE account_sequence;
