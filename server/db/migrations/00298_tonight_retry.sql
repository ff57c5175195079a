-- +up
-- A day whose picks failed only because the provider was busy or out of
-- reach is tried again a while later, a few times: when and how often it
-- failed are kept with the day, so a restart in between still tries again.
ALTER TABLE ai_tonight ADD COLUMN retry_tries INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ai_tonight ADD COLUMN retry_after TEXT;

-- +down
ALTER TABLE ai_tonight DROP COLUMN retry_after;
ALTER TABLE ai_tonight DROP COLUMN retry_tries;
