// The workbench: the frame and its panels. A new panel is a module under panels/ that
// gives a Panel for one slot; it is added here.
import "./style.css";
import { available } from "./core/bridge";
import { subscribed } from "./core/events";
import { showError } from "./core/messages";
import { errorText } from "./core/errors";
import { followTheme } from "./core/theme";
import { getEditorSettings } from "./core/api/settings";
import { ignoreShown } from "./core/command";
import { Workbench } from "./core/workbench";
import { developerPanel } from "./panels/developer";
import { editorPanel } from "./panels/editor/editor";
import { modelsPanel } from "./panels/models/models";
import { outlinePanel } from "./panels/outline";
import { settingsPanel } from "./panels/settings/settings";
import { detailsPanel } from "./panels/details";
import { searchPanel } from "./panels/search";
import { statusPanel } from "./panels/status";
import { workspacePanel } from "./panels/workspace";

followTheme();
const connected = available();
const workbench = new Workbench(document.getElementById("app")!);
if (connected) {
  workbench.add(workspacePanel());
  workbench.add(searchPanel());
  workbench.add(editorPanel());
  workbench.add(outlinePanel());
  workbench.add(detailsPanel());
  workbench.add(statusPanel());
  workbench.add(modelsPanel());
  workbench.add(settingsPanel());
  // Panels that follow the editor settings get them through the hub.
  getEditorSettings().then((s) => workbench.hub.editorSettings(s), ignoreShown);
}
workbench.add(developerPanel(connected));

// Ready once every event subscription is in place, so no announcement is missed.
if (connected) {
  subscribed().then(
    () => (document.body.dataset.ready = "true"),
    (e) => showError(`Could not listen to events: ${errorText(e)}`),
  );
}
