// The prompts the model is sent: each of the built-in prompts beside the user's override from
// `prompts.yaml`, edited here with the placeholders it must keep, reset one by one or all
// restored; a reload by the file's watcher shows at once.
import {
  getPromptDetails,
  getPromptsConfigPath,
  getPromptsOverlayState,
  listPrompts,
  PROMPTS_RELOADED,
  resetPromptOverride,
  restoreDefaultPrompts,
  setPromptOverride,
  type OverlayState,
  type PromptDetails,
  type PromptInfo,
} from "../../core/api/prompts";
import { element } from "../../core/dom";
import { errorText } from "../../core/errors";
import { on } from "../../core/events";
import { section, statusLine } from "./form";

export interface PromptsSection {
  node: HTMLElement;
  load(): Promise<void>;
}

function stateWords(state: OverlayState, path: string): string {
  switch (state) {
    case "none":
      return "Every prompt uses its built-in text; your changes would be kept in " + path + ".";
    case "ok":
      return "Your changes are read from " + path + ".";
    case "invalid":
      return path + " could not be read, so every prompt uses its built-in text. Correct the file, or restore the defaults.";
    case "legacy":
      return path + " is in an older format and is not used. Restore the defaults to move it aside.";
  }
}

// The placeholders a text lacks: each name must stand in braces ({{name}} or {{{name}}}).
export function missingPlaceholders(text: string, required: readonly string[]): string[] {
  return required.filter((name) => !new RegExp(`\\{\\{\\{?\\s*${name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\s*\\}?\\}\\}`).test(text));
}

