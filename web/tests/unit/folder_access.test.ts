import { describe, expect, it } from 'vitest';
import { folderAccess, setfaclCommand } from '../../src/lib/folder_access';

describe('setfaclCommand', () => {
  it.each([
    ['a library folder', '/srv/media/Films', false, "sudo setfacl -R -m u:vellumcast:rX,d:u:vellumcast:rX '/srv/media/Films'"],
    ['a recordings folder', '/srv/recordings', true, "sudo setfacl -R -m u:vellumcast:rwX,d:u:vellumcast:rwX '/srv/recordings'"],
    ['spaces stay inside the quotes', '/home/ann/My Films', false, "sudo setfacl -R -m u:vellumcast:rX,d:u:vellumcast:rX '/home/ann/My Films'"],
    ['a quote in the path', "/srv/Ann's films", false, "sudo setfacl -R -m u:vellumcast:rX,d:u:vellumcast:rX '/srv/Ann'\\''s films'"],
    ['what a shell would expand stays quoted', '/srv/$(rm -rf ~)`x`', false, "sudo setfacl -R -m u:vellumcast:rX,d:u:vellumcast:rX '/srv/$(rm -rf ~)`x`'"],
  ] as const)('%s', (_, path, write, want) => {
    expect(setfaclCommand(path, { account: 'vellumcast', write })).toBe(want);
  });
});

describe('folderAccess', () => {
  const closed = { readable: false, account: 'vellumcast' };
  it.each([
    ['unreadable to the service', closed, null, { account: 'vellumcast', write: false }],
    ['readable to the service', { readable: true, account: 'vellumcast' }, null, null],
    ['not a service: nothing to give', { readable: false }, null, null],
    ['a recordings folder the local status lists', closed, { account: 'vellumcast', unreadableFolders: [{ path: '/srv/f', write: true }] }, { account: 'vellumcast', write: true }],
    ['listed by the local status alone', null, { account: 'vellumcast', unreadableFolders: [{ path: '/srv/f' }] }, { account: 'vellumcast', write: false }],
    ['another folder listed', null, { account: 'vellumcast', unreadableFolders: [{ path: '/srv/other', write: true }] }, null],
  ] as const)('%s', (_, check, local, want) => {
    expect(folderAccess('/srv/f', check, local as never)).toEqual(want);
  });
});
