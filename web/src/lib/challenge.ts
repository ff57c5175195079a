// The sign-in check's widget: the provider's script is loaded once, then a
// widget is drawn into an element and hands its token to a callback.
export type Provider = 'turnstile' | 'recaptcha';

export interface Widget {
  reset(): void;
  remove(): void;
}

export const scriptUrls: Record<Provider, string> = {
  turnstile: 'https://challenges.cloudflare.com/turnstile/v0/api.js?render=explicit',
  recaptcha: 'https://www.google.com/recaptcha/api.js?render=explicit',
};

interface RenderOptions {
  sitekey: string;
  callback: (token: string) => void;
  'expired-callback': () => void;
}
interface ProviderApi {
  render(el: HTMLElement, opts: RenderOptions): string | number;
  reset(id?: string | number): void;
  remove?(id?: string | number): void;
  ready?(fn: () => void): void;
}

const loading = new Map<Provider, Promise<ProviderApi>>();

function api(provider: Provider): ProviderApi | undefined {
  const w = window as unknown as { turnstile?: ProviderApi; grecaptcha?: ProviderApi };
  return provider === 'turnstile' ? w.turnstile : w.grecaptcha;
}

function load(provider: Provider): Promise<ProviderApi> {
  const known = loading.get(provider);
  if (known) return known;
  const p = new Promise<ProviderApi>((ok, fail) => {
    const s = document.createElement('script');
    s.src = scriptUrls[provider];
    s.async = true;
    s.onerror = () => fail(new Error('the check could not load'));
    s.onload = () => {
      const a = api(provider);
      if (!a) return fail(new Error('the check could not load'));
      if (a.ready) a.ready(() => ok(a));
      else ok(a);
    };
    document.head.appendChild(s);
  });
  loading.set(provider, p);
  p.catch(() => loading.delete(provider));
  return p;
}

export async function mountWidget(
  provider: Provider,
  siteKey: string,
  el: HTMLElement,
  onToken: (token: string) => void,
): Promise<Widget> {
  const a = await load(provider);
  const id = a.render(el, { sitekey: siteKey, callback: onToken, 'expired-callback': () => onToken('') });
  return {
    reset: () => a.reset(id),
    remove: () => {
      a.remove?.(id);
      el.replaceChildren();
    },
  };
}
