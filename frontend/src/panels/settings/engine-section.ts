// The local engine: when an idle chat model is unloaded, the context window it starts with,
// and the device it runs on. Each value is a row of the settings table; the engine reads a
// row only when told to, so every save stores the row and then applies it. The page shows
// the values the engine works with, read by the engine's own rules.
import {
  applyLocalContextWindow,
  applyLocalIdleUnload,
  applyLocalRuntimeDevice,
  CONTEXT_MODE_KEY,
  CONTEXT_VALUE_KEY,
  getSetting,
  IDLE_UNLOAD_KEY,
  RUNTIME_DEVICE_KEY,
  setSetting,
} from "../../core/api/settings";
import { element } from "../../core/dom";
import { errorText } from "../../core/errors";
import { debounced, field, option, say, SaveQueue, section, select, statusLine, wholeNumber, type Field } from "./form";

export const IDLE_MAX_MINUTES = 10080;
export const IDLE_DEFAULT_MINUTES = 30;
export const CONTEXT_MIN = 4096;
export const CONTEXT_MAX = 1048576;
const TYPING_PAUSE_MS = 600;
const PINNED = "pinned";

// The idle limit as the engine reads it: 0 to a week, anything else the default.
export function idleMinutesOf(stored: string | null): { minutes: number; usable: boolean } {
  const text = (stored ?? "").trim().replace(/^\+/, "");
  if (stored === null || stored === "") return { minutes: IDLE_DEFAULT_MINUTES, usable: true };
  if (!/^\d+$/.test(text) || Number(text) > IDLE_MAX_MINUTES) {
    return { minutes: IDLE_DEFAULT_MINUTES, usable: false };
  }
  return { minutes: Number(text), usable: true };
}

export type Device = { kind: "cpu" | "auto" } | { kind: "pinned"; raw: string; label: string };

// The device as the engine reads it: "cpu" or "auto" in any case, or a pinned device in its
// JSON form; anything else runs on the CPU.
export function deviceOf(stored: string | null): { device: Device; usable: boolean } {
  const text = (stored ?? "").trim();
  const word = text.toLowerCase();
  if (word === "" || word === "cpu") return { device: { kind: "cpu" }, usable: true };
  if (word === "auto") return { device: { kind: "auto" }, usable: true };
  try {
    const parsed: unknown = JSON.parse(text);
    if (parsed === "cpu" || parsed === "auto") return { device: { kind: parsed }, usable: true };
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
      const inner = (parsed as Record<string, unknown>).device;
      if (Object.keys(parsed).length === 1 && inner && typeof inner === "object") {
        const d = inner as Record<string, unknown>;
        if (typeof d.backend === "string" && typeof d.name === "string" && typeof d.id === "string") {
          return { device: { kind: "pinned", raw: text, label: `${d.name} (${d.backend})` }, usable: true };
        }
      }
    }
  } catch {
    // not JSON: the engine falls back to the CPU, said below
  }
  return { device: { kind: "cpu" }, usable: false };
}

// A manual size the engine can read: digits after an optional "+", within 32 bits (the
// engine takes 8192 tokens for anything else).
function usableSize(text: string): boolean {
  return /^\+?\d+$/.test(text) && Number(text.replace("+", "")) <= 4294967295;
}

export interface EngineSection {
  node: HTMLElement;
  load(): Promise<void>;
}

interface Stored {
  idle: number;
  mode: "auto" | "manual";
  value: string;
  device: Device;
}

