// Updates in Settings: what the last check found, in words, and a check on the user's word.
// The update notice owns the updater; this only asks it and shows its answer.
import { element } from "../../core/dom";
import type { Hub } from "../../core/hub";
import { section } from "./form";

export function updatesSection(hub: Hub): HTMLElement {
  const state = element("p", { className: "settings-updates-state", id: "settings-updates-state", textContent: "Not checked yet." });
  state.setAttribute("aria-live", "polite");
  const check = element("button", { type: "button", id: "settings-check-updates", textContent: "Check for updates" });
  check.addEventListener("click", () => hub.send("check-updates", null));
  hub.on("update-state", (s) => {
    state.textContent = s.words;
    check.disabled = s.checking;
  });
  return section("settings-updates", "Updates", "Newer releases of Tavvel, checked at start and when you ask.", [state, check]);
}
