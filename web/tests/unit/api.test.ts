import { describe, expect, it } from 'vitest';
import { ApiError, errorText, needsPassword } from '../../src/lib/api.svelte';

describe('problems as people read them', () => {
  it.each([
    ['the sentence, never the status word', 422, { title: 'Unprocessable Entity', detail: 'a user name and a password are needed' }, 'A user name and a password are needed.'],
    ['the title when there is no sentence', 409, { title: 'Conflict' }, 'Conflict'],
    ['the status when the server said nothing', 502, null, 'Request failed (502)'],
  ])('%s', (_name, status, problem, shown) => {
    const err = new ApiError(status, problem);
    expect(errorText(err)).toBe(shown);
    expect(err.status).toBe(status);
  });

  it('knows a password confirmation from another refusal', () => {
    const confirm = new ApiError(403, { title: 'Forbidden', type: 'https://vellumcast.org/problems/confirm-password' });
    const other = new ApiError(403, { title: 'Forbidden', detail: 'admin only' });
    expect(needsPassword(confirm)).toBe(true);
    expect(needsPassword(other)).toBe(false);
    expect(errorText(other)).toBe('Only an admin can do this.');
  });
});