export function promptsSection(): PromptsSection {
  const state = element("p", { className: "settings-hint", id: "settings-prompts-state" });
  state.setAttribute("aria-live", "polite");
  const reloaded = statusLine("settings-prompts-reloaded");
  const list = element("ul", { className: "settings-prompt-list", id: "settings-prompts-list" });
  list.setAttribute("aria-label", "Prompts");
  const detail = element("div", { className: "settings-prompt-detail", id: "settings-prompt-detail", hidden: true });
  const restore = element("button", { type: "button", id: "settings-prompts-restore", className: "settings-secondary", textContent: "Restore all defaults…" });
  const restoreConfirm = element("div", { className: "settings-confirm", id: "settings-prompts-restore-confirm", hidden: true });
  let path = "prompts.yaml";
  let chosen: string | null = null;
  // What the last save or reset of the shown prompt said; a reload keeps showing it.
  let lastSaid = "";

  const node = section(
    "settings-prompts",
    "Prompts",
    "The instructions the model is given for each kind of task. A prompt you change here is kept in your prompts.yaml; the others follow the built-in text.",
    [state, reloaded, list, detail, element("div", { className: "settings-actions" }, [restore]), restoreConfirm],
  );

  const drawList = (prompts: PromptInfo[]) => {
    const sorted = [...prompts].sort((a, b) => a.id.localeCompare(b.id));
    list.replaceChildren(
      ...sorted.map((p) => {
        const open = element("button", { type: "button", className: "settings-prompt-open", textContent: p.id });
        open.setAttribute("aria-pressed", String(p.id === chosen));
        open.addEventListener("click", () => {
          lastSaid = "";
          void show(p.id);
        });
        const mark = p.is_customized ? element("span", { className: "settings-prompt-mark", textContent: "Changed" }) : null;
        return element("li", { dataset: { id: p.id, customized: String(p.is_customized) } }, [
          open,
          mark,
          element("span", { className: "settings-hint", textContent: p.description }),
        ]);
      }),
    );
  };

  const drawDetail = (d: PromptDetails, note: string) => {
    const message = element("p", { className: "settings-message", id: "settings-prompt-message" });
    message.setAttribute("role", "status");
    const system = element("textarea", { id: "settings-prompt-system", rows: 10, spellcheck: false, value: d.override_system ?? d.default_system });
    const user =
      d.default_user !== null || d.override_user !== null
        ? element("textarea", { id: "settings-prompt-user", rows: 4, spellcheck: false, value: d.override_user ?? d.default_user ?? "" })
        : null;
    const save = element("button", { type: "button", id: "settings-prompt-save", textContent: "Save this prompt" });
    const reset = element("button", { type: "button", id: "settings-prompt-reset", className: "settings-secondary", textContent: "Reset to the built-in text", disabled: !d.is_customized });
    const builtIn = element("details", { className: "settings-prompt-default" }, [
      element("summary", { textContent: "The built-in text" }),
      element("pre", { id: "settings-prompt-default", textContent: d.default_system }),
      d.default_user !== null ? element("pre", { id: "settings-prompt-default-user", textContent: d.default_user }) : null,
    ]);
    const needs = (names: string[], what: string) =>
      names.length > 0 ? element("p", { className: "settings-hint", textContent: `${what} must keep: ${names.join(", ")}.` }) : null;
    const tell = (text: string, tone: "error" | "info") => {
      message.textContent = text;
      message.dataset.tone = tone;
      message.setAttribute("role", tone === "error" ? "alert" : "status");
    };
    save.addEventListener("click", () => {
      const lacking = [
        ...missingPlaceholders(system.value, d.required_placeholders),
        ...(user ? missingPlaceholders(user.value, d.required_user_placeholders) : []),
      ];
      if (lacking.length > 0) {
        return tell(`Not saved: the text must still hold ${lacking.map((n) => `{{${n}}}`).join(", ")}; the app fills it in.`, "error");
      }
      tell("Saving…", "info");
      void setPromptOverride(d.id, system.value, user ? user.value : null, { inline: true }).then(
        () => void refresh(d.id, (lastSaid = "Saved. The next request uses this text.")),
        (e: unknown) => tell(`Not saved: ${errorText(e)}`, "error"),
      );
    });
    reset.addEventListener("click", () => {
      void resetPromptOverride(d.id, { inline: true }).then(
        () => void refresh(d.id, (lastSaid = "Reset: the built-in text is used again.")),
        (e: unknown) => tell(`Not reset: ${errorText(e)}`, "error"),
      );
    });
    const systemLabel = element("label", { htmlFor: system.id, textContent: "System text" });
    const parts: (Node | null)[] = [
      element("h4", { id: "settings-prompt-title", textContent: d.is_customized ? `${d.id} (changed)` : d.id }),
      element("p", { className: "settings-hint", textContent: d.description }),
      systemLabel,
      system,
      needs(d.required_placeholders, "The system text"),
      user ? element("label", { htmlFor: user.id, textContent: "User text" }) : null,
      user,
      user ? needs(d.required_user_placeholders, "The user text") : null,
      element("div", { className: "settings-actions" }, [save, reset]),
      message,
      builtIn,
    ];
    detail.replaceChildren(...parts.filter((p): p is Node => p !== null));
    detail.hidden = false;
    if (note) tell(note, "info");
  };

  const show = async (id: string, note = "") => {
    chosen = id;
    for (const b of list.querySelectorAll<HTMLElement>("li")) {
      b.querySelector("button")?.setAttribute("aria-pressed", String(b.dataset.id === id));
    }
    try {
      drawDetail(await getPromptDetails(id, { inline: true }), note);
    } catch (e) {
      detail.hidden = false;
      detail.textContent = `The prompt could not be read: ${errorText(e)}`;
    }
  };

  const refresh = async (keep: string | null = chosen, note = "") => {
    const [prompts, overlay, where] = await Promise.all([
      listPrompts({ inline: true }),
      getPromptsOverlayState({ inline: true }),
      getPromptsConfigPath({ inline: true }),
    ]);
    path = where;
    state.textContent = stateWords(overlay, path);
    state.dataset.state = overlay;
    drawList(prompts);
    if (keep) await show(keep, note);
  };

  restore.addEventListener("click", () => {
    const yes = element("button", { type: "button", id: "settings-prompts-restore-yes", className: "settings-danger", textContent: "Restore" });
    const no = element("button", { type: "button", id: "settings-prompts-restore-no", className: "settings-secondary", textContent: "Keep my changes" });
    restoreConfirm.replaceChildren(element("p", { textContent: "Every prompt goes back to its built-in text; your prompts.yaml is moved aside first." }), yes, no);
    restoreConfirm.hidden = false;
    no.addEventListener("click", () => (restoreConfirm.hidden = true));
    yes.addEventListener("click", () => {
      restoreConfirm.hidden = true;
      void restoreDefaultPrompts({ inline: true }).then(
        () => refresh().then(() => (reloaded.textContent = "Every prompt uses its built-in text again.")),
        (e: unknown) => (reloaded.textContent = `Not restored: ${errorText(e)}`),
      );
    });
  });

  // The watcher read the file again: its changes (or its fault) show without a reopen.
  // A save of ours is read again too: what the save said stays.
  on<number>(PROMPTS_RELOADED, () => {
    reloaded.textContent = `${path} was read again at ${new Date().toLocaleTimeString()}.`;
    void refresh(chosen, lastSaid).catch(() => undefined);
  });

  return { node, load: () => refresh() };
}
