// Why a person may request nothing, in the words they read: the server
// names the cause (`refusal` of the request options), and an admin is told
// what to do where others are told whom to ask.

const words: Record<string, { person: string; admin: string }> = {
  rating_limit: {
    person: 'Requests are off for accounts with a rating limit. Ask an admin for the title.',
    admin: 'Requests are off for accounts with a rating limit.',
  },
  seerr_unlinked: {
    person: 'Your account isn’t linked to a Seerr user, so you can’t request yet. Ask an admin to link it.',
    admin: 'Your account isn’t linked to a Seerr user, so you can’t request yet. Link it under Settings › People.',
  },
  seerr_rights: {
    person: 'Your Seerr user isn’t allowed to request titles. Ask an admin to let it request in Seerr.',
    admin: 'Your Seerr user isn’t allowed to request titles. Give it the right to request in Seerr.',
  },
  not_set_up: {
    person: 'Requests aren’t set up on this server.',
    admin: 'Requests aren’t set up on this server. Connect Radarr, Sonarr or Seerr under Settings › Apps.',
  },
};

// The sentence for a refusal code; empty for none. A code this list lacks
// still says that nothing can be requested.
export function requestRefusal(code: string | null | undefined, admin: boolean): string {
  if (!code) return '';
  const w = words[code];
  if (!w) return 'You can’t request titles here.';
  return admin ? w.admin : w.person;
}
