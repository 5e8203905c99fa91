// What switching a folder's indexing on will do, said before it is done: how many documents
// are not in the index yet (each gets an id written into its front matter when it has none).
import type { FileInfo } from "../../core/api/workspace";

const DOCUMENT = /\.(md|markdown|txt)$/i;

export function documentsToRegister(files: FileInfo[]): number {
  return files.filter((f) => DOCUMENT.test(f.name) && !f.isIndexed).length;
}

export function indexingQuestion(folder: string, count: number, cut: boolean): string {
  const many = cut ? `at least ${count.toLocaleString()}` : count.toLocaleString();
  const docs = count === 1 && !cut ? "1 document" : `${many} documents`;
  if (count === 0) {
    return `Index the documents of ${folder}? Every document there is in the index already.`;
  }
  return (
    `Index the documents of ${folder}? ${docs} will be added to the index. Each one without ` +
    `an id gets an "id" line (and, without front matter, its created and modified times) ` +
    `written at the top of its front matter, so Tavvel can follow it when it moves; ` +
    `everything else stays as written.`
  );
}
