-- +up
-- The parser build, year and folder that every present file of the folder
-- was last named by: an unchanged file under the same one is not named again.
ALTER TABLE library_folders ADD COLUMN parsed_with TEXT;

-- +down
ALTER TABLE library_folders DROP COLUMN parsed_with;
