-- +up
-- The removal dialog counts a library's plays; without this index the
-- count walks every play the server ever kept.
CREATE INDEX plays_library_idx ON plays (library_id);

-- +down
DROP INDEX plays_library_idx;
