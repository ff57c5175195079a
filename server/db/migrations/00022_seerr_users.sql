-- +up
ALTER TABLE users ADD COLUMN seerr_user_id INTEGER;

-- +down
ALTER TABLE users DROP COLUMN seerr_user_id;
