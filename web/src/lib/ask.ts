// Ask the library's answers as the pages draw them, and a chip taken off
// an answer's filter so the rest can run again without a model.

export interface AskPerson {
  personId: number;
  name: string;
}

export interface AskFilter {
  kind?: string;
  genres?: string[];
  yearFrom?: number;
  yearTo?: number;
  runtimeMin?: number;
  runtimeMax?: number;
  contentRatings?: string[];
  people?: AskPerson[];
  watched?: string;
  sort?: string;
  order?: string;
  titles?: string[];
}

export interface AskPart {
  part: string;
  label: string;
  value: string;
}

export interface AskWiden {
  part: string;
  label: string;
  total: number;
}

export interface AskCard {
  kind: string;
  id: number;
  libraryId: number;
  title: string;
  year?: number;
  posterPath?: string;
}

export interface AskFailure {
  reason: string;
  detail?: string;
}

export interface AskAnswer {
  question: string;
  outcome: 'results' | 'none' | 'unclear';
  filter?: AskFilter;
  parts: AskPart[];
  items: AskCard[];
  total: number;
  widen: AskWiden[];
  requestable?: AskRequestable[];
  failure?: AskFailure;
}

// A title the question named that the library lacks, to request.
export interface AskRequestable {
  mediaType: 'movie' | 'tv';
  tmdbId: number;
  title: string;
  year?: number;
  state: 'requestable' | 'requested' | 'downloading' | 'available';
}

// What a title to request says about itself beside its name.
export function requestWords(state: AskRequestable['state']): string {
  return state === 'requested' ? 'Requested' : state === 'downloading' ? 'Downloading' : 'Not in the library';
}

// The parts a client can take off; any other it shows without a button.
const removable = new Set(['kind', 'genres', 'years', 'length', 'contentRatings', 'people', 'watched', 'sort', 'titles']);

export function canRemove(part: string): boolean {
  return removable.has(part);
}

// The filter without that part (years are both bounds, length both
// lengths, a sort takes its order with it).
export function withoutPart(filter: AskFilter, part: string): AskFilter {
  const f: AskFilter = { ...filter };
  switch (part) {
    case 'kind': delete f.kind; break;
    case 'genres': delete f.genres; break;
    case 'years': delete f.yearFrom; delete f.yearTo; break;
    case 'length': delete f.runtimeMin; delete f.runtimeMax; break;
    case 'contentRatings': delete f.contentRatings; break;
    case 'people': delete f.people; break;
    case 'watched': delete f.watched; break;
    case 'sort': delete f.sort; delete f.order; break;
    case 'titles': delete f.titles; break;
  }
  return f;
}

// The words of a chip's button: "Remove Genre: Horror", or the value alone
// for a part whose value says it all.
export function chipText(p: AskPart): string {
  return p.label ? `${p.label}: ${p.value}` : p.value;
}
