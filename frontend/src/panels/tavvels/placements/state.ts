// What every placement draws from: the tavvels and where they are offered, read once and
// again after each change the library announces (`tavvels-changed`). The bars, the menu,
// the shortcuts and the palette follow it; a read that fails is said once and the last
// good state stays.
import { listTavvels, type Tavvel } from "../../../core/api/tavvels";
import { getTavvelsUiSettings, type TavvelsUiSettings } from "../../../core/api/tavvels-ui";
import { ignoreShown } from "../../../core/command";
import type { Hub } from "../../../core/hub";

export interface PlacementState {
  tavvels: Tavvel[];
  ui: TavvelsUiSettings;
}

type Listener = (state: PlacementState) => void;

const listeners = new Set<Listener>();
let current: PlacementState | null = null;
let hub: Hub | null = null;
let reading: Promise<void> | null = null;
let again = false;

async function read(): Promise<void> {
  const [tavvels, ui] = await Promise.all([listTavvels(), getTavvelsUiSettings()]);
  current = { tavvels, ui };
  for (const l of listeners) l(current);
}

// Reads again; a change announced during a read reads once more after it.
export function renew(): Promise<void> {
  if (reading) {
    again = true;
    return reading;
  }
  reading = (async () => {
    try {
      do {
        again = false;
        await read().catch(ignoreShown);
      } while (again);
    } finally {
      reading = null;
    }
  })();
  return reading;
}

// Calls `listener` with the state now (when read) and after every change; the first
// follower starts the reading and the following of the hub.
export function follow(on: Hub, listener: Listener): () => void {
  listeners.add(listener);
  if (!hub) {
    hub = on;
    on.on("tavvels-changed", () => void renew());
    void renew();
  } else if (current) listener(current);
  return () => void listeners.delete(listener);
}

export function placementState(): PlacementState | null {
  return current;
}

// The tavvels a run can start: those the registry found sound.
export function runnable(tavvels: readonly Tavvel[]): Tavvel[] {
  return tavvels.filter((t) => !t.broken_reasons?.length);
}
