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
  no_tmdb_or_imdb_id: 'Plex gives it neither a TMDB nor an IMDb id',
  no_episode_number: 'Plex gives it no season and episode number',
  air_date_differs: 'Plex and this server do not give it the same air date',
  no_show_tmdb_id: 'Plex gives its show no TMDB id',
  show_unreadable: 'its show could not be read on Plex',
  too_many_shows: 'the preview read as many shows as one may',
  index_pending: 'the Plex libraries are still being read here: check again shortly',
  not_on_server: 'no longer a person on this Plex server',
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
  // Refusals of the Plex settings' own calls.
  nothing_linked: 'nothing is linked yet: link at least one Plex person and one library first',
  connection_not_found: 'that Plex connection is gone',
  one_server_only: 'one Plex server can be connected at a time',
  origin_not_allowed: 'that Plex address is not allowed',
  different_owner: 'the Plex account signed in is not the one that owns this connection',
  identity_mismatch: 'the Plex server answering is not the one chosen',
  server_identity_mismatch: 'the Plex server at that address is another one',
  server_credential_unavailable: 'Plex gave no sign-in for this server',
  restricted_account: 'a restricted Plex account cannot connect a server',
  sign_in_busy: 'Plex is still busy with the sign-in',
  sign_in_not_found: 'the Plex sign-in is gone: start it again',
  sign_in_pending: 'the Plex sign-in is not finished yet',
  too_many_sign_ins: 'too many Plex sign-ins are open: wait a few minutes',
  duplicate_link: 'two Plex people or libraries are linked to one here',
  duplicate_user: 'two Plex people are linked to one account here',
  unknown_user: 'an account chosen here is gone',
  unknown_library: 'a library chosen here is gone',
  unknown_plex_user: 'a Plex person chosen is no longer on Plex',
  unknown_section: 'a Plex library chosen is no longer on Plex',
  library_type_mismatch: 'a Plex library is linked to a library of another kind',
  plex_user_not_ready: 'a Plex person chosen cannot be read yet',
  user_not_linked: 'this account is not linked to a Plex person',
  user_not_sending: 'this account does not send to Plex',
  nobody_sending: 'nobody sends to Plex yet',
  stale_generation: 'the links changed meanwhile: look again',
  preview_not_found: 'the preview is gone: start another',
  preview_not_ready: 'the preview is not finished yet',
  preview_incomplete: 'the preview did not read everything',
  preview_session_changed: 'the preview belongs to another sign-in',
  incomplete_snapshot: 'Plex gave only part of the history',
  source_identity_changed: 'the Plex server changed since the preview',
  scope_limit: 'the import is larger than one run may be',
  import_first: 'import the history once before keeping it in step',
  run_not_found: 'that import is gone',
  run_not_retryable: 'that import cannot be tried again',
  run_scope_expired: 'that import’s choices are too old to try again',
  history_not_found: 'there is no Plex history for this account',
  history_policy_invalid: 'that way of keeping Plex history is not one there is',
  invalid_item_type: 'that kind of title cannot be excluded',
  item_not_in_mapping: 'that title is not in the import',
  too_many_exclusions: 'too many titles are excluded',
  undo_preview_limit: 'too many undo previews are open',
  undo_preview_stale: 'the undo preview is out of date: look again',
  check_not_found: 'that check is gone',
  check_not_ready: 'the check is not finished yet',
  check_running: 'a check is running',
  check_session_changed: 'the check belongs to another sign-in',
  stale_check: 'the check is out of date: check again',
};

// A Plex refusal's detail as a sentence: its code's words, or the
// server's own words as they are.
export function plexProblem(detail: string): string {
  const words = reasons[detail];
  if (!words) return /^[a-z]+(_[a-z]+)+$/.test(detail) ? sentence(detail.replace(/_/g, ' ')) : detail;
  return sentence(words);
}

function sentence(words: string): string {
  return words.charAt(0).toUpperCase() + words.slice(1) + '.';
}

// Whether a refusal says the connection's state changed under the page.
export function plexConnectionChanged(detail: string): boolean {
  return detail in connectionStates && detail !== 'connected';
}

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
