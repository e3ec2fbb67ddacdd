'use strict';
// A slow link between the agent and the viewer, inside the tests' namespace (scripts/netns-run),
// and what the viewer sees over it while the whole screen changes. Both ends talk over the
// namespace's loopback, so a token bucket there limits the agent-to-viewer traffic (and the
// viewer's feedback, as one shared upload would). The kernel here has no delay qdisc: the rate
// is limited, the round trip stays a loopback's.

const { execFileSync } = require('node:child_process');
const w = require('./world.js');

const tc = (...args) => execFileSync('tc', args, { stdio: ['ignore', 'ignore', 'pipe'] });
const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

// Limits the loopback to `kbit` kbit/s with a queue of `queueMs` (a bucket of 4 KB, a few
// packets, as an uplink's modem has); `null` lifts the limit. The bucket must hold the largest
// packet or the kernel drops it, and TCP over loopback sends 64 KB ones: the loopback's MTU goes
// to an Ethernet's for as long as the limit stands.
function limitLink(kbit, { queueMs = 400 } = {}) {
    if (process.env.CORVANE_TEST_NETNS !== '1') {
        throw new Error('only inside the tests\' namespace (scripts/netns-run) may the loopback be limited');
    }
    try {
        tc('qdisc', 'del', 'dev', 'lo', 'root');
    } catch {
        // there was no limit
    }
    if (kbit === null) {
        ip('link', 'set', 'lo', 'mtu', '65536');
        return;
    }
    ip('link', 'set', 'lo', 'mtu', '1500');
    tc('qdisc', 'add', 'dev', 'lo', 'root', 'handle', '1:', 'tbf', 'rate', `${kbit}kbit`,
        'burst', '32kbit', 'latency', `${queueMs}ms`);
}

// Sets another rate on the limit in place (the queue keeps what it holds), as a link that
// slows down does.
function changeLink(kbit, { queueMs = 400 } = {}) {
    tc('qdisc', 'change', 'dev', 'lo', 'root', 'handle', '1:', 'tbf', 'rate', `${kbit}kbit`,
        'burst', '32kbit', 'latency', `${queueMs}ms`);
}

// The controller's view of the link, from the agent's once-a-second lines (CORVANE_LINK_TRACE):
// [{ t, targetKbps, sendingKbps, receivedKbps }], t in ms of the wall clock.
function linkTrace(agent, { after = 0 } = {}) {
    const trace = [];
    for (const { line, t } of agent.lines.items.slice(after)) {
        const m = line.match(/link to the viewer: target (\d+) kbit\/s, sending (\d+) kbit\/s.*?, received (\d+) kbit\/s/);
        if (m) {
            trace.push({ t, targetKbps: Number(m[1]), sendingKbps: Number(m[2]), receivedKbps: Number(m[3]) });
        }
    }
    return trace;
}

// The viewer's picture of a busy screen for `seconds`: frames shown a second, the longest
// frozen picture, capture to display p95, and the frames themselves ({ shownAt, delay }, until
// endAt).
// `during(startedAt)` runs alongside (a link that changes on the way).
async function busyPicture(world, page, { seconds, during = null }) {
    await world.screen.busy(true);
    try {
        const startedAt = Date.now();
        const [seen] = await Promise.all([w.captureLatencies(page, { ms: seconds * 1000 }), during?.(startedAt)]);
        return {
            fps: seen.frames / seconds,
            frozenMs: seen.longestFrozenMs,
            p95Ms: w.percentile(seen.latencies, 95),
            samples: seen.samples,
            endAt: seen.endAt,
        };
    } finally {
        await world.screen.busy(false);
    }
}

// How long after `fromMs` (wall clock) the picture was live again: the first frame from then on
// drawn at most `liveMs` before it was shown, after which every frame was, none more than
// `liveMs` after the last, to the end (`endAt`). 0 when it never stopped being live; null when
// it was not live again by the end. A second: what a slow link's picture may lag or stand.
function liveAgainAfter(samples, fromMs, { liveMs = 1000, endAt = Infinity } = {}) {
    const after = samples.filter((s) => s.shownAt >= fromMs && s.delay !== null);
    let liveFrom = null;
    let lastShown = fromMs;
    let disturbed = false;
    for (const s of after) {
        // A freeze before a frame ends any live stretch, but the frame itself may begin one.
        if (s.shownAt - lastShown > liveMs) {
            disturbed = true;
            liveFrom = null;
        }
        if (s.delay > liveMs) {
            disturbed = true;
            liveFrom = null;
        } else if (liveFrom === null) {
            liveFrom = s.shownAt;
        }
        lastShown = s.shownAt;
    }
    if (liveFrom === null || endAt - lastShown > liveMs) {
        return null;
    }
    return disturbed ? liveFrom - fromMs : 0;
}

module.exports = { limitLink, changeLink, linkTrace, busyPicture, liveAgainAfter };
