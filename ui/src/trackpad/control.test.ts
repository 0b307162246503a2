import { describe, expect, test } from "vitest";
import { ControlRequests } from "./control";

// Requests sent through a backend that answers only when told, in the order asked, and a
// bound that passes only when told.
function rig() {
  const sent: (string | null)[] = [];
  const unanswered: (() => void)[] = [];
  let timers: { fn: () => void; live: boolean }[] = [];
  const requests = new ControlRequests(
    (target) => {
      sent.push(target);
      return new Promise<void>((resolve) => unanswered.push(resolve));
    },
    5000,
    (ms, fn) => {
      expect(ms).toBe(5000);
      const timer = { fn, live: true };
      timers.push(timer);
      return () => {
        timer.live = false;
      };
    },
  );
  const flush = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return {
    requests,
    sent,
    async run(step: string) {
      if (step.startsWith("ask ")) {
        const target = step.slice(4);
        void requests.ask(target === "none" ? null : target);
      } else if (step === "answer") {
        unanswered.shift()!();
      } else if (step === "bound") {
        const due = timers.filter((t) => t.live);
        timers = [];
        for (const t of due) t.fn();
      } else if (step === "cancel release") {
        requests.cancelRelease();
      } else {
        throw new Error(step);
      }
      await flush();
    },
  };
}

describe("control requests", () => {
  test.each<[string, string[], (string | null)[], string | null | undefined]>([
    ["one at a time; a newer wish replaces one not yet sent", ["ask none", "ask a", "ask b", "answer", "answer"], [null, "b"], undefined],
    ["the wish just answered is not sent again", ["ask none", "ask a", "ask none", "answer"], [null], undefined],
    ["past the bound the next goes, even the same wish", ["ask none", "ask none", "bound"], [null, null], null],
    ["a late answer neither sends the next nor ends the newer request", ["ask none", "ask a", "bound", "answer", "ask b"], [null, "a"], "b"],
    ["an unanswered request past its bound still tells the wish", ["ask a", "bound"], ["a"], "a"],
    ["once the newest request sent is answered, the status tells", ["ask none", "bound", "ask a", "answer", "answer"], [null, "a"], undefined],
    ["cancelling drops a release not yet sent", ["ask a", "ask none", "cancel release", "answer"], ["a"], undefined],
    ["cancelling keeps an engage not yet sent", ["ask none", "ask a", "cancel release", "answer"], [null, "a"], "a"],
    ["nothing asked: the status tells", [], [], undefined],
  ])("%s", async (_name, steps, sent, wish) => {
    const r = rig();
    for (const step of steps) await r.run(step);
    expect(r.sent).toEqual(sent);
    expect(r.requests.wish()).toBe(wish);
  });

  test("a caller waits until its request is over: answered, replaced or past the bound", async () => {
    const r = rig();
    const over: string[] = [];
    void r.requests.ask(null).then(() => over.push("release"));
    void r.requests.ask("a").then(() => over.push("a"));
    void r.requests.ask("b").then(() => over.push("b"));
    await r.run("bound");
    expect(over).toEqual(["a", "release"]);
    await r.run("answer");
    expect(over).toEqual(["a", "release"]);
    await r.run("answer");
    expect(over).toEqual(["a", "release", "b"]);
  });
});
