// @vitest-environment jsdom
// A failure's kind from the transport to the page's recognisers: the words stay as the core
// wrote them, the kind travels beside them, and a kind the page does not know reads "other".
import { afterEach, describe, expect, it } from "vitest";
import { invoke } from "./bridge";
import { call } from "./command";
import { CommandError, errorText } from "./errors";
import { errorKind } from "./error-kinds";
import { isChangedOnDisk } from "./api/documents";
import { isEmbeddingModelMissing } from "./api/indexing";
import { isDownloadCancelled, isHubUnreachable } from "./api/models";

// A transport that rejects every command as the window's bridge does when asked for kinds,
// and records the options it was given.
function rejectingWith(failure: (options: unknown) => unknown): unknown[] {
  const seen: unknown[] = [];
  window.__TAVVEL__ = {
    invoke: (_cmd: string, _args?: unknown, options?: unknown) => {
      seen.push(options);
      return Promise.reject(failure(options));
    },
    listen: () => Promise.resolve(() => {}),
  };
  return seen;
}

afterEach(() => {
  delete window.__TAVVEL__;
});

describe("a command's failure", () => {
  const cases: { rejected: unknown; text: string; kind: string }[] = [
    { rejected: { message: "download cancelled", kind: "cancelled" }, text: "download cancelled", kind: "cancelled" },
    { rejected: { message: "This file changed on disk. Reopen it and try again.", kind: "changed_on_disk" }, text: "This file changed on disk. Reopen it and try again.", kind: "changed_on_disk" },
    { rejected: { message: "requesting https://hub.example/api", kind: "unreachable" }, text: "requesting https://hub.example/api", kind: "unreachable" },
    // A kind added in the core later, or none at all, is no kind the recognisers know.
    { rejected: { message: "The disk said no.", kind: "disk_on_fire" }, text: "The disk said no.", kind: "other" },
    { rejected: { message: "No kind.", kind: 7 }, text: "No kind.", kind: "other" },
    // The words alone (an older transport, a failure before the call went out).
    { rejected: "Command no_such_command not found", text: "Command no_such_command not found", kind: "other" },
  ];
  it.each(cases)("$text reads as $kind through invoke and call", async ({ rejected, text, kind }) => {
    const seen = rejectingWith(() => rejected);
    const direct = await invoke("some_command").catch((e: unknown) => e);
    expect(direct).toBeInstanceOf(CommandError);
    expect((direct as CommandError).text).toBe(text);
    expect((direct as CommandError).command).toBe("some_command");
    expect(errorKind(direct)).toBe(kind);
    const called = await call("some_command", {}, { inline: true }).catch((e: unknown) => e);
    expect(called).toBeInstanceOf(CommandError);
    expect(errorText(called)).toBe(text);
    expect(errorKind(called)).toBe(kind);
    // The page always asks for the kind, and keeps the caller's headers beside it.
    expect(seen).toEqual([{ withKind: true }, { withKind: true }]);
  });

  it("keeps the caller's headers when it asks for the kind", async () => {
    const seen = rejectingWith(() => ({ message: "x", kind: "io" }));
    await invoke("save_binary_file", new Uint8Array([1]), { headers: { filePath: "a" } }).catch(() => {});
    expect(seen).toEqual([{ headers: { filePath: "a" }, withKind: true }]);
  });
});

describe("the recognisers read the kind, never the words", () => {
  const recognisers = { isChangedOnDisk, isDownloadCancelled, isHubUnreachable, isEmbeddingModelMissing };
  type Name = keyof typeof recognisers;
  const cases: { kind: string; text: string; yes: Name[] }[] = [
    { kind: "changed_on_disk", text: "Saved anyway.", yes: ["isChangedOnDisk"] },
    { kind: "cancelled", text: "The download stopped.", yes: ["isDownloadCancelled"] },
    { kind: "unreachable", text: "The hub said nothing.", yes: ["isHubUnreachable"] },
    { kind: "timed_out", text: "Slow.", yes: ["isHubUnreachable"] },
    { kind: "model_unavailable", text: "Not here.", yes: ["isEmbeddingModelMissing"] },
    // The words that were once matched, of another kind, are no longer recognised.
    { kind: "other", text: "download cancelled", yes: [] },
    { kind: "other", text: "This file changed on disk. Reopen it and try again.", yes: [] },
    { kind: "other", text: "requesting https://huggingface.co/api/models", yes: [] },
    { kind: "other", text: "embedding model 'nomic' is not downloaded — open Settings → Models", yes: [] },
    { kind: "a_kind_from_the_future", text: "download cancelled", yes: [] },
  ];
  it.each(cases)("$kind: $text", ({ kind, text, yes }) => {
    const e = new CommandError("some_command", text, kind);
    for (const [name, recognise] of Object.entries(recognisers)) expect([name, recognise(e)]).toEqual([name, yes.includes(name as Name)]);
  });

  it("finds no kind in what is no command's failure", () => {
    for (const e of [new Error("download cancelled"), "download cancelled", null, undefined, 42])
      expect([String(e), errorKind(e), isDownloadCancelled(e)]).toEqual([String(e), "other", false]);
  });
});
