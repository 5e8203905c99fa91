// The secrets the window may reach (the core refuses every other key). Values go in and
// never come back out: the window only ever sees the masked form.
import { call, type CallOptions } from "../command";

export type SecretKey = "hf_token";

export function hasSecret(key: SecretKey, options?: CallOptions): Promise<boolean> {
  return call<boolean>("has_secret", { key }, { what: "Could not look up the stored token", ...options });
}

// The first four and last four characters around "...", or only asterisks for a short value;
// null when nothing is stored.
export function getSecretMasked(key: SecretKey, options?: CallOptions): Promise<string | null> {
  return call<string | null>("get_secret_masked", { key }, { what: "Could not read the stored token", ...options });
}

export function setSecret(key: SecretKey, value: string, options?: CallOptions): Promise<null> {
  return call<null>("set_secret", { key, value }, { what: "Could not store the token", ...options });
}

export function deleteSecret(key: SecretKey, options?: CallOptions): Promise<null> {
  return call<null>("delete_secret", { key }, { what: "Could not remove the token", ...options });
}

// The access token of the cloud sign-in the keychain holds: the one sign that a cloud model is
// set up. Null when nobody signed in or the stored session carries no token.
export async function cloudAccessToken(options?: CallOptions): Promise<string | null> {
  const session = await call<string | null>("get_auth_session", {}, { what: "Could not read the cloud sign-in", ...options });
  if (typeof session !== "string" || session === "") return null;
  try {
    const parsed: unknown = JSON.parse(session);
    const token = typeof parsed === "object" && parsed !== null ? (parsed as { access_token?: unknown }).access_token : undefined;
    return typeof token === "string" && token !== "" ? token : null;
  } catch {
    return null;
  }
}
