// The Playbook Check's place under the editor: one screen per document, only the shown
// document's in the page, closed with its document. The screen itself is a chunk of its own,
// fetched the first time a check is asked for.
import type { EditorAccess, Hub, PlaybookCheckRequest } from "../../core/hub";
import { errorText } from "../../core/errors";
import { showError } from "../../core/messages";
import type { Panel } from "../../core/workbench";
import type { PlaybookCheck } from "./check";
import { DocumentScreens, type DocumentScreen } from "./screens";

interface Screen extends DocumentScreen {
  check: Promise<PlaybookCheck>;
}

export function playbookPanel(): Panel {
  return {
    id: "playbook-check",
    title: "Playbook Check",
    slot: "centre",
    mount(host: HTMLElement, hub: Hub) {
      const screens = new DocumentScreens<Screen>(host);
      // The screen closed or opened by the user shows or hides the panel with it.
      const visibility = new MutationObserver(() => screens.place());
      let code: Promise<typeof import("./check")> | null = null;
      let access: EditorAccess | null = null;
      hub.on("editor-access", (a) => (access = a));

      const make = (path: string): Screen => {
        const box = document.createElement("div");
        box.className = "pbc-screen";
        box.hidden = true;
        visibility.observe(box, { attributes: true, attributeFilter: ["hidden"] });
        code ??= import("./check");
        const check = code.then((m) => new m.PlaybookCheck(box, hub));
        const made: Screen = { box, check, dispose: () => void check.then((c) => c.dispose(), () => undefined) };
        check.catch((e: unknown) => {
          code = null;
          if (screens.get(path) === made) screens.close(path);
          showError(`The Playbook Check screen could not be loaded: ${errorText(e)}`);
        });
        return made;
      };

      hub.on("playbook-check", (request: PlaybookCheckRequest) => {
        // The editor knows best which document shows, should no change have been announced yet.
        const now = access?.shown()?.path ?? screens.shownPath();
        if (now !== screens.shownPath()) screens.show(now);
        const s = screens.ensure(request.path, () => make(request.path));
        s.check.then((c) => void c.open(request), () => undefined);
        // A check of a document not shown opens it, so that its screen and markers show.
        if (request.path !== now) hub.send("open", { path: request.path });
      });
      hub.on("active-document", (doc) => {
        const path = doc?.path ?? null;
        if (path !== screens.shownPath()) screens.show(path);
      });
      hub.on("document-closed", (path) => screens.close(path));
      // A renamed document's findings point into a file that is not there any more.
      hub.on("renamed", ({ from }) => {
        for (const path of screens.paths()) if (path === from || path.startsWith(`${from}/`)) screens.close(path);
      });
    },
  };
}
