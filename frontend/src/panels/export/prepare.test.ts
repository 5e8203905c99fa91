import { describe, expect, it } from "vitest";
import { base64, documentTitle, localPicture, pictureType, planPictures, splitDocument, stem, withPictureIds } from "./prepare";

describe("the document's parts", () => {
  it("leave the front matter out of the body", () => {
    expect(splitDocument("---\nid: doc_1\n---\n\n# A\n")).toEqual({ frontMatter: "---\nid: doc_1\n---\n", body: "# A\n" });
    expect(splitDocument("# A\n---\n")).toEqual({ frontMatter: "", body: "# A\n---\n" });
    expect(splitDocument("---\r\nid: x\r\n---\r\nbody")).toEqual({ frontMatter: "---\r\nid: x\r\n---\r\n", body: "body" });
  });

  it.each([
    ["---\ntitle: 'Offer: 2026'\n---\n# Heading\n", "/w/a.md", "Offer: 2026"],
    ['---\ntitle: "Quoted"\n---\n', "/w/a.md", "Quoted"],
    ["---\ntitle:\n---\n# Heading ##\n", "/w/a.md", "Heading"],
    ["Text\n\n# Late heading\n", "/w/a.md", "Late heading"],
    ["no heading", "/w/notes.v2.md", "notes.v2"],
    ["", "/w/supply.playbook.md", "supply"],
  ])("take the title of %j", (text, path, title) => {
    expect(documentTitle(text, path)).toBe(title);
  });

  it("name files by their stem", () => {
    expect(stem("/a/.hidden")).toBe(".hidden");
    expect(stem("/a/report.md")).toBe("report");
  });
});

describe("the pictures", () => {
  it.each([
    ["pic.png", { relative: "pic.png" }],
    ["./img/a%20b.JPG", { relative: "img/a b.JPG" }],
    ["<img/with space.jpeg>", { relative: "img/with space.jpeg" }],
    ["img/../../x.png", { reason: "not below the document's folder" }],
    ["..%2Fx.png", { reason: "not below the document's folder" }],
    ["/etc/x.png", { reason: "not below the document's folder" }],
    ["a\\b.png", { reason: "not below the document's folder" }],
    ["https://example.org/x.png", { reason: "not a file in the document's folder" }],
    ["data:image/png;base64,AAAA", { reason: "not a file in the document's folder" }],
    ["file:///x.png", { reason: "not a file in the document's folder" }],
    ["chart.svg", { reason: "only PNG and JPEG pictures go into a PDF" }],
    ["%E0%A4%A.png", { reason: "not a file name" }],
  ])("judge %j", (destination, judged) => {
    expect(localPicture(destination)).toEqual(judged);
  });

  it("carry each file once and point its images at its id", () => {
    const body =
      '![one](pic.png "a title") and ![again](./pic.png)\n' +
      "```\n![in code](code.png)\n```\n" +
      "![web](https://x.org/a.png) ![two](img/b.jpg)\n";
    const plan = planPictures(body);
    expect(plan.pictures).toEqual([
      { id: "picture000000001", relative: "pic.png" },
      { id: "picture000000002", relative: "img/b.jpg" },
    ]);
    expect(plan.left).toEqual([{ destination: "https://x.org/a.png", reason: "not a file in the document's folder" }]);
    expect(withPictureIds(body, plan.pictures.slice(0, 1))).toBe(
      "![one](export-image:picture000000001) and ![again](export-image:picture000000001)\n" +
        "```\n![in code](code.png)\n```\n" +
        "![web](https://x.org/a.png) ![two](img/b.jpg)\n",
    );
  });

  it("know PNG and JPEG by their bytes", () => {
    expect(pictureType(new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0]))).toBe("image/png");
    expect(pictureType(new Uint8Array([0xff, 0xd8, 0xff]))).toBe("image/jpeg");
    expect(pictureType(new Uint8Array([0xff, 0xd8]))).toBeNull();
    expect(pictureType(new TextEncoder().encode("<svg/>"))).toBeNull();
  });

  it("encode bytes as standard Base64", () => {
    const bytes = new Uint8Array(40000).map((_, i) => (i * 7) & 255);
    expect(atob(base64(bytes))).toBe(String.fromCharCode(...bytes));
    expect(base64(new Uint8Array([0xfb, 0xff]))).toBe("+/8=");
  });
});
