-- +up
-- A trigram index over each programme's search text (its title and episode
-- title folded to lower-case ASCII words), so a guide search reads the
-- programmes holding its words instead of every programme still to end.
-- Its rowid is the programme's. The text and what a search filters and
-- orders by (channel, start, end) are kept beside the index, unindexed, so
-- a search tests its candidates in these narrow rows and reads from the
-- wide programme rows only those it keeps; a row leaves by its rowid alone.
-- The index holds no positions (detail=none): a search asks for rows with
-- every trigram of its word and tests the word itself in the kept text, so
-- a save writes a third of what positions would cost.
CREATE VIRTUAL TABLE live_tv_programme_search USING fts5(
  search, channel_id UNINDEXED, start_at UNINDEXED, end_at UNINDEXED,
  tokenize='trigram remove_diacritics 1', columnsize=0, detail=none
);

INSERT INTO live_tv_programme_search (rowid, search, channel_id, start_at, end_at)
SELECT rowid, search, channel_id, start_at, end_at FROM live_tv_programmes;

-- A save writes its programmes one statement each inside one
-- transaction, and the index flushes what it holds at every statement of a
-- transaction that writes it: written from a trigger, each programme would
-- become a segment of its own, merged again and again. So the save brings
-- the index up to date once a batch (LiveTvGuideQueries::index_new_programmes);
-- a deleted programme leaves it here, in the statement that deletes it.
-- +begin
CREATE TRIGGER live_tv_programme_search_ad AFTER DELETE ON live_tv_programmes BEGIN
  DELETE FROM live_tv_programme_search WHERE rowid = OLD.rowid;
END;
-- +end

-- A word too short for the trigram index is tested on the shown channels'
-- programmes: with the search text in the window index that walk reads the
-- index alone, not every wide row. A save rewrites a row in place only when
-- its search text is unchanged, so the index entry is left as it is.
DROP INDEX live_tv_programme_window;
CREATE INDEX live_tv_programme_window ON live_tv_programmes (channel_id, start_at, end_at, search);

-- +down
DROP INDEX live_tv_programme_window;
CREATE INDEX live_tv_programme_window ON live_tv_programmes (channel_id, start_at, end_at);
DROP TRIGGER live_tv_programme_search_ad;
DROP TABLE live_tv_programme_search;
