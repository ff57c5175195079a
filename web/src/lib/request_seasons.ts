// The seasons a whole show's Request asks for, where the page offers one
// button rather than a choice: every season the library lacks in whole or
// in part that has aired, specials (season 0) left out.
export interface SeasonState {
  number: number;
  state: string;
}

export function seasonsToAsk(seasons: readonly SeasonState[] | null | undefined): number[] {
  return (seasons ?? [])
    .filter((s) => s.number > 0 && (s.state === 'missing' || s.state === 'partial'))
    .map((s) => s.number);
}

// What a list entry's request state says beside its title.
export const requestStateWords: Record<string, string> = {
  requested: 'Requested',
  downloading: 'Downloading',
};
