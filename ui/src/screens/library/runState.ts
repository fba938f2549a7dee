// What processing runs have written to the library, kept beside the run so
// that the list's fill-in never puts back a status the run has replaced, and
// one queue of writes per path so the two never overtake each other.

export interface RunStatus {
  status: string;
  error?: string;
}

/** When a fill-in began, for telling whether its write may still reach the store. */
export interface FillInStamp {
  clears: number;
  adds: number;
}

export class RunLedger {
  private statuses = new Map<string, RunStatus>();
  private chains = new Map<string, Promise<unknown>>();
  private clears = 0;
  private clearing = 0;
  private writes = new Set<Promise<unknown>>();
  private adds = new Map<string, number>();
  private adding = new Map<string, number>();
  private pendingAdds = new Set<Promise<void>>();

  /** Taken when a fill-in of `path` begins. */
  stamp(path: string): FillInStamp {
    return { clears: this.clears, adds: this.addsOf(path) };
  }

  /**
   * Whether a fill-in begun at `stamp` may write `path` now: not while a clear
   * or an add of the path is under way (the store may take the two in either
   * order), nor after one began since the stamp.
   */
  mayWrite(path: string, stamp: FillInStamp): boolean {
    return (
      this.clearing === 0 &&
      !this.adding.has(path) &&
      this.clears === stamp.clears &&
      this.addsOf(path) === stamp.adds
    );
  }

  /** Keeps a fill-in write that a clear or an add waits for. */
  track<T>(write: Promise<T>): Promise<T> {
    this.writes.add(write);
    const done = () => this.writes.delete(write);
    write.then(done, done);
    return write;
  }

  /**
   * Empties the library with `clear`: fill-in writes already sent finish
   * first, and none begun before the clear ends is sent, so no cleared row
   * comes back.
   */
  async clear<T>(clear: () => Promise<T>): Promise<T> {
    this.clears++;
    this.clearing++;
    this.statuses.clear();
    try {
      await Promise.allSettled([...this.writes]);
      return await clear();
    } finally {
      this.clearing--;
      this.clears++;
    }
  }

  /** How often `path` has been stored anew by an add. */
  addsOf(path: string): number {
    return this.adds.get(path) ?? 0;
  }

  /**
   * Stores `paths` anew with `store`: fill-in writes already sent finish
   * first, and none of those paths begun before the add ends is sent, so the
   * add's row is the one the list fills in again. The add's own status holds
   * from then on.
   */
  async add<T>(paths: string[], store: () => Promise<T>): Promise<T> {
    const bump = () => {
      for (const p of paths) this.adds.set(p, this.addsOf(p) + 1);
    };
    let ended!: () => void;
    const ending = new Promise<void>((resolve) => (ended = resolve));
    this.pendingAdds.add(ending);
    bump();
    for (const p of paths) this.adding.set(p, (this.adding.get(p) ?? 0) + 1);
    try {
      await Promise.allSettled([...this.writes]);
      const stored = await store();
      this.forget(paths);
      return stored;
    } finally {
      for (const p of paths) {
        const n = (this.adding.get(p) ?? 1) - 1;
        if (n > 0) this.adding.set(p, n);
        else this.adding.delete(p);
      }
      bump();
      this.pendingAdds.delete(ending);
      ended();
    }
  }

  /** Settles when the adds under way now have ended. */
  async addsSettled(): Promise<void> {
    await Promise.allSettled([...this.pendingAdds]);
  }

  /** Runs `write` after every earlier write for the same path has settled. */
  serialize<T>(path: string, write: () => Promise<T>): Promise<T> {
    const previous = this.chains.get(path) ?? Promise.resolve();
    const next = previous.then(write, write);
    this.chains.set(path, next);
    const done = () => {
      if (this.chains.get(path) === next) this.chains.delete(path);
    };
    next.then(done, done);
    return next;
  }

  note(path: string, status: string, error?: string): void {
    this.statuses.set(path, error === undefined ? { status } : { status, error });
  }

  statusOf(path: string): RunStatus | undefined {
    return this.statuses.get(path);
  }

  private forget(paths: Iterable<string>): void {
    for (const p of paths) this.statuses.delete(p);
  }
}
