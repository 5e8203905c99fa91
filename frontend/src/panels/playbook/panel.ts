// The Playbook Check's place under the editor. The screen itself is a chunk of its own,
// fetched the first time a check is asked for.
import type { Hub, PlaybookCheckRequest } from "../../core/hub";
import { errorText } from "../../core/errors";
import { showError } from "../../core/messages";
import type { Panel } from "../../core/workbench";

export function playbookPanel(): Panel {
  return {
    id: "playbook-check",
    title: "Playbook Check",
    slot: "centre",
    mount(host: HTMLElement, hub: Hub) {
      host.hidden = true;
      let screen: Promise<{ open(r: PlaybookCheckRequest): Promise<void> }> | null = null;
      hub.on("playbook-check", (request) => {
        screen ??= import("./check").then((m) => new m.PlaybookCheck(host, hub));
        screen.then(
          (s) => void s.open(request),
          (e: unknown) => {
            screen = null;
            showError(`The Playbook Check screen could not be loaded: ${errorText(e)}`);
          },
        );
      });
    },
  };
}
