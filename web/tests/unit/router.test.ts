import { describe, expect, it } from 'vitest';
import { matchRoute } from '../../src/lib/router';

const table = {
  '/': 'home',
  '/movies/:id': 'movie',
  '/shows/:id/seasons/:number': 'season',
};

describe('matchRoute', () => {
  it.each([
    ['/', { name: 'home', params: {} }],
    ['/movies/12', { name: 'movie', params: { id: '12' } }],
    ['/movies/12/', { name: 'movie', params: { id: '12' } }],
    ['/movies/12?x=1', { name: 'movie', params: { id: '12' } }],
    ['/shows/3/seasons/0', { name: 'season', params: { id: '3', number: '0' } }],
    ['/movies/a%20b', { name: 'movie', params: { id: 'a b' } }],
    ['/movies', null],
    ['/movies/1/extra', null],
    ['/movies/%E0%A4%A', null],
    ['/unknown', null],
  ])('%s', (path, want) => {
    expect(matchRoute(table, path)).toEqual(want);
  });
});
