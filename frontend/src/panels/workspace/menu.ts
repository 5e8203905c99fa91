// The context menu of the tree: a list of actions at the pointer or beside the focused
// item, driven by the arrow keys; Escape or a click elsewhere closes it and gives the focus
// back to where it was.
import { element } from "../../core/dom";

export interface MenuItem {
  id: string;
  label: string;
  shortcut?: string;
  run: () => void;
}

let current: { close: () => void } | null = null;

export function closeMenu(): void {
  current?.close();
}

export function openMenu(items: MenuItem[], x: number, y: number, returnFocus: HTMLElement | null, label: string): void {
  closeMenu();
  const menu = element("ul", { id: "tree-menu", className: "ws-menu" });
  menu.setAttribute("role", "menu");
  menu.setAttribute("aria-label", label);
  const entries = items.map((item) => {
    const entry = element("li", { id: `menu-${item.id}`, className: "ws-menu-item", tabIndex: -1 }, [
      element("span", { textContent: item.label }),
      item.shortcut ? element("kbd", { textContent: item.shortcut }) : null,
    ]);
    entry.setAttribute("role", "menuitem");
    if (item.shortcut) entry.setAttribute("aria-keyshortcuts", item.shortcut);
    entry.addEventListener("click", () => choose(item));
    return entry;
  });
  menu.append(...entries);
  const outside = (e: MouseEvent) => {
    if (!menu.contains(e.target as Node)) close(false);
  };
  const close = (refocus = true) => {
    menu.remove();
    document.removeEventListener("mousedown", outside, true);
    if (current?.close === close) current = null;
    if (refocus) returnFocus?.focus();
  };
  const choose = (item: MenuItem) => {
    close();
    item.run();
  };
  menu.addEventListener("keydown", (e) => {
    const at = entries.indexOf(document.activeElement as HTMLLIElement);
    const go = (i: number) => entries[(i + entries.length) % entries.length]?.focus();
    if (e.key === "ArrowDown") go(at + 1);
    else if (e.key === "ArrowUp") go(at - 1);
    else if (e.key === "Home") go(0);
    else if (e.key === "End") go(entries.length - 1);
    else if (e.key === "Enter" || e.key === " ") {
      if (at >= 0) choose(items[at]);
    } else if (e.key === "Escape" || e.key === "Tab") close();
    else return;
    e.preventDefault();
    e.stopPropagation();
  });
  document.addEventListener("mousedown", outside, true);
  current = { close };
  document.body.append(menu);
  // Kept inside the window.
  const box = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(0, Math.min(x, window.innerWidth - box.width - 4))}px`;
  menu.style.top = `${Math.max(0, Math.min(y, window.innerHeight - box.height - 4))}px`;
  entries[0]?.focus();
}
