// The trackpad's requests to engage or release a target, in the order the user made them.
// Leaving the trackpad does not wait for its release, so the user may open it again, pick
// or leave again while earlier requests are unanswered. Sent side by side, a late release
// could land after a newer engage and take control away from an open trackpad; so one
// request goes out at a time, and a newer wish replaces an older one that has not gone out.
// A request the backend never answers holds the rest back only for a bound.

/** Runs `fn` after `ms`; the result cancels it. */
export type After = (ms: number, fn: () => void) => () => void;

const afterTimeout: After = (ms, fn) => {
  const id = setTimeout(fn, ms);
  return () => clearTimeout(id);
};

interface Request {
  target: string | null;
  answered: boolean;
  /** Callers waiting for this request to be over (answered, replaced or past the bound). */
  waiting: (() => void)[];
}

const over = (request: Request) => {
  for (const settle of request.waiting.splice(0)) settle();
};

export class ControlRequests {
  /** The request that holds the next one back: sent, unanswered and within the bound. */
  private sending: Request | null = null;
  /** The newest request sent; it may be past its bound and still unanswered. */
  private latest: Request | null = null;
  /** The newest wish, waiting for `sending` to be over. */
  private next: Request | null = null;

  constructor(
    private readonly send: (target: string | null) => Promise<unknown>,
    private readonly boundMs: number,
    private readonly after: After = afterTimeout,
  ) {}

  /**
   * The target that holds once the requests asked for so far are answered, or undefined when
   * none is outstanding and the backend's status tells. The backend answers in the order it
   * was asked, so once the newest request sent is answered, older ones have nothing to change.
   */
  wish(): string | null | undefined {
    if (this.next) return this.next.target;
    if (this.latest && !this.latest.answered) return this.latest.target;
    return undefined;
  }

  /** Asks for `target` (null releases); resolves once this request is over. */
  ask(target: string | null): Promise<void> {
    return new Promise((settle) => {
      const request: Request = { target, answered: false, waiting: [settle] };
      if (this.sending === null) {
        this.start(request);
        return;
      }
      if (this.next) over(this.next);
      this.next = request;
    });
  }

  /** Drops a release that has not gone out yet: opening the trackpad again overrides it. */
  cancelRelease(): void {
    if (this.next?.target !== null) return;
    over(this.next);
    this.next = null;
  }

  private start(request: Request): void {
    this.sending = request;
    this.latest = request;
    const cancelBound = this.after(this.boundMs, () => this.finish(request, false));
    void this.send(request.target).finally(() => {
      request.answered = true;
      cancelBound();
      this.finish(request, true);
    });
  }

  private finish(request: Request, answered: boolean): void {
    // A late answer: the next request went out when the bound passed.
    if (this.sending !== request) return;
    this.sending = null;
    over(request);
    const next = this.next;
    this.next = null;
    if (!next) return;
    // An answered request has done what the same wish again would do; after a silence the
    // backend may have lost it, so the wish goes out anyway.
    if (answered && next.target === request.target) {
      over(next);
      return;
    }
    this.start(next);
  }
}
