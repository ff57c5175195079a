// A library folder the server, running as the system service, cannot read:
// what the Libraries page says about it and the command that opens it to
// the service's account.

export interface FolderCheck {
  readable: boolean;
  account?: string;
}

// One folder of the local status' unreadable list.
export interface UnreadableFolder {
  path: string;
  write?: boolean;
}

export interface LocalStatus {
  account?: string;
  unreadableFolders?: UnreadableFolder[];
}

export interface FolderAccess {
  account: string;
  // A recordings folder: the service writes there too.
  write: boolean;
}

// Why path needs access, from the folder check (unreadable with the
// service's account set) and the local status' unreadable folders (which
// also tell a recordings folder); null when it needs none.
export function folderAccess(path: string, check: FolderCheck | null, local: LocalStatus | null): FolderAccess | null {
  const listed = local?.unreadableFolders?.find((f) => f.path === path);
  const account = check?.account || local?.account || '';
  if (listed && account) return { account, write: !!listed.write };
  if (check && !check.readable && check.account) return { account: check.account, write: false };
  return null;
}

// The shell's single quotes around a path; a quote in it is closed, escaped
// and opened again ('\'').
export function shellQuote(path: string): string {
  return `'${path.replaceAll("'", "'\\''")}'`;
}

// Read access (rwX for a recordings folder) for the account, on what is in
// the folder now and, as the default entry, on what is made in it later.
export function setfaclCommand(path: string, a: FolderAccess): string {
  const perms = a.write ? 'rwX' : 'rX';
  return `sudo setfacl -R -m u:${a.account}:${perms},d:u:${a.account}:${perms} ${shellQuote(path)}`;
}
