import { describe, expect, it } from "vitest";
import { exportBody, unfilled } from "./series";

describe("the body a series row exports", () => {
  it.each([
    ["front matter and the blank lines after it", "---\nid: doc_1\ntitle: T\n---\n\n# Head\n\nText\n", "# Head\n\nText\n"],
    ["CRLF front matter", "---\r\nid: x\r\n---\r\n# Head\r\n", "# Head\r\n"],
    ["no front matter", "# Head\n---\nmore\n", "# Head\n---\nmore\n"],
    ["a rule first without a closing fence", "---\ntext\n", "---\ntext\n"],
    ["front matter alone", "---\nid: x\n---", ""],
  ])("leaves out %s", (_, text, body) => {
    expect(exportBody(text)).toBe(body);
  });
});

describe("what a row leaves unfilled", () => {
  it("is each placeholder without a value, an empty value counting as one", () => {
    expect(unfilled(["CLIENT", "AMOUNT", "DUE"], { CLIENT: "Acme", DUE: "" })).toEqual(["AMOUNT"]);
  });
});
