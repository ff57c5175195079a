-- +up
-- The recently aired row walks episodes newest first and stops once full.
CREATE INDEX episodes_air_date_idx ON episodes (air_date);

-- +down
DROP INDEX episodes_air_date_idx;
