// The way out of the editor by keyboard: Tab indents there, so Escape first, then Tab (or
// Shift+Tab) moves the focus on as anywhere else. The Escape holds until the next key, with
// no time limit, so a slow hand gets out as well as a quick one.
import { Prec, type Extension } from "@codemirror/state";
import { EditorView } from "@codemirror/view";

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

const MODIFIERS = ["Shift", "Control", "Alt", "Meta"];

export class TabExit {
  private armed = false;

  // Whether this key press is the Tab that leaves the editor.
  leaves(press: KeyPress): boolean {
    if (MODIFIERS.includes(press.key)) return false;
    const armed = this.armed;
    this.armed = press.key === "Escape" && !press.ctrlKey && !press.altKey && !press.metaKey;
    return armed && press.key === "Tab" && !press.ctrlKey && !press.altKey && !press.metaKey;
  }

  // Leaving, or coming back with the mouse, starts afresh.
  reset(): void {
    this.armed = false;
  }
}

// Before the keymap, so that indentWithTab does not take that Tab; handled without
// preventDefault, so the page's own Tab moves the focus. The view's own timed Escape mode
// is switched off with each reset, so that only this rule decides.
export function tabExit(): Extension {
  const exit = new TabExit();
  const reset = (view: EditorView) => {
    exit.reset();
    view.setTabFocusMode(false);
    return false;
  };
  return Prec.highest(
    EditorView.domEventHandlers({
      keydown: (e) => exit.leaves(e),
      blur: (_e, view) => reset(view),
      mousedown: (_e, view) => reset(view),
    }),
  );
}
