-- +up
-- Errors of requests that could not be sent carried the request address,
-- and with it the service key in its query. Where the address is quoted,
-- keep it up to its query and everything from its closing quote on.
UPDATE media_files
SET match_error =
  substr(match_error, 1, instr(match_error, '?') - 1)
  || substr(match_error,
            instr(match_error, '?') + instr(substr(match_error, instr(match_error, '?') + 1), '"'))
WHERE instr(match_error, 'api_key=') > 0
  AND instr(match_error, '"') > 0
  AND instr(match_error, '?') > instr(match_error, '"')
  AND instr(substr(match_error, instr(match_error, '?') + 1), '"') > 0;
-- Any other shape that still holds a key loses the whole text.
UPDATE media_files SET match_error = 'tmdb: request failed'
WHERE instr(match_error, 'api_key=') > 0;

-- +down
-- The removed keys are gone for good.
SELECT 1;
