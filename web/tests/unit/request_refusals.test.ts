import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { requestRefusal } from '../../src/lib/request_refusals';

// The refusal codes the request options may carry, read from the server's
// record, so a new code without words fails here.
function serverCodes(): string[] {
  const text = readFileSync(join(__dirname, '../../../server/api/integrations/requests_routes.h'), 'utf8');
  const m = /\.member = "refusal",\s*\.one_of = "([a-z_|]+)"/.exec(text);
  return m ? m[1].split('|') : [];
}

describe('requestRefusal', () => {
  const codes = serverCodes();
  it('finds the server’s codes', () => {
    expect(codes).toEqual(expect.arrayContaining(['rating_limit', 'seerr_unlinked', 'seerr_rights', 'not_set_up']));
  });
  it.each(codes)('%s has words of its own for a person and for an admin', (code) => {
    const person = requestRefusal(code, false);
    const admin = requestRefusal(code, true);
    expect(person).toMatch(/^[A-Z].*\.$/);
    expect(admin).toMatch(/^[A-Z].*\.$/);
    expect(person).not.toBe(requestRefusal('brand_new_code', false));
    // An admin is never sent to ask an admin.
    expect(admin).not.toMatch(/ask an admin/i);
    for (const other of codes.filter((c) => c !== code)) expect(person).not.toBe(requestRefusal(other, false));
  });
  it.each([
    ['a rating limit names the limit, not Seerr', 'rating_limit', false, /rating limit/, /Seerr/],
    ['no Seerr link names the link', 'seerr_unlinked', false, /linked to a Seerr user/, /rating/],
    ['an admin without a link is told where to link', 'seerr_unlinked', true, /Settings › People/, /ask an admin/i],
    ['a Seerr user without the right names the right', 'seerr_rights', false, /allowed to request/, /link/],
  ] as const)('%s', (_, code, admin, has, lacks) => {
    const words = requestRefusal(code, admin);
    expect(words).toMatch(has);
    expect(words).not.toMatch(lacks);
  });
  it('says nothing without a refusal', () => {
    expect(requestRefusal(undefined, false)).toBe('');
  });
});
