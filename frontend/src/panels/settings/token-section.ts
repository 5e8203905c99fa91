// The model hub's access token. It goes into the secret store and never comes back: the
// page shows only the masked form the core gives, and empties the field once it is saved.
import { deleteSecret, getSecretMasked, hasSecret, setSecret } from "../../core/api/secrets";
import { element } from "../../core/dom";
import { errorText } from "../../core/errors";
import { field, say, SaveQueue, section } from "./form";

const KEY = "hf_token";
export const TOKEN_MAX_CHARS = 1024;

// A pasted token often carries a line break at its end; inside one, white space or a control
// character means something else was pasted.
export function checkToken(text: string): { ok: true; value: string } | { ok: false; message: string } {
  const value = text.trim();
  if (value === "") return { ok: false, message: "Enter a token." };
  if (value.length > TOKEN_MAX_CHARS) {
    return { ok: false, message: `A token is at most ${TOKEN_MAX_CHARS} characters long.` };
  }
  if (/[\s\u0000-\u001f\u007f]/.test(value)) {
    return { ok: false, message: "A token has no spaces, line breaks or control characters." };
  }
  return { ok: true, value };
}

export interface TokenSection {
  node: HTMLElement;
  load(): Promise<void>;
}

export function tokenSection(): TokenSection {
  const state = element("p", { className: "settings-token-state", id: "settings-token-state", textContent: "…" });
  state.setAttribute("aria-live", "polite");
  const input = element("input", {
    id: "settings-token-input",
    type: "password",
    autocomplete: "off",
    spellcheck: false,
  });
  input.setAttribute("autocapitalize", "off");
  const inputField = field(
    input,
    "New access token",
    "Needed for private and gated models on the model hub. Only its first and last four characters are ever shown.",
  );
  const save = element("button", { id: "settings-token-save", type: "submit", textContent: "Save token" });
  const remove = element("button", {
    id: "settings-token-remove",
    type: "button",
    className: "settings-secondary",
    textContent: "Remove token…",
    hidden: true,
  });
  const confirmYes = element("button", {
    id: "settings-token-remove-confirm",
    type: "button",
    className: "settings-danger",
    textContent: "Remove",
  });
  const confirmNo = element("button", {
    id: "settings-token-remove-cancel",
    type: "button",
    className: "settings-secondary",
    textContent: "Keep it",
  });
  const confirm = element("div", { className: "settings-confirm", id: "settings-token-confirm", hidden: true }, [
    element("p", {
      id: "settings-token-confirm-text",
      textContent: "Remove the stored token? Private and gated models can then no longer be downloaded.",
    }),
    confirmYes,
    confirmNo,
  ]);
  confirm.setAttribute("role", "group");
  confirm.setAttribute("aria-labelledby", "settings-token-confirm-text");

  const form = element("form", { className: "settings-token-form" }, [
    inputField.row,
    element("div", { className: "settings-actions" }, [save, remove]),
    confirm,
  ]);
  const node = section(
    "settings-token",
    "Model hub",
    "The access token for the model hub, kept in the system keychain or Tavvel's private secrets file.",
    [state, form],
  );

  const queue = new SaveQueue();
  let stored = false;

  const showStored = (present: boolean, masked: string | null) => {
    stored = present;
    state.dataset.stored = String(present);
    state.textContent = present
      ? masked
        ? `A token is stored: ${masked}`
        : "A token is stored."
      : "No token is stored.";
    save.textContent = present ? "Replace token" : "Save token";
    remove.hidden = !present;
    if (!present) confirm.hidden = true;
  };

  const refresh = async () => {
    try {
      const present = await hasSecret(KEY, { inline: true });
      showStored(present, present ? await getSecretMasked(KEY, { inline: true }) : null);
    } catch (e) {
      state.textContent = `Could not read the stored token: ${errorText(e)}`;
      state.dataset.stored = "unknown";
    }
  };

  const closeConfirm = (focus: HTMLElement) => {
    confirm.hidden = true;
    focus.focus();
  };

  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const checked = checkToken(input.value);
    if (!checked.ok) {
      say(inputField, checked.message);
      input.focus();
      return;
    }
    say(inputField, "");
    void queue.run(async () => {
      save.disabled = true;
      try {
        await setSecret(KEY, checked.value, { inline: true });
        input.value = "";
        say(inputField, "Saved.", "info");
      } catch (err) {
        say(inputField, `Could not store the token: ${errorText(err)}`);
      } finally {
        save.disabled = false;
      }
      await refresh();
    });
  });
  input.addEventListener("input", () => say(inputField, ""));

  remove.addEventListener("click", () => {
    confirm.hidden = false;
    confirmNo.focus();
  });
  confirmNo.addEventListener("click", () => closeConfirm(remove));
  confirm.addEventListener("keydown", (e) => {
    // Escape takes back the question instead of closing the page.
    if (e.key !== "Escape") return;
    e.preventDefault();
    closeConfirm(remove);
  });
  confirmYes.addEventListener("click", () =>
    void queue.run(async () => {
      confirmYes.disabled = true;
      try {
        await deleteSecret(KEY, { inline: true });
        say(inputField, "Removed.", "info");
      } catch (err) {
        say(inputField, `Could not remove the token: ${errorText(err)}`);
      } finally {
        confirmYes.disabled = false;
      }
      await refresh();
      if (!stored) input.focus();
      else closeConfirm(remove);
    }),
  );

  return {
    node,
    load: () => queue.run(refresh),
  };
}
