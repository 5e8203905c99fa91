// What the page holds of the Templates page and the export before either is opened: the
// page's place, and the menu's requests for them, which load their chunks when first made.
import { ignoreShown } from "../../core/command";
import { lazyPanel } from "../../core/panels";
import type { Panel } from "../../core/workbench";

export function templatesEntry(): Panel {
  const page = lazyPanel({ id: "templates", title: "Templates", slot: "page" }, () =>
    import("./templates").then((m) => m.templatesPanel()),
  );
  return {
    ...page,
    mount(host, hub) {
      page.mount(host, hub);
      hub.on("export", () => void import("../export/export").then((m) => m.showExport(hub), ignoreShown));
      hub.on("save-as-template", () => void import("./templates").then((m) => m.saveAsTemplate(hub)).catch(ignoreShown));
    },
  };
}
