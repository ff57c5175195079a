// The client's own wording rules: counts that agree with their nouns, and
// the server's short answers made into the whole sentences people read.

export function plural(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

// Server answers that are terse by design (a sign-in refusal, a rights
// check) and read better in the client's own words.
const ownWords: Record<string, string> = {
  'invalid name or password': 'That name and password do not match an account.',
  'admin only': 'Only an admin can do this.',
  'sign in required': 'Sign in to do this.',
  'current password is wrong': 'The current password is wrong.',
  'tmdb: not found': 'TMDB has nothing under that id.',
};

// A field's place in a request ("body.scanIntervalMinutes") as people name
// it ("Scan interval minutes").
function fieldName(location: string): string {
  const last = location.split('.').pop() ?? '';
  const words = last.replace(/([a-z0-9])([A-Z])/g, '$1 $2').toLowerCase();
  return words ? words[0].toUpperCase() + words.slice(1) : '';
}

// What a validation rule says ("expected number >= 5") as the rest of a
// sentence about the field.
function ruleWords(message: string): string {
  const m = /^expected (number|length|items?) ([<>]=?) (\S+)$/.exec(message.trim());
  if (!m) return message.trim();
  const [, kind, op, n] = m;
  const more = op.startsWith('>');
  if (kind === 'number') return more ? `must be ${n} or more` : `must be ${n} or less`;
  const unit = kind === 'length' ? 'characters' : 'items';
  return more ? `needs at least ${n} ${unit}` : `may have at most ${n} ${unit}`;
}

function finish(text: string): string {
  const t = text.trim();
  if (!t) return t;
  const first = t[0].toUpperCase() + t.slice(1);
  return /[.!?…]$/.test(first) ? first : `${first}.`;
}

// A field's own failure, shown beside it ("Must be 5 or more.").
export function fieldSentence(message: string): string {
  return finish(ruleWords(message));
}

// One whole sentence for a problem answer: the client's own words where it
// has them, a failed field's rule for a validation failure, else the
// server's detail with a capital and a full stop.
export function problemSentence(detail: string, errors: { message?: string; location?: string }[] = []): string {
  const key = detail.trim().toLowerCase();
  if (Object.hasOwn(ownWords, key)) return ownWords[key];
  const field = errors.find((e) => e.message);
  if ((key === 'validation failed' || key === '') && field) {
    const name = field.location ? fieldName(field.location) : '';
    const rule = ruleWords(field.message!);
    return finish(name ? `${name} ${rule}` : rule);
  }
  if (key === 'validation failed') return 'Some of what was entered is not accepted.';
  return finish(detail);
}
