// What processing runs have written to the library, kept beside the run so
// that the list's fill-in never puts back a status the run has replaced, and
// one queue of writes per path so the two never overtake each other.

export interface RunStatus {
  status: string;
  error?: string;
}

export class RunLedger {
  private statuses = new Map<string, RunStatus>();
  private chains = new Map<string, Promise<unknown>>();
  private clears = 0;
  private writes = new Set<Promise<unknown>>();
  private adds = new Map<string, number>();

  /** Counts the clears of the library; a fill-in begun before one must not write after it. */
  get era(): number {
    return this.clears;
  }

  /** Keeps a fill-in write that a clear of the library waits for. */
  track<T>(write: Promise<T>): Promise<T> {
    this.writes.add(write);
    const done = () => this.writes.delete(write);
    write.then(done, done);
    return write;
  }

  /**
   * Before the library is emptied: writes already sent finish first, and
   * fill-ins still on their way drop theirs, so no cleared row comes back.
   */
  async beforeClear(): Promise<void> {
    this.clears++;
    this.statuses.clear();
    await Promise.allSettled([...this.writes]);
  }

  /** How often `path` has been stored anew by an add; a fill-in begun before the latest must not write. */
  addsOf(path: string): number {
    return this.adds.get(path) ?? 0;
  }

  /**
   * Before an add stores `paths` anew: fill-ins of those paths still on their
   * way drop their writes, and writes already sent finish first, so the
   * add's row is the one the list fills in again.
   */
  async beforeAdd(paths: Iterable<string>): Promise<void> {
    for (const p of paths) this.adds.set(p, this.addsOf(p) + 1);
    await Promise.allSettled([...this.writes]);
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

  /** Paths stored anew by an add: the add's own status holds from now on. */
  forget(paths: Iterable<string>): void {
    for (const p of paths) this.statuses.delete(p);
  }
}
