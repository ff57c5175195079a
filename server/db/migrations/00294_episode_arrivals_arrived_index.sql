-- +up
-- Continue watching asks whether any announced episode arrived since a
-- time, for every show at once: by arrival alone, one step of an index.
CREATE INDEX episode_arrivals_arrived_idx ON episode_arrivals (arrived_at) WHERE quiet = 0;

-- +down
DROP INDEX episode_arrivals_arrived_idx;
