// The workbench: the frame and its panels. The panels' modules start loading at once, the
// frame paints, then the panels take their places (core/panels.ts). A new panel is a module under panels/ that gives a Panel
// for one slot, and one line in the list below, in the order the panels take their places:
//   () => import("./panels/search").then((m) => m.searchPanel()),
// or, for a page that may wait until it is first opened:
//   () => Promise.resolve(lazyPanel({ id: "models", title: "Models", slot: "page", shortcut: "M" },
//                                   () => import("./panels/models").then((m) => m.modelsPanel()))),
import "./style.css";
import { available } from "./core/bridge";
import { subscribed } from "./core/events";
import { show, showError } from "./core/messages";
import { errorText } from "./core/errors";
import { followTheme } from "./core/theme";
import { announceRecovery } from "./core/recovery";
import { getEditorSettings } from "./core/api/settings";
import { ignoreShown } from "./core/command";
import { addPanels, afterNextPaint, lazyPanel, loadPanels, type PanelLoader } from "./core/panels";
import { Workbench } from "./core/workbench";
import { holdMenu, installMenuActions } from "./core/menu-actions";

followTheme();
const connected = available();
announceRecovery(
  location,
  (url) => history.replaceState(null, "", url),
  (text) => show("warning", text),
);
const workbench = new Workbench(document.getElementById("app")!);

const panels: PanelLoader[] = connected
  ? [
      () => import("./panels/workspace").then((m) => m.workspacePanel()),
      () => import("./panels/search").then((m) => m.searchPanel()),
      () => import("./panels/editor/editor").then((m) => m.editorPanel()),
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
    ]
  : [];
panels.push(() => import("./panels/developer").then((m) => m.developerPanel(connected)));

async function start(): Promise<void> {
  if (connected) installMenuActions(workbench.hub);
  const loading = loadPanels(panels);
  await afterNextPaint();
  await addPanels(workbench, loading);
  if (!connected) return;
  // Panels that follow the editor settings get them through the hub.
  getEditorSettings().then((s) => workbench.hub.send("editor-settings", s), ignoreShown);
  // At first start the legal documents come before anything else.
  const asked = import("./panels/legal/acceptance")
    .then((m) => m.askAcceptance(document.getElementById("app")!, holdMenu))
    .catch(ignoreShown);
  // Ready once every panel is in place, every event subscription taken (so no announcement
  // is missed) and the legal question, when there is one, on screen.
  try {
    await subscribed();
    await asked;
    document.body.dataset.ready = "true";
  } catch (e) {
    showError(`Could not listen to events: ${errorText(e)}`);
  }
}
void start();
