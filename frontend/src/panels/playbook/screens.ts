// The check screens of the open documents, one each, under one host: only the shown
// document's screen is in the page (so its element ids are the only ones there and nothing of
// another document shows), and the host shows while that screen is open.

export interface DocumentScreen {
  // The screen's own element; hidden while the user has it closed.
  readonly box: HTMLElement;
  // Called once when its document is closed.
  dispose(): void;
}

export class DocumentScreens<S extends DocumentScreen> {
  private readonly screens = new Map<string, S>();
  private shown: string | null = null;

  constructor(private readonly host: HTMLElement) {
    host.hidden = true;
  }

  get(path: string): S | undefined {
    return this.screens.get(path);
  }

  // The screen of `path`, made by `make` the first time.
  ensure(path: string, make: () => S): S {
    let s = this.screens.get(path);
    if (!s) {
      s = make();
      this.screens.set(path, s);
    }
    this.place();
    return s;
  }

  shownPath(): string | null {
    return this.shown;
  }

  show(path: string | null): void {
    this.shown = path;
    this.place();
  }

  // The document was closed, or moved away from `path`: its screen goes with it.
  close(path: string): void {
    const s = this.screens.get(path);
    if (!s) return;
    this.screens.delete(path);
    s.box.remove();
    s.dispose();
    this.place();
  }

  // Puts the shown document's screen in the host, alone, and the host's visibility after it.
  place(): void {
    const mine = this.shown === null ? undefined : this.screens.get(this.shown);
    for (const s of this.screens.values()) if (s !== mine) s.box.remove();
    if (mine && mine.box.parentElement !== this.host) this.host.append(mine.box);
    this.host.hidden = !mine || mine.box.hidden;
  }

  paths(): string[] {
    return [...this.screens.keys()];
  }
}
