-- +up
ALTER TABLE live_tv_recordings ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0;
-- data is not checked to be JSON: text that is not a JSON object is passed
-- over rather than failing the upgrade.
UPDATE live_tv_recordings
SET bytes = coalesce(CAST(json_extract(data, '$.bytes') AS INTEGER), 0)
WHERE json_valid(data);
UPDATE live_tv_recordings
SET data = json_set(data,
  '$.new', CASE WHEN p.is_new <> 0 THEN json('true') ELSE json('false') END,
  '$.repeat', CASE WHEN p.is_repeat <> 0 THEN json('true') ELSE json('false') END,
  '$.categories', json(p.categories))
FROM live_tv_programmes AS p
WHERE live_tv_recordings.programme_id <> ''
  AND p.id = live_tv_recordings.programme_id
  AND CASE WHEN json_valid(live_tv_recordings.data)
        THEN json_type(live_tv_recordings.data) END = 'object'
  AND json_valid(p.categories);
CREATE INDEX live_tv_recording_section_bytes ON live_tv_recordings (section, bytes);

-- +down
DROP INDEX live_tv_recording_section_bytes;
UPDATE live_tv_recordings SET data = json_remove(data, '$.new', '$.repeat', '$.categories')
WHERE json_valid(data);
ALTER TABLE live_tv_recordings DROP COLUMN bytes;
