import { clipsDir } from './support';

// The clips are made once, before the workers start, so no spec waits on
// (or races) another spec making them.
export default function globalSetup(): void {
  clipsDir();
}
