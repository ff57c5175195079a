-- +up
-- The guide names the latest end of any programme at every request: an
-- index answers it in a few steps where the table would be read whole.
CREATE INDEX live_tv_programme_end ON live_tv_programmes (end_at);
-- The window and now-and-next reads test each candidate's end: with the
-- end in the index, only the programmes that overlap are read from the
-- table.
DROP INDEX live_tv_programme_window;
CREATE INDEX live_tv_programme_window ON live_tv_programmes (channel_id, start_at, end_at);

-- +down
DROP INDEX live_tv_programme_end;
DROP INDEX live_tv_programme_window;
CREATE INDEX live_tv_programme_window ON live_tv_programmes (channel_id, start_at);
