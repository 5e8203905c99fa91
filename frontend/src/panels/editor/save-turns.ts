// One save of a document at a time. A save asked for while one runs waits for it and then
// writes the text as it is by then; more asks meanwhile join that one. Dropping them instead
// loses a Ctrl+S pressed while a slow write was still being answered.
interface Turn {
  running: Promise<void>;
  next?: { overwrite: boolean; done: Promise<void> };
}

export class SaveTurns<K> {
  private readonly turns = new Map<K, Turn>();

  // `save` writes; `overwrite` holds if any ask that joined wanted it. After a failed save the
  // one waiting is not run: it fails with the same error, which was shown already.
  run(key: K, overwrite: boolean, save: (overwrite: boolean) => Promise<void>): Promise<void> {
    const turn = this.turns.get(key);
    if (!turn) {
      const running = save(overwrite);
      const started: Turn = { running };
      this.turns.set(key, started);
      this.endWith(key, started, running);
      return running;
    }
    if (turn.next) {
      turn.next.overwrite ||= overwrite;
      return turn.next.done;
    }
    const next = { overwrite, done: Promise.resolve() };
    next.done = turn.running.then(
      () => {
        turn.next = undefined;
        const running = save(next.overwrite);
        turn.running = running;
        this.endWith(key, turn, running);
        return running;
      },
      (e: unknown) => {
        turn.next = undefined;
        this.turns.delete(key);
        throw e;
      },
    );
    turn.next = next;
    return next.done;
  }

  // Whether a save of `key` runs or waits.
  busy(key: K): boolean {
    return this.turns.has(key);
  }

  private endWith(key: K, turn: Turn, running: Promise<void>): void {
    const end = () => {
      if (turn.running === running && !turn.next && this.turns.get(key) === turn) this.turns.delete(key);
    };
    running.then(end, end);
  }
}
