// The Settings page: the editor's look, the model hub's token, the local engine and the
// prompts. Each section reads what is stored each time the page opens and saves as the user
// changes it.
import "./settings.css";
import { ignoreShown } from "../../core/command";
import { element } from "../../core/dom";
import type { Panel } from "../../core/workbench";
import { editorSection } from "./editor-section";
import { engineSection } from "./engine-section";
import { promptsSection } from "./prompts-section";
import { tokenSection } from "./token-section";
import { updatesSection } from "./updates-section";

export function settingsPanel(): Panel {
  let reload = () => {};
  return {
    id: "settings",
    title: "Settings",
    slot: "page",
    shortcut: "O",
    mount(host, hub) {
      const editor = editorSection(hub);
      const token = tokenSection();
      const engine = engineSection();
      const prompts = promptsSection();
      const close = element("button", {
        id: "settings-close",
        type: "button",
        className: "settings-secondary",
        textContent: "Back to documents",
      });
      close.addEventListener("click", () => hub.send("show", ""));
      host.classList.add("settings-page");
      host.append(
        element("header", { className: "settings-header" }, [element("h2", { textContent: "Settings" }), close]),
        editor.node,
        token.node,
        engine.node,
        prompts.node,
        updatesSection(hub),
      );
      reload = () => {
        host.dataset.loaded = "false";
        void Promise.all([editor.load(), token.load(), engine.load(), prompts.load()]).then(
          () => (host.dataset.loaded = "true"),
          ignoreShown,
        );
      };
    },
    shown() {
      reload();
    },
  };
}
