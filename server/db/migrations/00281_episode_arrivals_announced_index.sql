-- +up
-- Continue watching asks each show's newest announced arrival.
CREATE INDEX episode_arrivals_announced_idx ON episode_arrivals (tmdb_id, arrived_at)
  WHERE quiet = 0;

-- +down
DROP INDEX episode_arrivals_announced_idx;
