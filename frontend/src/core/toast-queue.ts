// Which messages the message area shows: the same words again add to the toast already shown
// (with a count) instead of a second one, and past a limit the oldest goes, so a burst of
// failures never buries the window. Pure; messages.ts puts it on screen.
import type { Tone } from "./messages";

// More than this at once and the oldest is dropped.
export const MAX_SHOWN = 4;
// From this many on, one button dismisses them all.
export const DISMISS_ALL_FROM = 2;

export interface Shown {
  id: number;
  tone: Tone;
  text: string;
  // How many times the words came; the toast shows "(×n)" from 2 on.
  count: number;
}

export type Change = { added: Shown } | { repeated: Shown };

export class ToastQueue {
  private shown: Shown[] = [];
  private next = 1;

  get all(): readonly Shown[] {
    return this.shown;
  }

  get offersDismissAll(): boolean {
    return this.shown.length >= DISMISS_ALL_FROM;
  }

  // The toast now showing these words, and the ones that had to go to make room.
  add(tone: Tone, text: string): { change: Change; dropped: Shown[] } {
    const same = this.shown.find((s) => s.tone === tone && s.text === text);
    if (same) {
      same.count += 1;
      return { change: { repeated: same }, dropped: [] };
    }
    const added = { id: this.next++, tone, text, count: 1 };
    this.shown.push(added);
    const dropped = this.shown.length > MAX_SHOWN ? this.shown.splice(0, this.shown.length - MAX_SHOWN) : [];
    return { change: { added }, dropped };
  }

  remove(id: number): void {
    this.shown = this.shown.filter((s) => s.id !== id);
  }

  clear(): Shown[] {
    return this.shown.splice(0);
  }
}

export function countedText(s: Shown): string {
  return s.count > 1 ? `${s.text} (×${s.count})` : s.text;
}
