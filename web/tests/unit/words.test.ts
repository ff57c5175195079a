import { describe, expect, it } from 'vitest';
import { fieldSentence, plural, problemSentence } from '../../src/lib/words';

describe('plural', () => {
  it.each([
    [0, 'show', undefined, '0 shows'],
    [1, 'show', undefined, '1 show'],
    [2, 'result', undefined, '2 results'],
    [1, 'person', 'people', '1 person'],
    [3, 'person', 'people', '3 people'],
  ] as const)('%i %s', (n, one, many, want) => {
    expect(plural(n, one, many)).toBe(want);
  });
});

describe('problemSentence', () => {
  it.each([
    ['a sign-in refusal in the client\'s words', 'invalid name or password', [], 'That name and password do not match an account.'],
    ['a rights check', 'admin only', [], 'Only an admin can do this.'],
    ['a bare detail gets a capital and a stop', 'library not found', [], 'Library not found.'],
    ['a whole sentence stays as it is', 'This title isn\'t available any more.', [], 'This title isn\'t available any more.'],
    ['a lower bound', 'validation failed', [{ location: 'body.scanIntervalMinutes', message: 'expected number >= 5' }], 'Scan interval minutes must be 5 or more.'],
    ['an upper length', 'validation failed', [{ location: 'body.name', message: 'expected length <= 64' }], 'Name may have at most 64 characters.'],
    ['a rule it does not know', 'validation failed', [{ location: 'query.sort', message: 'value must be one of title, year' }], 'Sort value must be one of title, year.'],
    ['no field to name', 'validation failed', [], 'Some of what was entered is not accepted.'],
  ] as const)('%s', (_, detail, errors, want) => {
    expect(problemSentence(detail, [...errors])).toBe(want);
  });
});

describe('fieldSentence', () => {
  it.each([
    ['expected number >= 5', 'Must be 5 or more.'],
    ['expected length >= 8', 'Needs at least 8 characters.'],
    ['must not be empty', 'Must not be empty.'],
  ])('%s', (message, want) => {
    expect(fieldSentence(message)).toBe(want);
  });
});
