// A small history router: patterns such as "/movies/:id" matched against the
// location's path, navigation through pushState, and one subscription.

export interface Route {
  name: string;
  params: Record<string, string>;
}

export interface RouteTable {
  [pattern: string]: string;
}

// Matches a path against the table in order; the first pattern that fits
// wins. A parameter takes one path segment, decoded.
export function matchRoute(table: RouteTable, path: string): Route | null {
  const parts = splitPath(path);
  for (const [pattern, name] of Object.entries(table)) {
    const want = splitPath(pattern);
    if (want.length !== parts.length) continue;
    const params: Record<string, string> = {};
    let ok = true;
    for (let i = 0; i < want.length && ok; i++) {
      if (want[i].startsWith(':')) {
        try {
          params[want[i].slice(1)] = decodeURIComponent(parts[i]);
        } catch {
          ok = false;
        }
      } else {
        ok = want[i] === parts[i];
      }
    }
    if (ok) return { name, params };
  }
  return null;
}

function splitPath(path: string): string[] {
  return path.split('?')[0].split('/').filter((p) => p !== '');
}

// Whether a link click should stay inside the app: a plain left click on a
// link to this origin that opens in the same tab.
export function isAppLink(e: MouseEvent, a: HTMLAnchorElement, origin: string): boolean {
  if (e.defaultPrevented || e.button !== 0) return false;
  if (e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return false;
  if (a.target && a.target !== '_self') return false;
  if (a.hasAttribute('download')) return false;
  return a.origin === origin && !a.pathname.startsWith('/api/');
}

type Listener = () => void;
const listeners = new Set<Listener>();

export function onNavigate(fn: Listener): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function navigate(url: string, opts: { replace?: boolean } = {}): void {
  if (opts.replace) history.replaceState(null, '', url);
  else history.pushState(null, '', url);
  window.scrollTo(0, 0);
  for (const fn of listeners) fn();
}

export function startRouter(): void {
  window.addEventListener('popstate', () => {
    for (const fn of listeners) fn();
  });
  document.addEventListener('click', (e) => {
    const a = (e.target as Element | null)?.closest?.('a');
    if (!(a instanceof HTMLAnchorElement) || !isAppLink(e, a, location.origin)) return;
    e.preventDefault();
    navigate(a.pathname + a.search);
  });
}
