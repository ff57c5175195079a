// Passkeys in the browser: the server's WebAuthn options (JSON, byte strings
// as base64url) handed to the browser's prompt, and the browser's reply sent
// back as JSON. Browsers with PublicKeyCredential.parseCreationOptionsFromJSON
// and toJSON() do the conversion themselves; for the others it is done here.

type Json = Record<string, unknown>;

export function base64urlToBytes(text: string): Uint8Array<ArrayBuffer> {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4);
  const bin = atob(padded);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function bytesToBase64url(bytes: ArrayBuffer | ArrayBufferView): string {
  const view =
    bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let bin = '';
  for (const b of view) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

interface Descriptor {
  type: string;
  id: string;
  transports?: string[];
}

function descriptors(list: unknown): PublicKeyCredentialDescriptor[] | undefined {
  if (!Array.isArray(list)) return undefined;
  return (list as Descriptor[]).map((d) => ({
    type: 'public-key',
    id: base64urlToBytes(d.id),
    transports: d.transports as AuthenticatorTransport[] | undefined,
  }));
}

interface ParsingStatics {
  parseCreationOptionsFromJSON?: (o: unknown) => PublicKeyCredentialCreationOptions;
  parseRequestOptionsFromJSON?: (o: unknown) => PublicKeyCredentialRequestOptions;
}

function statics(): ParsingStatics {
  return (globalThis.PublicKeyCredential ?? {}) as unknown as ParsingStatics;
}

export function creationOptions(json: Json): PublicKeyCredentialCreationOptions {
  const parse = statics().parseCreationOptionsFromJSON;
  if (parse) return parse(json);
  const user = json.user as { id: string; name: string; displayName: string };
  return {
    ...(json as unknown as PublicKeyCredentialCreationOptions),
    challenge: base64urlToBytes(json.challenge as string),
    user: { ...user, id: base64urlToBytes(user.id) },
    excludeCredentials: descriptors(json.excludeCredentials),
  };
}

export function requestOptions(json: Json): PublicKeyCredentialRequestOptions {
  const parse = statics().parseRequestOptionsFromJSON;
  if (parse) return parse(json);
  return {
    ...(json as unknown as PublicKeyCredentialRequestOptions),
    challenge: base64urlToBytes(json.challenge as string),
    allowCredentials: descriptors(json.allowCredentials),
  };
}

// The reply as the standard JSON form of a PublicKeyCredential.
export function credentialJSON(c: PublicKeyCredential): Json {
  const own = (c as unknown as { toJSON?: () => Json }).toJSON;
  if (typeof own === 'function') return own.call(c);
  const r = c.response as AuthenticatorResponse & Partial<AuthenticatorAttestationResponse & AuthenticatorAssertionResponse>;
  const response: Json = { clientDataJSON: bytesToBase64url(r.clientDataJSON) };
  if (r.attestationObject) {
    response.attestationObject = bytesToBase64url(r.attestationObject);
    response.transports = r.getTransports?.() ?? [];
  }
  if (r.authenticatorData) response.authenticatorData = bytesToBase64url(r.authenticatorData);
  if (r.signature) response.signature = bytesToBase64url(r.signature);
  if (r.userHandle) response.userHandle = bytesToBase64url(r.userHandle);
  return {
    id: c.id,
    rawId: bytesToBase64url(c.rawId),
    type: c.type,
    response,
    clientExtensionResults: c.getClientExtensionResults?.() ?? {},
    authenticatorAttachment: c.authenticatorAttachment ?? undefined,
  };
}

export function passkeysAvailable(): boolean {
  return typeof globalThis.PublicKeyCredential === 'function' && !!navigator.credentials;
}

// Makes a passkey with the server's creation options.
export async function createPasskey(publicKey: unknown): Promise<Json> {
  const c = await navigator.credentials.create({ publicKey: creationOptions(publicKey as Json) });
  if (!c) throw new Error('No passkey was made.');
  return credentialJSON(c as PublicKeyCredential);
}

// Signs the server's challenge with a passkey.
export async function usePasskey(publicKey: unknown): Promise<Json> {
  const c = await navigator.credentials.get({ publicKey: requestOptions(publicKey as Json) });
  if (!c) throw new Error('No passkey was used.');
  return credentialJSON(c as PublicKeyCredential);
}
