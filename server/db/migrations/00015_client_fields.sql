-- +up
ALTER TABLE movies ADD COLUMN content_rating TEXT;
ALTER TABLE shows ADD COLUMN content_rating TEXT;
ALTER TABLE media_files ADD COLUMN dv_profile INTEGER;
ALTER TABLE sessions ADD COLUMN model TEXT NOT NULL DEFAULT '';

-- +down
ALTER TABLE sessions DROP COLUMN model;
ALTER TABLE media_files DROP COLUMN dv_profile;
ALTER TABLE shows DROP COLUMN content_rating;
ALTER TABLE movies DROP COLUMN content_rating;
