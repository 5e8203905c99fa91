// The installed models with their size and the storage they use in total, and the delete of
// one after the user confirmed it.
import type { StorageInfo, StorageItem } from "../../core/api/models";
import { deleteModel, modelStorage } from "../../core/api/models";
import { errorText } from "../../core/errors";
import { clear, element } from "../../core/dom";
import { confirmInline } from "./confirm";
import { bytesText } from "./format";

export class Installed {
  readonly node: HTMLElement;
  private readonly list: HTMLElement;
  private readonly total: HTMLElement;
  private items: StorageItem[] = [];

  constructor(
    private readonly changed: () => void,
    // Whether a quant of this model is loaded now: deleting it unloads the chat model.
    private readonly inUse: (modelId: string) => boolean,
  ) {
    this.total = element("p", { className: "storage-total", id: "models-storage-total", textContent: "Reading…" });
    this.total.setAttribute("aria-live", "polite");
    this.list = element("ul", { className: "installed-list", id: "models-installed" });
    this.list.setAttribute("aria-label", "Installed models");
    this.node = element("section", { className: "models-section" }, [
      element("h2", { textContent: "Installed models", id: "models-installed-title" }),
      this.total,
      this.list,
    ]);
    this.node.setAttribute("aria-labelledby", "models-installed-title");
  }

  get models(): StorageItem[] {
    return this.items;
  }

  async refresh(): Promise<void> {
    try {
      this.render(await modelStorage({ inline: true }));
    } catch (e) {
      this.total.setAttribute("role", "alert");
      this.total.textContent = `Could not read the models' storage: ${errorText(e)}`;
    }
  }

  private render(info: StorageInfo): void {
    this.items = info.items;
    this.total.removeAttribute("role");
    const count = info.items.length;
    this.total.textContent =
      `${count === 0 ? "No models" : count === 1 ? "1 model" : `${count} models`} using ` +
      `${bytesText(info.total_used_bytes)}; ` +
      (info.available_bytes > 0 ? `${bytesText(info.available_bytes)} free on the disk.` : "the free space is unknown.");
    clear(this.list);
    if (count === 0) this.list.append(element("li", { className: "empty", textContent: "Nothing installed yet." }));
    for (const item of info.items) this.list.append(this.row(item));
  }

  private row(item: StorageItem): HTMLElement {
    const remove = element("button", { type: "button", className: "secondary installed-delete", textContent: "Delete" });
    const label = `${item.display_name} ${item.quant}`;
    remove.setAttribute("aria-label", `Delete ${label}`);
    const message = element("span", { className: "installed-message" });
    message.setAttribute("aria-live", "polite");
    const node = element("li", { className: "installed-row", dataset: { modelId: item.id, quant: item.quant } }, [
      element("span", { className: "installed-name", textContent: label }),
      element("span", { className: "installed-role", textContent: item.role === "chat" ? "Chat" : "Embedding" }),
      element("span", { className: "quant-size", textContent: bytesText(item.size_bytes) }),
      remove,
      message,
    ]);
    remove.addEventListener("click", async () => {
      const loaded = this.inUse(item.id) ? " It is loaded now and will be unloaded." : "";
      const sure = await confirmInline(
        node,
        `Delete ${label} (${bytesText(item.size_bytes)}) from this machine?${loaded}`,
        "Delete",
      );
      if (!sure) return;
      remove.disabled = true;
      message.textContent = "Deleting…";
      try {
        await deleteModel(item.id, item.quant, { inline: true });
        this.changed();
      } catch (e) {
        remove.disabled = false;
        message.setAttribute("role", "alert");
        message.textContent = `Could not delete ${label}: ${errorText(e)}`;
      }
    });
    return node;
  }
}
