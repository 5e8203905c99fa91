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
