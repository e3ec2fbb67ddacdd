'use strict';
// What happened on the site, in order: printed as one short line each for whoever runs the site,
// and kept (the last few thousand) for the test control endpoint. Nothing secret goes in: no
// device secret, password or session token is ever passed here.

const keep = 5000;
const bulky = new Set(['sdp', 'candidate']);  // kept for tests, left out of printed lines

class EventLog {
    constructor({ print = null } = {}) {
        this.print = print;
        this.items = [];
        this.seq = 0;
        this.waiters = new Set();
    }

    record(kind, fields = {}) {
        const event = { seq: ++this.seq, time: new Date().toISOString(), event: kind, ...fields };
        this.items.push(event);
        if (this.items.length > keep) {
            this.items.splice(0, this.items.length - keep);
        }
        if (this.print) {
            const parts = Object.entries(fields)
                .filter(([k, v]) => !bulky.has(k) && v !== undefined && v !== '')
                .map(([k, v]) => `${k}=${typeof v === 'string' && /^[\w.:/-]+$/.test(v) ? v : JSON.stringify(v)}`);
            this.print(`[site] ${kind}${parts.length ? ' ' + parts.join(' ') : ''}`);
        }
        for (const wake of this.waiters) {
            wake();
        }
        return event;
    }

    after(seq) {
        return this.items.filter((e) => e.seq > seq);
    }

    // Events after seq; waits up to waitMs for the first one when there is none yet.
    async wait(seq, waitMs) {
        if (this.seq > seq || waitMs <= 0) {
            return this.after(seq);
        }
        await new Promise((resolve) => {
            const done = () => {
                clearTimeout(timer);
                this.waiters.delete(done);
                resolve();
            };
            const timer = setTimeout(done, waitMs);
            this.waiters.add(done);
        });
        return this.after(seq);
    }

    close() {
        for (const wake of this.waiters) {
            wake();
        }
    }
}

module.exports = { EventLog };
