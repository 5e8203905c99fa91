// The Playbook Check's place under the editor: one screen per document, and only the shown
// document's screen in the page, so a check never sits under another document and closing a
// document closes its check. The screen itself is a chunk of its own, fetched the first time a
// check is asked for.
import type { EditorAccess, Hub, PlaybookCheckRequest } from "../../core/hub";
import { errorText } from "../../core/errors";
import { showError } from "../../core/messages";
import type { Panel } from "../../core/workbench";
import type { PlaybookCheck } from "./check";

interface Screen {
  box: HTMLElement;
  check: Promise<PlaybookCheck>;
}

export function playbookPanel(): Panel {
  return {
    id: "playbook-check",
    title: "Playbook Check",
    slot: "centre",
    mount(host: HTMLElement, hub: Hub) {
      host.hidden = true;
      const screens = new Map<string, Screen>();
      let shown: string | null = null;
      let code: Promise<typeof import("./check")> | null = null;

      // The shown document's screen alone is in the page; the panel shows while it is open.
      const place = () => {
        const mine = shown === null ? undefined : screens.get(shown);
        for (const s of screens.values()) if (s !== mine) s.box.remove();
        if (mine && mine.box.parentElement !== host) host.append(mine.box);
        host.hidden = !mine || mine.box.hidden;
      };
      const visibility = new MutationObserver(place);

      const screenOf = (path: string): Screen => {
        const known = screens.get(path);
        if (known) return known;
        const box = document.createElement("div");
        box.className = "pbc-screen";
        box.hidden = true;
        visibility.observe(box, { attributes: true, attributeFilter: ["hidden"] });
        code ??= import("./check");
        const check = code.then((m) => new m.PlaybookCheck(box, hub));
        const made = { box, check };
        screens.set(path, made);
        check.catch((e: unknown) => {
          if (screens.get(path) === made) screens.delete(path);
          code = null;
          showError(`The Playbook Check screen could not be loaded: ${errorText(e)}`);
        });
        return made;
      };

      const drop = (path: string) => {
        const s = screens.get(path);
        if (!s) return;
        screens.delete(path);
        s.box.remove();
        void s.check.then((c) => c.dispose(), () => undefined);
        place();
      };

      let access: EditorAccess | null = null;
      hub.on("editor-access", (a) => (access = a));

      hub.on("playbook-check", (request: PlaybookCheckRequest) => {
        // The editor knows best which document shows, should no change have been announced yet.
        shown = access?.shown()?.path ?? shown;
        const s = screenOf(request.path);
        s.check.then((c) => void c.open(request), () => undefined);
        // A check of a document not shown opens it, so that its screen and markers show.
        if (request.path !== shown) hub.send("open", { path: request.path });
        place();
      });
      hub.on("active-document", (doc) => {
        if ((doc?.path ?? null) === shown) return;
        shown = doc?.path ?? null;
        place();
      });
      hub.on("document-closed", drop);
      // A renamed document keeps its check only when the screen can follow it: it is dropped,
      // as its findings point into a file that is not there any more.
      hub.on("renamed", ({ from }) => {
        for (const path of [...screens.keys()]) if (path === from || path.startsWith(`${from}/`)) drop(path);
      });
    },
  };
}
