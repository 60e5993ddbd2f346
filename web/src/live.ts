// Keeping the page's picture of the gateway up to date: each source is read
// by one loop, one request at a time, paused while the tab is hidden; and an
// answer that started before a newer one (or before a change the owner made)
// arrived is dropped instead of undoing it.

function pageHidden(): boolean {
  return document.visibilityState === "hidden";
}

// untilVisible resolves at once on a visible page, else when the page shows again.
function untilVisible(): Promise<void> {
  if (!pageHidden()) return Promise.resolve();
  return new Promise((resolve) => {
    const on = () => {
      if (pageHidden()) return;
      document.removeEventListener("visibilitychange", on);
      resolve();
    };
    document.addEventListener("visibilitychange", on);
  });
}

export interface Poller {
  // now asks for a read as soon as the one in flight (if any) is done.
  now(): void;
  stop(): void;
}

// poll runs read, waits every() milliseconds (or until now() is called), and
// repeats; never two reads at once, none while the page is hidden.
export function poll(read: () => Promise<void>, every: () => number): Poller {
  let stopped = false;
  let wake: (() => void) | null = null;
  let asked = false;
  const onVisible = () => {
    if (!pageHidden()) poller.now();
  };
  document.addEventListener("visibilitychange", onVisible);
  const poller: Poller = {
    now() {
      asked = true;
      wake?.();
    },
    stop() {
      stopped = true;
      document.removeEventListener("visibilitychange", onVisible);
      wake?.();
    },
  };
  (async () => {
    while (!stopped) {
      await untilVisible();
      if (stopped) return;
      asked = false;
      try {
        await read();
      } catch {
        // read reports its own failures
      }
      if (stopped || asked) continue;
      await new Promise<void>((resolve) => {
        const t = setTimeout(done, every());
        function done() {
          clearTimeout(t);
          wake = null;
          resolve();
        }
        wake = done;
      });
    }
  })();
  return poller;
}

// Generation counts what was shown: a read takes a ticket before it asks, and
// its answer counts only if nothing was shown since.
export class Generation {
  private n = 0;
  ticket(): number {
    return this.n;
  }
  // current tells whether the ticket is still the latest, and claims it.
  claim(ticket: number): boolean {
    if (ticket !== this.n) return false;
    this.n++;
    return true;
  }
  // bump records something shown that no read started earlier may undo.
  bump(): void {
    this.n++;
  }
}

export function timeText(at: number): string {
  return new Date(at).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

const NOTIFY_KEY = "gateway.notifyArrivals";

// notificationsWanted: the owner asked for a browser notification per arrival.
export function notificationsWanted(): boolean {
  try {
    return localStorage.getItem(NOTIFY_KEY) === "yes";
  } catch {
    return false;
  }
}

export function setNotificationsWanted(on: boolean) {
  try {
    localStorage.setItem(NOTIFY_KEY, on ? "yes" : "no");
  } catch {
    // private mode: the choice lasts as long as the page
  }
}

// RateMeter turns readings of a growing byte count into bytes per second,
// over the last few seconds only, so that a stall shows as one soon.
export class RateMeter {
  private samples: [number, number][] = [];
  constructor(private readonly window = 4000) {}
  // add records the count read at time t (ms) and gives the rate, 0 until a
  // second of readings is there.
  add(t: number, bytes: number): number {
    const s = this.samples;
    if (s.length && bytes < s[s.length - 1][1]) s.length = 0;  // a count that went back started again
    s.push([t, bytes]);
    while (s.length > 2 && t - s[1][0] >= this.window) s.shift();
    const [t0, b0] = s[0];
    return t - t0 >= 1000 ? ((bytes - b0) * 1000) / (t - t0) : 0;
  }
}
