-- +up
ALTER TABLE libraries ADD COLUMN last_scan_error TEXT;
ALTER TABLE libraries ADD COLUMN last_scan_error_at TEXT;

-- +down
ALTER TABLE libraries DROP COLUMN last_scan_error_at;
ALTER TABLE libraries DROP COLUMN last_scan_error;
