// "New from a description…": the model writes a tavvel's template from a few words; the page
// shows it with the core's check of the whole tavvel, and only the user's Save makes it a
// tavvel of their own.
import { createTavvel, generateTavvelTemplate, validateTavvel, type OutputType, type Tavvel } from "../../core/api/tavvels";
import { element } from "../../core/dom";
import { errorText } from "../../core/errors";
import { blankTavvel, freeId, OUTPUT_TYPES, slugOf } from "./record";

// What the core's record check leaves to the run: a template must read the text it runs on
// and only the variables it declares (a generated one declares none).
export function templateFaults(template: string): { path: string; message: string }[] {
  const faults: { path: string; message: string }[] = [];
  if (!/\{\{\{?\s*content\s*\}?\}\}/.test(template)) {
    faults.push({ path: "/template", message: "The template does not use {{content}}, the text the tavvel runs on." });
  }
  const used = new Set([...template.matchAll(/\{\{\{?[#/]?\s*(?:\w+\s+)?variables\.([A-Za-z0-9_-]+)/g)].map((m) => m[1]!));
  for (const name of used) {
    faults.push({ path: "/template", message: `The template reads variables.${name}, which this tavvel does not declare; take it out here (a variable can be added in the editor later).` });
  }
  return faults;
}

export interface GenerateHooks {
  takenIds(): Set<string>;
  saved(tavvel: Tavvel): void;
  closed(): void;
}

export class GenerateView {
  readonly node: HTMLElement;
  private readonly description = element("textarea", { id: "library-generate-description", rows: 3 });
  private readonly name = element("input", { id: "library-generate-name", type: "text", autocomplete: "off" });
  private readonly output = element("select", { id: "library-generate-output" });
  private readonly write = element("button", { type: "button", id: "library-generate-write", textContent: "Write the template" });
  private readonly template = element("textarea", { id: "library-generate-template", rows: 10, spellcheck: false });
  private readonly check = element("ul", { className: "library-generate-check", id: "library-generate-check" });
  private readonly checkStatus = element("p", { className: "library-status", id: "library-generate-check-status" });
  private readonly save = element("button", { type: "button", id: "library-generate-save", textContent: "Save as a new tavvel", disabled: true });
  private readonly cancel = element("button", { type: "button", id: "library-generate-cancel", className: "library-secondary", textContent: "Back to the library" });
  private readonly status = element("p", { className: "library-status", id: "library-generate-status" });
  private readonly result = element("div", { className: "library-generate-result", id: "library-generate-result", hidden: true });
  private checks = 0;

  constructor(private readonly hooks: GenerateHooks) {
    this.status.setAttribute("role", "status");
    this.checkStatus.setAttribute("role", "status");
    this.output.append(...OUTPUT_TYPES.filter((t) => t !== "playbook_verdicts").map((t) => element("option", { value: t, textContent: t })));
    const row = (control: HTMLElement & { id: string }, label: string, hint?: string) =>
      element("div", { className: "library-generate-row" }, [
        element("label", { htmlFor: control.id, textContent: label }),
        control,
        hint ? element("p", { className: "library-hint", textContent: hint }) : null,
      ]);
    this.result.append(
      row(this.template, "The template the model wrote", "Change it as you like; the check below follows."),
      this.checkStatus,
      this.check,
      element("div", { className: "library-generate-actions" }, [this.save]),
    );
    this.node = element("section", { className: "library-generate", id: "library-generate", hidden: true }, [
      element("header", { className: "library-header" }, [element("h2", { textContent: "New tavvel from a description" }), this.cancel]),
      row(this.description, "What should the tavvel do?", "For example: list every deadline with its date and who it binds."),
      row(this.name, "Name"),
      row(this.output, "Output"),
      element("div", { className: "library-generate-actions" }, [this.write]),
      this.status,
      this.result,
    ]);
    this.node.setAttribute("aria-label", "New tavvel from a description");
    this.write.addEventListener("click", () => void this.generate());
    this.template.addEventListener("input", () => void this.runCheck());
    this.name.addEventListener("input", () => void this.runCheck());
    this.save.addEventListener("click", () => void this.store());
    this.cancel.addEventListener("click", () => this.close());
  }

  open(): void {
    this.description.value = "";
    this.name.value = "";
    this.template.value = "";
    this.result.hidden = true;
    this.save.disabled = true;
    this.say("");
    this.node.hidden = false;
    this.description.focus();
  }

  close(): void {
    this.node.hidden = true;
    this.hooks.closed();
  }

  private say(text: string, tone: "error" | "info" = "info"): void {
    this.status.textContent = text;
    this.status.dataset.tone = tone;
    this.status.setAttribute("role", tone === "error" ? "alert" : "status");
  }

  private record(): Tavvel {
    const tavvel = blankTavvel(new Date());
    tavvel.name = this.name.value.trim() || "New tavvel";
    tavvel.id = freeId(slugOf(tavvel.name), this.hooks.takenIds());
    tavvel.description = this.description.value.trim();
    tavvel.output = { type: this.output.value as OutputType };
    tavvel.template = this.template.value;
    return tavvel;
  }

  private async generate(): Promise<void> {
    const description = this.description.value.trim();
    if (description === "") return this.say("Describe what the tavvel should do.", "error");
    this.write.disabled = true;
    this.say("The model is writing the template…");
    try {
      const template = await generateTavvelTemplate(description, this.output.value as OutputType, { inline: true });
      if (this.name.value.trim() === "") this.name.value = description.split(/[.,;:\n]/)[0]!.slice(0, 60).trim();
      this.template.value = template;
      this.result.hidden = false;
      this.say("Written. Check it, then save it.");
      await this.runCheck();
      this.template.focus();
    } catch (e) {
      this.say(`No template was written: ${errorText(e)}`, "error");
    } finally {
      this.write.disabled = false;
    }
  }

  // The core's check of the tavvel the template makes; Save waits for a clean one.
  private async runCheck(): Promise<void> {
    const seq = ++this.checks;
    this.save.disabled = true;
    try {
      const record = this.record();
      const faults = [...(await validateTavvel(record, { inline: true })), ...templateFaults(record.template ?? "")];
      if (seq !== this.checks) return;
      this.check.replaceChildren(...faults.map((f) => element("li", { textContent: f.path ? `${f.path}: ${f.message}` : f.message })));
      this.checkStatus.textContent = faults.length === 0 ? "Checked: no faults found." : `${faults.length} ${faults.length === 1 ? "fault" : "faults"} to fix before saving.`;
      this.checkStatus.dataset.tone = faults.length === 0 ? "info" : "error";
      this.save.disabled = faults.length > 0;
    } catch (e) {
      if (seq !== this.checks) return;
      this.checkStatus.textContent = `The tavvel could not be checked: ${errorText(e)}`;
      this.checkStatus.dataset.tone = "error";
    }
  }

  private async store(): Promise<void> {
    this.save.disabled = true;
    try {
      const stored = await createTavvel(this.record(), { inline: true });
      this.say(`Saved as ${stored.id}.`);
      this.hooks.saved(stored);
    } catch (e) {
      this.say(`Not saved: ${errorText(e)}`, "error");
      this.save.disabled = false;
    }
  }
}
