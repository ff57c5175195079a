-- +up
-- A file FFmpeg reads as a playlist (its container "hls" or "concat") gets
-- no seek thumbnails: it would lead FFmpeg to the files it names. The work
-- list and its counts read the container from the index too.
DROP INDEX media_files_trickplay_idx;
CREATE INDEX media_files_trickplay_idx
  ON media_files (status, extra_kind, first_seen_at, id, duration_ms, video_codec, size, mtime,
                  container);

-- +down
DROP INDEX media_files_trickplay_idx;
CREATE INDEX media_files_trickplay_idx
  ON media_files (status, extra_kind, first_seen_at, id, duration_ms, video_codec, size, mtime);
