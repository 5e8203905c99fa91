// The workbench: the frame and its panels. The panels' list (panel-list.ts) and their modules
// start loading at once, the frame paints, then the panels take their places (core/panels.ts).
import "./style.css";
import { available } from "./core/bridge";
import { subscribed } from "./core/events";
import { show, showError } from "./core/messages";
import { errorText } from "./core/errors";
import { followTheme } from "./core/theme";
import { announceRecovery } from "./core/recovery";
import { ignoreShown } from "./core/command";
import { addPanels, afterNextPaint, loadPanels } from "./core/panels";
import { Workbench } from "./core/workbench";

followTheme();
const connected = available();
announceRecovery(
  location,
  (url) => history.replaceState(null, "", url),
  (text) => show("warning", text),
);
const workbench = new Workbench(document.getElementById("app")!);

async function start(): Promise<void> {
  // The menu's actions load beside the panels; the page is ready only once they listen.
  const menu = connected ? import("./core/menu-actions") : undefined;
  const menuListens = menu?.then((m) => m.installMenuActions(workbench.hub));
  const loading = import("./panel-list").then(
    (m) => loadPanels(m.panelLoaders(connected)),
    (e: unknown) => {
      showError(`The panels could not be loaded: ${errorText(e)}`);
      return [];
    },
  );
  await afterNextPaint();
  await addPanels(workbench, await loading);
  if (!connected) return;
  // Panels that follow the editor settings get them through the hub.
  import("./core/api/settings")
    .then((m) => m.getEditorSettings())
    .then((s) => workbench.hub.send("editor-settings", s), ignoreShown);
  // At first start the legal documents come before anything else.
  const asked = import("./panels/legal/acceptance")
    .then(async (m) => m.askAcceptance(document.getElementById("app")!, (await menu!).holdMenu))
    .catch(ignoreShown);
  // Ready once every panel is in place, every event subscription taken (so no announcement
  // is missed) and the legal question, when there is one, on screen.
  try {
    await menuListens;
    await subscribed();
    await asked;
    document.body.dataset.ready = "true";
  } catch (e) {
    showError(`Could not listen to events: ${errorText(e)}`);
  }
}
void start();
