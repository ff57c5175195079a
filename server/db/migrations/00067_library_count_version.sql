-- +up
-- A counter that every change the library counts depend on raises, so the
-- counts can be kept until it moves instead of being recounted per request.
CREATE TABLE change_versions (
  name TEXT PRIMARY KEY,
  version INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
INSERT INTO change_versions (name) VALUES ('library_counts');

-- +begin
CREATE TRIGGER media_files_counts_ai AFTER INSERT ON media_files BEGIN
  UPDATE change_versions SET version = version + 1 WHERE name = 'library_counts';
END;
-- +end
-- +begin
CREATE TRIGGER media_files_counts_au
AFTER UPDATE OF library_id, path, status, extra_kind, match_status, match_ignored ON media_files
BEGIN
  UPDATE change_versions SET version = version + 1 WHERE name = 'library_counts';
END;
-- +end
-- +begin
CREATE TRIGGER media_files_counts_ad AFTER DELETE ON media_files BEGIN
  UPDATE change_versions SET version = version + 1 WHERE name = 'library_counts';
END;
-- +end
-- +begin
CREATE TRIGGER library_folders_counts_ai AFTER INSERT ON library_folders BEGIN
  UPDATE change_versions SET version = version + 1 WHERE name = 'library_counts';
END;
-- +end
-- +begin
CREATE TRIGGER library_folders_counts_au AFTER UPDATE OF library_id, path ON library_folders BEGIN
  UPDATE change_versions SET version = version + 1 WHERE name = 'library_counts';
END;
-- +end
-- +begin
CREATE TRIGGER library_folders_counts_ad AFTER DELETE ON library_folders BEGIN
  UPDATE change_versions SET version = version + 1 WHERE name = 'library_counts';
END;
-- +end
-- +begin
CREATE TRIGGER libraries_counts_ai AFTER INSERT ON libraries BEGIN
  UPDATE change_versions SET version = version + 1 WHERE name = 'library_counts';
END;
-- +end
-- +begin
CREATE TRIGGER libraries_counts_ad AFTER DELETE ON libraries BEGIN
  UPDATE change_versions SET version = version + 1 WHERE name = 'library_counts';
END;
-- +end

-- +down
DROP TRIGGER libraries_counts_ad;
DROP TRIGGER libraries_counts_ai;
DROP TRIGGER library_folders_counts_ad;
DROP TRIGGER library_folders_counts_au;
DROP TRIGGER library_folders_counts_ai;
DROP TRIGGER media_files_counts_ad;
DROP TRIGGER media_files_counts_au;
DROP TRIGGER media_files_counts_ai;
DROP TABLE change_versions;
