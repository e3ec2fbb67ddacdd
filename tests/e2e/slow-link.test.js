'use strict';
// Sessions on a slow link with the whole screen changing: the picture keeps moving (frames
// shown, the longest frozen picture) at rates a home upload has. The floors are generous, for
// a loaded machine and a sanitizer build: a picture that freezes for good, or a stream that
// floods the link with repair traffic, falls far below them. The controller's target and what
// the viewer received go to the logs as a trace (tools/rate-plot.js draws it).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, before, after, test } = require('node:test');

const w = require('./world.js');
const s = require('./slow-link.js');

describe('a session on a slow link with the whole screen changing', { concurrency: false }, () => {
    const config = w.configFromEnv();
    const figures = new w.Figures(config.figures);
    const seconds = 15;
    let world;

    before(async () => {
        s.limitLink(null);
        world = await w.World.start({ ...config, agentEnv: { CORVANE_LINK_TRACE: '1' } }, { name: 'slow-link' });
        await world.pair();
        await world.parkPointer();
    });

    after(async () => {
        s.limitLink(null);
        const stopped = await world?.stop();
        if (!stopped) {
            return;
        }
        const { result, reports, logFile } = stopped;
        assert.deepEqual(reports, [], `the agent reported faults; its output is in ${logFile}`);
        assert.equal(result?.code, 0, `the agent ended with ${JSON.stringify(result)}; its output is in ${logFile}`);
    });

    // todo: the case runs and prints its figures, and its failure fails nothing. At 1 Mbit/s the
    // frames of this screen come to 200-400 kbit/s (one a second or so, each nearly a key frame's
    // size at the encoder's one quality), yet the link runs full at 80 % loss: retransmissions
    // without a budget, and frames leaving in one burst, make the rest. It passes once those are
    // bounded and a lower-rate encoder takes over.
    const cases = [
        { kbit: 2000, label: '2 Mbit/s' },
        { kbit: 1000, label: '1 Mbit/s', todo: 'needs bounded retransmissions, pacing and the lower-rate encoder' },
    ];
    for (const { kbit, label, todo } of cases) {
        test(`at ${label} the picture keeps moving: at least 2 frames a second, no freeze over 5 s`, { todo }, async () => {
            s.limitLink(kbit);
            try {
                const mark = world.agent.lines.count;
                const { page } = await world.startSession();
                const seen = await s.busyPicture(world, page, { seconds });
                figures.add(`slow link ${label}: frames shown`, seen.fps, 'fps', `${seconds} s, whole screen changing`);
                figures.add(`slow link ${label}: longest frozen picture`, seen.frozenMs, 'ms');
                figures.add(`slow link ${label}: capture to display p95`, seen.p95Ms, 'ms');
                const trace = s.linkTrace(world.agent, { after: mark });
                fs.mkdirSync(config.logs, { recursive: true });
                fs.writeFileSync(path.join(config.logs, `slow-link-${kbit}kbit-trace.json`),
                    JSON.stringify({ linkKbps: kbit, trace }, null, 1));
                assert.ok(seen.fps >= 2, `${seen.fps.toFixed(1)} frames a second shown`);
                assert.ok(seen.frozenMs <= 5000, `the picture froze for ${seen.frozenMs.toFixed(0)} ms`);
                assert.ok(trace.length > 0, 'the agent traced the link');
                await page.close();
                await world.agent.encoderGone({ timeoutMs: 20_000 });
            } finally {
                s.limitLink(null);
            }
        });
    }
});
