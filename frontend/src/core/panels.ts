// How the panels reach the workbench. Each panel is a module of its own (a chunk of its own
// in the build): every panel's module starts loading at once, the frame paints, and then the
// panels take their places in the listed order, whichever module arrives first. A page
// that only matters once it is opened can wait for that with `lazyPanel`.
import { errorText } from "./errors";
import { showError } from "./messages";
import type { Hub } from "./hub";
import type { Panel, Workbench } from "./workbench";

export type PanelLoader = () => Promise<Panel>;

// Resolves once the frame that is being prepared now has been painted: a rendering update
// runs the animation-frame callbacks, then paints, then the timers queued meanwhile run.
export function afterNextPaint(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
}

type Loaded = { panel: Panel } | { error: unknown };

// Starts loading every panel's module at once.
export function loadPanels(loaders: readonly PanelLoader[]): Promise<Loaded>[] {
  return loaders.map((load) =>
    load().then(
      (panel) => ({ panel }),
      (error: unknown) => ({ error }),
    ),
  );
}

// Adds the loaded panels in the order given. A panel whose module failed to load is
// reported in words; the others still take their places.
export async function addPanels(workbench: Workbench, loading: readonly Promise<Loaded>[]): Promise<void> {
  for (const pending of loading) {
    const loaded = await pending;
    if ("panel" in loaded) {
      workbench.add(loaded.panel);
    } else {
      showError(`A panel could not be loaded: ${errorText(loaded.error)}`);
    }
  }
}

// A panel whose module loads the first time it is shown; until then only its button (or
// tab) exists. `meta` repeats what the workbench needs before the module is there; the
// loaded panel must agree with it.
export function lazyPanel(meta: Pick<Panel, "id" | "title" | "slot" | "shortcut">, load: PanelLoader): Panel {
  let host: HTMLElement | null = null;
  let hub: Hub | null = null;
  let real: Promise<Panel> | null = null;
  const ensure = (): Promise<Panel> =>
    (real ??= load().then((panel) => {
      if (panel.id !== meta.id || panel.slot !== meta.slot) {
        throw new Error(`the module gave the panel "${panel.id}" (${panel.slot}) for "${meta.id}" (${meta.slot})`);
      }
      panel.mount(host!, hub!);
      return panel;
    }));
  return {
    ...meta,
    mount(h: HTMLElement, b: Hub): void {
      host = h;
      hub = b;
      host.setAttribute("aria-busy", "true");
    },
    shown(): void {
      ensure().then(
        (panel) => {
          host?.removeAttribute("aria-busy");
          panel.shown?.();
          // The frame could only focus the page's button before its controls existed.
          if (host && !host.hidden && !host.contains(document.activeElement)) {
            host.querySelector<HTMLElement>("button, input, select, textarea, [tabindex='0']")?.focus();
          }
        },
        (e: unknown) => {
          // The next showing tries again.
          real = null;
          showError(`The ${meta.title} screen could not be loaded: ${errorText(e)}`);
        },
      );
    },
  };
}