export function engineSection(): EngineSection {
  const idle = element("input", {
    id: "settings-idle-unload",
    type: "number",
    min: "0",
    max: String(IDLE_MAX_MINUTES),
    step: "1",
  });
  const mode = select("settings-context-mode", [
    ["auto", "Automatic (from the model's size)"],
    ["manual", "Manual"],
  ]);
  const value = element("input", {
    id: "settings-context-value",
    type: "number",
    min: String(CONTEXT_MIN),
    max: String(CONTEXT_MAX),
    step: "1",
  });
  const device = select("settings-runtime-device", [
    ["cpu", "CPU"],
    ["auto", "Automatic"],
  ]);

  const idleField = field(
    idle,
    "Unload an idle chat model after (minutes)",
    `0 keeps it loaded; at most ${IDLE_MAX_MINUTES} (a week).`,
  );
  const modeField = field(mode, "Context window");
  const valueField = field(
    value,
    "Context window size (tokens)",
    `From ${CONTEXT_MIN} to ${CONTEXT_MAX}; a size above what the model supports is lowered to its maximum. A loaded model restarts with the new size.`,
  );
  const deviceField = field(
    device,
    "Runtime device",
    "Where the local engines run; a loaded model restarts when the change needs it.",
  );

  const status = statusLine("settings-engine-status");
  const fields = element("fieldset", { className: "settings-fields", disabled: true }, [
    idleField.row,
    modeField.row,
    valueField.row,
    deviceField.row,
  ]);
  const node = section(
    "settings-engine",
    "Local engine",
    "How the local model engine uses this computer. Changes are saved as you make them.",
    [fields, status],
  );

  const queue = new SaveQueue();
  let stored: Stored | null = null;

  const tell = (text: string, tone: "error" | "info" = "info") => {
    status.textContent = text;
    status.dataset.tone = tone;
  };

  const idleChecked = () => wholeNumber(idle.value, 0, IDLE_MAX_MINUTES, "the number of minutes");
  const valueChecked = () => wholeNumber(value.value, CONTEXT_MIN, CONTEXT_MAX, "the context window size");

  const render = (s: Stored, notes: { idle: boolean; value: boolean; device: boolean }) => {
    idle.value = String(s.idle);
    say(
      idleField,
      notes.idle ? "" : `The stored value is not usable; the engine unloads after ${IDLE_DEFAULT_MINUTES} minutes.`,
      "info",
    );
    mode.value = s.mode;
    value.value = usableSize(s.value) ? String(Number(s.value)) : "";
    value.disabled = s.mode !== "manual";
    say(valueField, notes.value ? "" : "The stored size is not usable; the engine starts with 8192 tokens.", "info");
    for (const o of [...device.options]) if (o.value === PINNED) o.remove();
    if (s.device.kind === "pinned") device.append(option(PINNED, `Pinned: ${s.device.label}`));
    device.value = s.device.kind;
    say(deviceField, notes.device ? "" : "The stored device is not recognised; the engines run on the CPU.", "info");
  };

  // `show` puts the stored values into the controls; after a good save they already say so,
  // and the user may be typing on.
  const reread = async (keepMessage = false, show = true) => {
    let rows: (string | null)[];
    try {
      rows = await Promise.all(
        [IDLE_UNLOAD_KEY, CONTEXT_MODE_KEY, CONTEXT_VALUE_KEY, RUNTIME_DEVICE_KEY].map((k) =>
          getSetting(k, { inline: true }),
        ),
      );
    } catch (e) {
      tell(`Could not read the engine settings: ${errorText(e)}`, "error");
      return;
    }
    const [idleRow, modeRow, valueRow, deviceRow] = rows;
    const i = idleMinutesOf(idleRow);
    const d = deviceOf(deviceRow);
    const manual = modeRow === "manual";
    const v = valueRow ?? "";
    stored = { idle: i.minutes, mode: manual ? "manual" : "auto", value: v, device: d.device };
    if (!show) return;
    render(stored, { idle: i.usable, value: !manual || usableSize(v), device: d.usable });
    fields.disabled = false;
    if (!keepMessage) tell("");
  };

  // Stores the rows in order, then applies them; a failure is said at the field and the
  // controls go back to what is stored.
  const store = (f: Field, rows: [string, string][], apply: () => Promise<null>) =>
    void queue.run(async () => {
      tell("Saving…");
      try {
        for (const [k, v] of rows) await setSetting(k, v, { inline: true });
      } catch (e) {
        say(f, `Could not save: ${errorText(e)}`);
        tell("");
        await reread(true);
        return;
      }
      try {
        await apply();
      } catch (e) {
        say(f, `Saved, but the engine could not take it up: ${errorText(e)}`);
        tell("");
        await reread(true);
        return;
      }
      tell("Saved.");
      await reread(true, false);
    });

  const saveIdle = () => {
    const c = idleChecked();
    if (!c.ok || !stored || c.value === stored.idle) return;
    say(idleField, "");
    store(idleField, [[IDLE_UNLOAD_KEY, String(c.value)]], () => applyLocalIdleUnload({ inline: true }));
  };

  const saveContext = () => {
    if (!stored) return;
    if (mode.value === "auto") {
      if (stored.mode === "auto") return;
      say(valueField, "");
      store(modeField, [[CONTEXT_MODE_KEY, "auto"]], () => applyLocalContextWindow({ inline: true }));
      return;
    }
    // Manual only once a usable size is there: the mode never points at a bad value.
    const c = valueChecked();
    if (!c.ok) return say(valueField, c.message);
    if (stored.mode === "manual" && String(c.value) === stored.value) return;
    say(valueField, "");
    store(
      valueField,
      [
        [CONTEXT_VALUE_KEY, String(c.value)],
        [CONTEXT_MODE_KEY, "manual"],
      ],
      () => applyLocalContextWindow({ inline: true }),
    );
  };

  const saveDevice = () => {
    if (!stored) return;
    const chosen = device.value;
    const text = chosen === PINNED && stored.device.kind === "pinned" ? stored.device.raw : chosen;
    if (chosen === stored.device.kind) return;
    say(deviceField, "");
    store(deviceField, [[RUNTIME_DEVICE_KEY, text]], () => applyLocalRuntimeDevice({ inline: true }));
  };

  const idleTyped = debounced(saveIdle, TYPING_PAUSE_MS);
  idle.addEventListener("input", () => {
    const c = idleChecked();
    say(idleField, c.ok ? "" : c.message);
    if (c.ok) idleTyped.schedule();
  });
  idle.addEventListener("change", () => idleTyped.flush());

  const valueTyped = debounced(saveContext, TYPING_PAUSE_MS);
  value.addEventListener("input", () => {
    const c = valueChecked();
    say(valueField, c.ok ? "" : c.message);
    if (c.ok) valueTyped.schedule();
  });
  value.addEventListener("change", () => valueTyped.flush());
  mode.addEventListener("change", () => {
    value.disabled = mode.value !== "manual";
    if (mode.value === "manual" && value.value === "") value.focus();
    saveContext();
  });
  device.addEventListener("change", saveDevice);

  return {
    node,
    load: () => {
      // Numbers typed just before the page was closed are saved before the controls are
      // filled from the rows again.
      idleTyped.flush();
      valueTyped.flush();
      return queue.run(() => reread());
    },
  };
}
