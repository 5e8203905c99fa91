import { describe, expect, it } from "vitest";
import { documentIndexState, queueSummary, rootOfPath, type IndexState } from "./index-state";

const roots = [
  { path: "/home/u/notes", indexing: false },
  { path: "/home/u/work", indexing: true },
  { path: "/home/u/work/archive", indexing: false },
];

describe("a document's index state is one, with what changes it", () => {
  const cases: { name: string; path: string; id: string; semanticOn: boolean; chunks: number; embedded: boolean; state: IndexState; remedy: string | null }[] = [
    { name: "folder off, no id", path: "/home/u/notes/a.md", id: "", semanticOn: true, chunks: 0, embedded: false, state: "folder-off", remedy: "Index notes" },
    // An id left from before the switch went off does not make it indexed.
    { name: "folder off, old id", path: "/home/u/notes/a.md", id: "doc_1", semanticOn: true, chunks: 3, embedded: true, state: "folder-off", remedy: "Index notes" },
    { name: "the inner root decides", path: "/home/u/work/archive/x.md", id: "", semanticOn: true, chunks: 0, embedded: false, state: "folder-off", remedy: "Index archive" },
    { name: "a sibling named like the root is outside", path: "/home/u/notes-old/a.md", id: "", semanticOn: true, chunks: 0, embedded: false, state: "outside", remedy: null },
    { name: "folder on, no id yet", path: "/home/u/work/a.md", id: "", semanticOn: true, chunks: 0, embedded: false, state: "waiting", remedy: null },
    { name: "read, semantic off", path: "/home/u/work/a.md", id: "doc_1", semanticOn: false, chunks: 4, embedded: false, state: "semantic-off", remedy: "Open Models" },
    { name: "read, embedding to come", path: "/home/u/work/a.md", id: "doc_1", semanticOn: true, chunks: 4, embedded: false, state: "read", remedy: null },
    { name: "embedded", path: "/home/u/work/a.md", id: "doc_1", semanticOn: true, chunks: 4, embedded: true, state: "embedded", remedy: null },
  ];
  it.each(cases)("$name", ({ path, id, semanticOn, chunks, embedded, state, remedy }) => {
    const words = documentIndexState({ path, id, roots, semanticOn, totalChunks: chunks, embedded });
    expect(words.state).toBe(state);
    expect(words.remedy?.label ?? null).toBe(remedy);
    // Never the old half-truth that blamed a missing id.
    expect(words.text).not.toContain("no id");
  });
  it("says the document's own state while the folders are not listed yet", () => {
    const words = documentIndexState({ path: "/home/u/notes/a.md", id: "", roots: null, semanticOn: true, totalChunks: 0, embedded: false });
    expect(words.state).toBe("waiting");
    expect(documentIndexState({ path: "/x/a.md", id: "d", roots: null, semanticOn: true, totalChunks: 2, embedded: true }).state).toBe("embedded");
  });
  it("names the folder whose switch to turn on", () => {
    const words = documentIndexState({ path: "/home/u/notes/a.md", id: "", roots, semanticOn: true, totalChunks: 0, embedded: false });
    expect(words.remedy).toEqual({ kind: "index-folder", root: "/home/u/notes", label: "Index notes" });
    expect(rootOfPath("/home/u/work/archive/x.md", roots)?.path).toBe("/home/u/work/archive");
  });
});

describe("the status bar does not call an index of nothing up to date", () => {
  const cases: { roots: { path: string; indexing: boolean }[] | null; pending: number; processing: number; paused: boolean; text: string }[] = [
    { roots: [{ path: "/a", indexing: false }], pending: 0, processing: 0, paused: false, text: "Index: no folder is indexed" },
    { roots: [], pending: 0, processing: 0, paused: false, text: "Index: no folder is indexed" },
    { roots: [{ path: "/a", indexing: true }], pending: 0, processing: 0, paused: false, text: "Index: up to date" },
    { roots: [{ path: "/a", indexing: true }], pending: 5, processing: 1, paused: false, text: "Index: 1 indexing, 5 waiting" },
    { roots: [{ path: "/a", indexing: true }], pending: 5, processing: 1, paused: true, text: "Index: paused" },
    // The folders not listed yet: the queue alone.
    { roots: null, pending: 0, processing: 0, paused: false, text: "Index: up to date" },
  ];
  it.each(cases)("$text", ({ roots: r, pending, processing, paused, text }) => {
    expect(queueSummary(r, pending, processing, paused)).toBe(text);
  });
});
