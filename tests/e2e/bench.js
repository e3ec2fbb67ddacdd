'use strict';
// The picture's figures for a person at the viewer (./run bench): for each agent given, in one
// run and side by side, sessions from the consent's Yes to the first decoded frame (with where
// the time went), the delay from capture to display, and the longest frozen picture, all read in
// headless Chromium against the agent on a virtual display. Agents take turns, a few sessions
// each, so a noisy machine weighs on both alike. Runs in a network namespace of its own (the
// caller wraps it in scripts/netns-run).
//   node tests/e2e/bench.js [--sessions N] [--seconds S] NAME=AGENT [NAME=AGENT...]

const w = require('./world.js');
const d = w.driver;

function option(name, fallback) {
    const i = process.argv.indexOf(`--${name}`);
    return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const sessions = Number(option('sessions', 20));
const seconds = Number(option('seconds', 10));
const agents = process.argv.slice(2).filter((a) => /^[^-][^=]*=/.test(a)).map((a) => {
    const i = a.indexOf('=');
    return { name: a.slice(0, i), exe: a.slice(i + 1) };
});

// Notes, in the page's own clock turned to wall-clock ms, when the offer arrived, when the
// connection came up and when the first frame was shown.
function instrument() {
    window.benchTimes = {};
    const note = (name) => {
        if (!(name in window.benchTimes)) {
            window.benchTimes[name] = performance.timeOrigin + performance.now();
        }
    };
    const Native = window.RTCPeerConnection;
    window.RTCPeerConnection = function (...args) {
        const pc = new Native(...args);
        const setRemote = pc.setRemoteDescription.bind(pc);
        pc.setRemoteDescription = (...a) => {
            note('offer');
            return setRemote(...a);
        };
        pc.addEventListener('connectionstatechange', () => {
            if (pc.connectionState === 'connected') {
                note('connected');
            }
        });
        return pc;
    };
    window.RTCPeerConnection.prototype = Native.prototype;
}

async function oneSession(world) {
    const page = await world.browser.newPage();
    await page.addInitScript(instrument);
    await page.goto(world.site.info.devices_page);
    await d.connect(page, world.deviceName);
    await d.waitForPhase(page, 'waiting');
    await page.evaluate(() => {
        const v = document.getElementById('screen');
        v.requestVideoFrameCallback((now, meta) => {
            window.benchTimes.frame = performance.timeOrigin + (meta.expectedDisplayTime || now);
        });
    });
    const yes = await world.allow();
    const shown = await page.waitForFunction(() => window.benchTimes.frame && window.benchTimes,
        null, { timeout: 30_000, polling: 20 });
    return { page, yes, times: await shown.jsonValue() };
}

async function endSession(world, page) {
    await page.close();
    await world.agent.encoderGone({ timeoutMs: 20_000 });
}

function stats(values) {
    return { p50: w.percentile(values, 50), p95: w.percentile(values, 95), n: values.length };
}

async function main() {
    if (agents.length === 0) {
        console.error('usage: node tests/e2e/bench.js [--sessions N] [--seconds S] NAME=AGENT...');
        process.exit(2);
    }
    const base = w.configFromEnv();
    const entries = agents.map((a) => ({ ...a, toFrame: [], toOffer: [], offerToConnected: [], connectedToFrame: [], latencies: [] }));
    // One agent runs at a time (a second would find the first holding the single-instance port),
    // each in a world of its own that lasts a turn.
    const turn = 5;
    for (let done = 0; done < sessions; done += turn) {
        const last = done + turn >= sessions;
        for (const entry of entries) {
            const world = await w.World.start({ ...base, agent: entry.exe, figures: null }, { name: `bench-${entry.name}` });
            try {
                await world.pair();
                for (let i = 0; i < Math.min(turn, sessions - done); i++) {
                    const { page, yes, times } = await oneSession(world);
                    entry.toFrame.push(times.frame - yes);
                    entry.toOffer.push(times.offer - yes);
                    entry.offerToConnected.push(times.connected - times.offer);
                    entry.connectedToFrame.push(times.frame - times.connected);
                    await endSession(world, page);
                }
                if (last) {
                    const { page } = await oneSession(world);
                    await d.waitForVideo(page);
                    const seen = await w.captureLatencies(page, { ms: seconds * 1000 });
                    entry.latencies = seen.latencies;
                    entry.frozen = seen.longestFrozenMs;
                    entry.fps = seen.frames / seconds;
                    await endSession(world, page);
                }
            } finally {
                await world.stop();
            }
        }
    }
    const rows = [
        ['Yes -> first decoded frame', (e) => stats(e.toFrame)],
        ['  Yes -> offer at the viewer', (e) => stats(e.toOffer)],
        ['  offer -> connected', (e) => stats(e.offerToConnected)],
        ['  connected -> first decoded frame', (e) => stats(e.connectedToFrame)],
        ['capture -> display', (e) => stats(e.latencies)],
    ];
    const col = 24;
    console.log(`\n== the picture at the viewer: ${sessions} sessions each (p50 / p95 ms)`);
    console.log(`   ${''.padEnd(36)}${entries.map((e) => e.name.padEnd(col)).join('')}`);
    for (const [label, f] of rows) {
        console.log(`   ${label.padEnd(36)}${entries.map((e) => {
            const s = f(e);
            return `${s.p50.toFixed(0)} / ${s.p95.toFixed(0)}`.padEnd(col);
        }).join('')}`);
    }
    console.log(`   ${`longest frozen picture in ${seconds} s`.padEnd(36)}${entries.map((e) => `${e.frozen.toFixed(0)} ms`.padEnd(col)).join('')}`);
    console.log(`   ${'frames shown'.padEnd(36)}${entries.map((e) => `${e.fps.toFixed(1)} /s`.padEnd(col)).join('')}`);
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
