'use strict';
// Attempts per client within a sliding window: sign-ins, pairing codes and the hellos that
// register devices. A client over its limit is refused at once and told when to come back;
// other clients are not slowed at all.

class WindowLimiter {
    // At most `limit` attempts per `windowMs` for each key (a client address).
    constructor({ limit, windowMs, now = Date.now }) {
        this.limit = limit;
        this.windowMs = windowMs;
        this.now = now;
        this.attempts = new Map();  // key -> times of the attempts still in the window, oldest first
        this.calls = 0;
    }

    recent(key, now) {
        const times = this.attempts.get(key);
        if (!times) {
            return [];
        }
        while (times.length && times[0] <= now - this.windowMs) {
            times.shift();
        }
        if (!times.length) {
            this.attempts.delete(key);
        }
        return times;
    }

    // Counts an attempt now, before its outcome is known, so that many at once cannot all
    // slip in: { ok: true }, or { ok: false, retryAfterS } when the key has used its window.
    take(key) {
        const now = this.now();
        this.sweep(now);
        const times = this.recent(key, now);
        if (times.length >= this.limit) {
            return { ok: false, retryAfterS: Math.max(1, Math.ceil((times[0] + this.windowMs - now) / 1000)) };
        }
        times.push(now);
        this.attempts.set(key, times);
        return { ok: true };
    }

    // A success wipes the key's slate: the owner who mistyped twice starts afresh.
    reset(key) {
        this.attempts.delete(key);
    }

    // The last attempt counts no more (it succeeded), and the failures before it still do: a
    // guesser gains nothing from a success of their own between guesses.
    refund(key) {
        const times = this.attempts.get(key);
        if (times && times.length) {
            times.pop();
            if (!times.length) {
                this.attempts.delete(key);
            }
        }
    }

    // Now and then, forget the clients whose attempts have all left the window, so that many
    // addresses that tried once do not stay in memory.
    sweep(now) {
        if (++this.calls % 1000 !== 0) {
            return;
        }
        for (const key of [...this.attempts.keys()]) {
            this.recent(key, now);
        }
    }
}

// A limiter for `{ limit, windowMs }`, or one that never refuses for null (benchmarks).
function limiter(options) {
    return options ? new WindowLimiter(options) : { take: () => ({ ok: true }), reset() {}, refund() {} };
}

module.exports = { WindowLimiter, limiter };
