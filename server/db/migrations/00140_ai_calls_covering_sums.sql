-- +up
-- The AI budget sums the month's tokens before every call on the server's
-- key: with the token columns in the two indexes the sums read the index
-- alone, not one table row per call.
DROP INDEX ai_calls_whose_at_idx;
CREATE INDEX ai_calls_whose_at_idx ON ai_calls (whose, at, input_tokens, output_tokens,
  cache_read_tokens, cache_write_tokens);
DROP INDEX ai_calls_user_at_idx;
CREATE INDEX ai_calls_user_at_idx ON ai_calls (user_id, at, whose, run, input_tokens,
  output_tokens, cache_read_tokens, cache_write_tokens);

-- +down
DROP INDEX ai_calls_user_at_idx;
CREATE INDEX ai_calls_user_at_idx ON ai_calls (user_id, at);
DROP INDEX ai_calls_whose_at_idx;
CREATE INDEX ai_calls_whose_at_idx ON ai_calls (whose, at);
