// A failure of the hub or a download in the page's words: the core's text, except when the
// hub could not be reached at all, which is said plainly and offers a Retry.
import { isHubUnreachable } from "../../core/api/models";
import { CommandError, errorText } from "../../core/errors";
import { element } from "../../core/dom";

export const HUB_UNREACHABLE = "Could not reach the model hub.";

// `what` failed because of `e`: the sentence to show.
export function failureText(what: string, e: unknown): string {
  if (isHubUnreachable(e)) return `${what}: ${HUB_UNREACHABLE}`;
  return `${what}: ${e instanceof CommandError ? e.text : errorText(e)}`;
}

// Puts the failure into `node`, with a Retry button that runs `retry` when trying again may
// help.
export function showFailure(node: HTMLElement, what: string, e: unknown, retry?: () => void): void {
  node.setAttribute("role", "alert");
  node.replaceChildren(failureText(what, e));
  if (!retry || !isHubUnreachable(e)) return;
  const again = element("button", { type: "button", className: "models-retry secondary", textContent: "Retry" });
  again.addEventListener("click", () => retry());
  node.append(" ", again);
}
