// The workbench's panels, one line each, in the order they take their places. A chunk of its
// own, fetched while the frame paints: the list names every panel's chunk, and the page's
// first script stays to the frame. A new panel is a module under panels/ that gives a Panel
// for one slot, and one line below:
//   () => import("./panels/search").then((m) => m.searchPanel()),
// or, for a page that may wait until it is first opened:
//   () => Promise.resolve(lazyPanel({ id: "models", title: "Models", slot: "page", shortcut: "M" },
//                                   () => import("./panels/models").then((m) => m.modelsPanel()))),
import { lazyPanel, type PanelLoader } from "./core/panels";

export function panelLoaders(connected: boolean): PanelLoader[] {
  const panels: PanelLoader[] = connected
    ? [
        () => import("./panels/workspace").then((m) => m.workspacePanel()),
        () => import("./panels/search").then((m) => m.searchPanel()),
        () => import("./panels/editor/editor").then((m) => m.editorPanel()),
        () => import("./panels/runner/runner").then((m) => m.runnerPanel()),
        () => import("./panels/playbook/panel").then((m) => m.playbookPanel()),
        () => import("./panels/updates/updates").then((m) => m.updatesPanel()),
        () => import("./panels/outline").then((m) => m.outlinePanel()),
        () => import("./panels/details").then((m) => m.detailsPanel()),
        () => import("./panels/chat/chat").then((m) => m.chatPanel()),
        () => import("./panels/status").then((m) => m.statusPanel()),
        // Loaded with the others: it shows downloads that started before it was opened.
        () => import("./panels/models/models").then((m) => m.modelsPanel()),
        () => import("./panels/help/help").then((m) => m.helpPanel()),
        () =>
          Promise.resolve(
            lazyPanel({ id: "settings", title: "Settings", slot: "page", shortcut: "O" }, () =>
              import("./panels/settings/settings").then((m) => m.settingsPanel()),
            ),
          ),
        () =>
          Promise.resolve(
            lazyPanel({ id: "library", title: "Library", slot: "page", shortcut: "T" }, () =>
              import("./panels/library/library").then((m) => m.libraryPanel()),
            ),
          ),
        () =>
          Promise.resolve(
            lazyPanel({ id: "placeholders", title: "Placeholders", slot: "page" }, () =>
              import("./panels/placeholders/placeholders").then((m) => m.placeholdersPanel()),
            ),
          ),
        // The Templates page, and the export and save-as-template actions of the menu.
        () => import("./panels/templates/entry").then((m) => m.templatesEntry()),
      ]
    : [];
  panels.push(() => import("./panels/developer").then((m) => m.developerPanel(connected)));
  return panels;
}
