// A language's English name from its tag ("eng", "fr", "pt-BR"): "English",
// "French", "Brazilian Portuguese"; empty for an unknown or undetermined one.
const languages = typeof Intl !== 'undefined' && 'DisplayNames' in Intl ? new Intl.DisplayNames(['en'], { type: 'language' }) : null;

export function languageName(tag: string | null | undefined): string {
  if (!tag || tag === 'und') return '';
  try {
    const name = languages?.of(tag) ?? '';
    return name === tag ? '' : name;
  } catch {
    return '';
  }
}

// The name where there is one, else the tag as it came.
export function languageWords(tag: string | null | undefined): string {
  return languageName(tag) || (tag ?? '');
}
