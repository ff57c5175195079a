// Plex's codes (a person's state, why a title did not match, why a run
// failed) as the words an admin reads. A code this list lacks still reads
// as words, never as its snake_case.

const reasons: Record<string, string> = {
  guest: 'a guest account, which cannot have a history',
  unknown_kind: 'Plex does not say what kind of account this is',
  conflicting_kind: 'Plex lists this account as two kinds at once',
  pin_protected: 'their Plex Home profile has a PIN',
  not_in_home: 'a managed profile outside this Plex Home',
  no_server_credential: 'invited to Plex, but not given a share of this server',
  conflicting_ids: 'its ids on Plex point at different titles',
  edition: 'it is one edition of a film',
  several_matches: 'more than one title here fits it',
  alternate_order: 'its show uses another episode order',
  special: 'a special, outside the seasons',
  not_in_library: 'not in the library here',
  excluded: 'excluded by you',
  needs_reconnect: 'Plex needs a new sign-in',
  needs_authorization: 'the admin who signed in to Plex is gone',
  authorization_lost: 'Plex no longer accepts the sign-in',
  owner_changed: 'a different Plex account signed in',
  server_not_owned: 'the Plex server is not the signed-in account’s own',
  credential_unreadable: 'the stored Plex sign-in could not be read',
  server_stopping: 'the server was stopping',
  run_active: 'an import is running',
  preview_running: 'a preview is running',
  timeout: 'Plex took too long to answer',
  transport: 'Plex could not be reached',
  rate_limit: 'Plex asked for fewer requests for a while',
  response_read: 'Plex’s answer could not be read',
  http: 'Plex answered with an error',
  canceled: 'it was cancelled',
  internal_error: 'something went wrong on this server',
};

// Why, as the rest of a sentence ("not in the library here").
export function plexReason(code: string | null | undefined): string {
  if (!code) return '';
  return reasons[code] ?? code.replace(/_/g, ' ');
}

const personStates: Record<string, string> = {
  ready: 'Ready',
  needs_pin: 'Needs their PIN',
  needs_profile_authorization: 'Needs to allow access to this server',
  unavailable: 'Cannot be read',
  failed: 'Could not be read',
  complete: 'Read',
};

// A Plex person's state, with the reason when there is one:
// "Needs their PIN: their Plex Home profile has a PIN".
export function plexPersonState(status: string, reason?: string | null): string {
  const state = personStates[status] ?? status.replace(/_/g, ' ');
  const why = plexReason(reason);
  return why ? `${state}: ${why}` : state;
}

const categories: Record<string, string> = {
  matched: 'matched',
  willMark: 'will be marked watched',
  alreadyWatched: 'already watched here',
  localKept: 'kept as it is here',
  unmatched: 'not matched',
  ambiguous: 'not sure which title',
  unavailable: 'cannot be marked',
};

// What an import does with one title, and why.
export function plexCategory(category: string, reason?: string | null): string {
  const what = categories[category] ?? category.replace(/_/g, ' ');
  const why = plexReason(reason);
  return why ? `${what}, ${why}` : what;
}

const connectionStates: Record<string, string> = {
  connected: 'connected',
  needs_reconnect: 'needs a new sign-in',
  needs_authorization: 'needs an admin to sign in again',
};

export function plexConnectionState(status: string): string {
  return connectionStates[status] ?? status.replace(/_/g, ' ');
}
