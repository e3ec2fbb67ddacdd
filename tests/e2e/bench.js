'use strict';
// The picture's figures for a person at the viewer (./run bench): for each agent given, in one
// run and side by side, sessions from the consent's Yes to the first decoded frame (with where
// the time went), the delay from capture to display, the longest frozen picture, and how long a
// viewer that asks for a key frame waits for one, all read in headless Chromium against the agent
// on a virtual display. Agents take turns, a few sessions each, so a noisy machine weighs on both
// alike. Then the picture of a screen that changes all over on slow links (the namespace's
// loopback limited: tests/e2e/slow-link.js), `--link-seconds` each. Then, for each agent, its
// resident memory over many sessions one after another (--memory N; --memory-log FILE keeps
// every session's figure; --sessions 0 leaves out the picture's figures). Runs in a network
// namespace of its own (the caller wraps it in scripts/netns-run).
//   node tests/e2e/bench.js [--sessions N] [--seconds S] [--requests N] [--link-seconds S]
//       [--memory N] [--memory-log FILE] NAME=AGENT [NAME=AGENT...]

const fs = require('node:fs');
const path = require('node:path');
const w = require('./world.js');
const s = require('./slow-link.js');
const d = w.driver;

function option(name, fallback) {
    const i = process.argv.indexOf(`--${name}`);
    return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const sessions = Number(option('sessions', 20));
const seconds = Number(option('seconds', 10));
const requests = Number(option('requests', 20));
const linkSeconds = Number(option('link-seconds', 60));
// The links of the slow-link rows (kbit/s; null: no limit), and the one that drops halfway.
const links = [null, 5000, 2000, 1000, 500];
const drop = { fromKbit: 10_000, toKbit: 1000 };
const memorySessions = Number(option('memory', 40));
const memoryLog = option('memory-log', null);
const cpuSizes = [[1280, 720], [1920, 1080], [2560, 1440]];
const agents = process.argv.slice(2).filter((a) => /^[^-][^=]*=/.test(a)).map((a) => {
    const i = a.indexOf('=');
    return { name: a.slice(0, i), exe: a.slice(i + 1) };
});

// The worker of the viewer's video transform: frames pass through unchanged, a key-frame request
// goes out when the page says so and its time comes back (the worker's clock turned to
// wall-clock ms, as the page's is). The site's pages allow scripts only from the site, so the
// worker is served as if from there (workerPath) rather than from a Blob URL.
const workerPath = '/bench-key-frames.js';
function keyFrameWorker() {
    const now = () => performance.timeOrigin + performance.now();
    self.onrtctransform = ({ transformer }) => {
        self.onmessage = () => {
            const sentAt = now();
            transformer.sendKeyFrameRequest().then(() => postMessage({ sentAt }),
                (e) => postMessage({ sentAt, error: String(e) }));
        };
        transformer.readable.pipeThrough(new TransformStream({
            transform(frame, out) {
                if (frame.type === 'key') {
                    postMessage({ keyAt: now(), rtp: frame.getMetadata().rtpTimestamp });
                }
                out.enqueue(frame);
            },
        })).pipeTo(transformer.writable);
    };
}

// Notes, in the page's own clock turned to wall-clock ms, when the offer arrived, when the
// connection came up and when the first frame was shown. With a workerPath, the video receiver
// gets that transform (window.benchKeyFrames asks for key frames through it); only then, as it
// adds a hop through the worker to every frame.
function instrument({ workerPath = null } = {}) {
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
        if (workerPath) {
            pc.addEventListener('track', ({ track, receiver }) => {
                if (track.kind !== 'video') {
                    return;
                }
                const worker = new Worker(workerPath);
                const replies = [];
                const passed = [];
                worker.onmessage = ({ data }) => (data.keyAt ? passed.push(data) : replies.shift()?.(data));
                receiver.transform = new RTCRtpScriptTransform(worker, {});
                window.benchKeyFrames = {
                    pc,
                    passed,
                    request: () => new Promise((resolve) => {
                        replies.push(resolve);
                        worker.postMessage('request');
                    }),
                };
            });
        }
        return pc;
    };
    window.RTCPeerConnection.prototype = Native.prototype;
}

async function oneSession(world, { keyFrames = false } = {}) {
    const page = await world.browser.newPage();
    if (keyFrames) {
        await page.route(`**${workerPath}`, (route) => route.fulfill({
            contentType: 'text/javascript', body: `(${keyFrameWorker})();` }));
    }
    await page.addInitScript(instrument, { workerPath: keyFrames ? workerPath : null });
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

// Sends `count` key-frame requests from the viewer, some 1.2 s apart but jittered so that they
// fall all over the encoder's key-frame cycle, without waiting for each other's answers. Each is
// timed from the moment it went out to the moment the decoder handed over the first key frame to
// pass the transform after it: a track processor on a clone of the video track sees each frame as
// it leaves the decoder, named by its RTP timestamp (getStats' keyFramesDecoded would do, but
// Chromium serves getStats from a cache up to 50 ms old). Returns the ms of each, a request
// unanswered after `timeoutMs` counting as that and in `missed`, and the picture loss indications
// and full intra requests that went out meanwhile, Chromium's own repeats included.
async function keyFrameRequests(page, { count, timeoutMs = 3000 }) {
    const { answers, sent } = await page.evaluate(async ({ count, timeoutMs }) => {
        const kf = window.benchKeyFrames;
        const now = () => performance.timeOrigin + performance.now();
        const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        const inbound = async () => {
            for (const r of (await kf.pc.getStats()).values()) {
                if (r.type === 'inbound-rtp' && r.kind === 'video') {
                    return { pli: r.pliCount || 0, fir: r.firCount || 0 };
                }
            }
            return { pli: 0, fir: 0 };
        };
        const track = document.getElementById('screen').srcObject.getVideoTracks()[0].clone();
        // A buffer of its own so that a busy page loses no frame to it.
        const reader = new MediaStreamTrackProcessor({ track, maxBufferSize: 30 }).readable.getReader();
        const decoded = [];
        const reading = (async () => {
            for (;;) {
                const { value, done } = await reader.read();
                if (done) {
                    return;
                }
                decoded.push({ at: now(), rtp: value.metadata().rtpTimestamp });
                value.close();
            }
        })();
        // RTP timestamps wrap; the decoder sees no frame out of order (no B-frames).
        const notBefore = (a, b) => ((a - b) >>> 0) < 0x80000000;
        const answer = (request) => {
            const key = kf.passed.find((k) => k.keyAt >= request.sentAt);
            const frame = key && decoded.find((f) => notBefore(f.rtp, key.rtp));
            return frame ? frame.at - request.sentAt : null;
        };
        const before = await inbound();
        const requests = [];
        for (let i = 0; i < count; i++) {
            await sleep(1200 + (Math.random() * 2 - 1) * 400);
            requests.push(await kf.request());
        }
        // Whatever answers the last request answers every earlier one too.
        const last = requests[requests.length - 1];
        while (now() - last.sentAt < timeoutMs && answer(last) === null) {
            await sleep(50);
        }
        const after = await inbound();
        await reader.cancel();
        await reading;
        track.stop();
        return {
            answers: requests.map((r) => ({ error: r.error, ms: answer(r) })),
            sent: { pli: after.pli - before.pli, fir: after.fir - before.fir },
        };
    }, { count, timeoutMs });
    const errors = new Set(answers.filter((a) => a.error).map((a) => a.error));
    if (errors.size) {
        console.error(`key-frame requests refused: ${[...errors].join('; ')}`);
    }
    const missed = answers.filter((a) => a.ms === null || a.ms > timeoutMs).length;
    return { ms: answers.map((a) => Math.min(a.ms ?? Infinity, timeoutMs)), missed, sent };
}

// CPU time (user + system) of a process so far, in seconds; 0 once it has gone.
function cpuSeconds(pid) {
    try {
        const stat = require('fs').readFileSync(`/proc/${pid}/stat`, 'utf8');
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in clock ticks
    } catch {
        return 0;
    }
}

// What a session costs on a screen of each size: the agent's and its encoders' CPU over
// `seconds` of streaming the test picture, its clock row ticking and then stopped (a still
// screen), as % of one core. A size whose picture never reaches the viewer says so instead.
async function cpuBySize(world, sizes) {
    const figures = [];
    for (const [width, height] of sizes) {
        await world.resizeScreen(width, height);
        await world.parkPointer();
        let { page } = await oneSession(world).catch(() => ({ page: null }));
        // A session may also end after its first frame (the baseline's pipeline has failed so
        // at 1920x1080).
        if (page && !(await d.waitForVideo(page).then(() => true, () => false))) {
            await page.close();
            page = null;
        }
        if (!page) {
            // The viewer gave up waiting; the agent ends the session once the viewer is silent.
            await world.agent.encoderGone({ timeoutMs: 20_000 }).catch(() => {});
            figures.push({ width, height, shown: false });
            continue;
        }
        figures.push({ width, height, shown: true, ...await cpuFor(world, seconds) });
        // The same screen with its clock stopped: nothing on it changes.
        await world.screen.still(true);
        figures.push({ width, height, shown: true, still: true, ...await cpuFor(world, seconds) });
        await world.screen.still(false);
        await endSession(world, page);
    }
    await world.resizeScreen(1280, 720);
    return figures;
}

// The agent's and its encoders' CPU over `seconds` from now, as % of one core.
async function cpuFor(world, seconds) {
    const encoders = world.agent.encoders();
    const agent0 = cpuSeconds(world.agent.pid);
    const encoders0 = encoders.reduce((sum, pid) => sum + cpuSeconds(pid), 0);
    const started = Date.now();
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    const wall = (Date.now() - started) / 1000;
    const agent = (cpuSeconds(world.agent.pid) - agent0) / wall * 100;
    const encoder = (encoders.reduce((sum, pid) => sum + cpuSeconds(pid), 0) - encoders0) / wall * 100;
    return { agent, encoder };
}

// The picture of a busy screen on each of `links` and on one that drops halfway, a session each
// started on the link as it is. A session whose first frame never comes counts as no frame and
// frozen throughout. The controller's trace of each limited link goes to the logs as
// bench-NAME-RATEkbit-trace.json (tools/rate-plot.js draws it; an agent without the trace
// leaves it empty).
async function slowLinks(world, name) {
    const rows = [];
    const session = async () => {
        const { page } = await oneSession(world).catch(() => ({ page: null }));
        if (!page) {
            await world.agent.encoderGone({ timeoutMs: 20_000 }).catch(() => {});
        }
        return page;
    };
    const none = { fps: 0, frozenMs: linkSeconds * 1000, p95Ms: NaN };
    try {
        for (const kbit of links) {
            s.limitLink(kbit);
            const mark = world.agent.lines.count;
            const page = await session();
            rows.push({ kbit, ...(page ? await s.busyPicture(world, page, { seconds: linkSeconds }) : none) });
            if (page) {
                await endSession(world, page);
            }
            if (kbit !== null) {
                fs.mkdirSync(world.config.logs, { recursive: true });
                fs.writeFileSync(path.join(world.config.logs, `bench-${name}-${kbit}kbit-trace.json`),
                    JSON.stringify({ linkKbps: kbit, trace: s.linkTrace(world.agent, { after: mark }) }, null, 1));
            }
        }
        s.limitLink(drop.fromKbit);
        const page = await session();
        let droppedAt = null;
        const seen = page ? await s.busyPicture(world, page, {
            seconds: linkSeconds,
            during: async (startedAt) => {
                await w.sleep(Math.max(0, startedAt + (linkSeconds * 1000) / 2 - Date.now()));
                droppedAt = Date.now();
                s.changeLink(drop.toKbit);
            },
        }) : none;
        const liveAfterMs = page ? s.liveAgainAfter(seen.samples, droppedAt, { endAt: seen.endAt }) : null;
        rows.push({ drop: true, ...seen, liveAfterMs });
        if (page) {
            await endSession(world, page);
        }
    } finally {
        s.limitLink(null);
    }
    return rows;
}

async function endSession(world, page) {
    await page.close();
    await world.agent.encoderGone({ timeoutMs: 20_000 });
}

// Resident memory of a process, in KiB, all of it and its anonymous part (0 once it has gone).
// The anonymous part is the heap, stacks and the like: what a session can leave behind. The
// rest is the program's and its libraries' pages, which the kernel drops and reloads as it
// likes, so that the whole moves by a few MB either way with nothing left behind.
function rssKiB(pid) {
    try {
        const status = require('fs').readFileSync(`/proc/${pid}/status`, 'utf8');
        const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
        return { rss: field('VmRSS'), anon: field('RssAnon') };
    } catch {
        return { rss: 0, anon: 0 };
    }
}

// The agent's resident memory over `count` sessions one after another, in a world of its own:
// paired and idle before the first, then after each session has been torn down (the encoder
// gone and a moment for the rest of the teardown). What a session leaves behind shows as growth
// after the warm-up; `after[i]` is the figure after session i + 1 (see rssKiB).
async function memoryOverSessions(base, entry, count) {
    const world = await w.World.start({ ...base, agent: entry.exe, figures: null }, { name: `bench-memory-${entry.name}` });
    try {
        await world.pair();
        await world.parkPointer();
        await new Promise((resolve) => setTimeout(resolve, 2000));
        const paired = rssKiB(world.agent.pid);
        const after = [];
        let started = 0;
        for (let i = 0; i < count; i++) {
            // The site lets an account connect a viewer 30 times a minute: 24 stays clear of it.
            await new Promise((resolve) => setTimeout(resolve, started + 2500 - Date.now()));
            started = Date.now();
            const { page } = await oneSession(world);
            await endSession(world, page);
            await new Promise((resolve) => setTimeout(resolve, 300));
            after.push(rssKiB(world.agent.pid));
            if (memoryLog) {
                require('fs').appendFileSync(memoryLog, `${entry.name} ${i + 1} ${after[i].rss} ${after[i].anon}\n`);
            }
        }
        return { paired, after };
    } finally {
        await world.stop();
    }
}

// "94.1 MiB": a figure in KiB as MiB.
function mb(kib) {
    return `${(kib / 1024).toFixed(1)} MiB`;
}

// Growth a session from the 20th on (warm-up done), in KiB: the least-squares slope, so that a
// single noisy figure weighs little.
function growthPerSession(after, from = 20) {
    const ys = after.slice(from - 1);
    if (ys.length < 2) {
        return NaN;
    }
    const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
    const xs = ys.map((_, i) => i);
    const mx = mean(xs);
    const my = mean(ys);
    const cov = xs.reduce((sum, x, i) => sum + (x - mx) * (ys[i] - my), 0);
    const varx = xs.reduce((sum, x) => sum + (x - mx) ** 2, 0);
    return cov / varx;
}

function stats(values) {
    return { p50: w.percentile(values, 50), p95: w.percentile(values, 95), n: values.length };
}

async function pictureFigures(base) {
    const entries = agents.map((a) => ({ ...a, toFrame: [], toOffer: [], offerToConnected: [], connectedToFrame: [], latencies: [] }));
    // One agent runs at a time (a second would find the first holding the single-instance port),
    // each in a world of its own that lasts a turn.
    const turn = 5;
    for (let done = 0; done < sessions; done += turn) {
        const last = done + turn >= sessions;
        for (const entry of entries) {
            const world = await w.World.start({ ...base, agent: entry.exe, figures: null, agentEnv: { CORVANE_LINK_TRACE: '1' } },
                { name: `bench-${entry.name}` });
            try {
                await world.pair();
                // The agent draws the pointer into the picture: out of the clock row's way.
                await world.parkPointer();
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
                if (last) {
                    entry.cpu = await cpuBySize(world, cpuSizes);
                }
                if (last && linkSeconds > 0) {
                    await world.parkPointer();
                    entry.links = await slowLinks(world, entry.name);
                }
                if (last && requests > 0) {
                    // A session of its own: key frames asked for would show in the figures above.
                    const asking = (await oneSession(world, { keyFrames: true })).page;
                    await d.waitForVideo(asking);
                    entry.keyFrames = await keyFrameRequests(asking, { count: requests });
                    await endSession(world, asking);
                }
            } finally {
                await world.stop();
            }
        }
    }
    const rows = [
        ['Yes -> first decoded frame', (e) => e.toFrame],
        ['  Yes -> offer at the viewer', (e) => e.toOffer],
        ['  offer -> connected', (e) => e.offerToConnected],
        ['  connected -> first decoded frame', (e) => e.connectedToFrame],
        ['capture -> display', (e) => e.latencies],
    ];
    const col = 24;
    const head = 56;
    console.log(`\n== the picture at the viewer: ${sessions} sessions each, ${requests} key-frame requests each (p50 / p95 ms)`);
    console.log(`   ${''.padEnd(head)}${entries.map((e) => e.name.padEnd(col)).join('')}`);
    const line = (label, f) => console.log(`   ${label.padEnd(head)}${entries.map((e) => f(e).padEnd(col)).join('')}`);
    const percentiles = (values) => {
        const s = stats(values);
        return `${s.p50.toFixed(0)} / ${s.p95.toFixed(0)}`;
    };
    for (const [label, f] of rows) {
        line(label, (e) => percentiles(f(e)));
    }
    line(`longest frozen picture in ${seconds} s`, (e) => `${e.frozen.toFixed(0)} ms`);
    line('frames shown', (e) => `${e.fps.toFixed(1)} /s`);
    if (requests > 0) {
        // An unanswered request is in the first row as 3000 ms; the PLI and FIR counts show that
        // the requests went out at all, and how often Chromium repeated them.
        line('viewer key-frame request -> key frame decoded', (e) => percentiles(e.keyFrames.ms));
        line('  requests unanswered in 3 s', (e) => `${e.keyFrames.missed} of ${e.keyFrames.ms.length}`);
        line('  PLI / FIR sent by the viewer', (e) => `${e.keyFrames.sent.pli} / ${e.keyFrames.sent.fir}`);
    }
    // The encoder's figure is every ffmpeg of the session: the one at work and the idle spare.
    for (const [width, height] of cpuSizes) {
        for (const still of [false, true]) {
            line(`CPU at ${width}x${height}${still ? ', still' : ''}: agent / encoder (% of a core)`, (e) => {
                const f = e.cpu.find((c) => c.width === width && c.height === height && (!c.shown || !!c.still === still));
                return f.shown ? `${f.agent.toFixed(1)} / ${f.encoder.toFixed(1)}` : 'no picture';
            });
        }
    }
    if (linkSeconds > 0) {
        console.log(`\n== a screen changing all over at 1280x720 on a limited link, ${linkSeconds} s a link (the rate only: no delay added)`);
        console.log('   frames shown / longest frozen picture / capture -> display p95');
        console.log(`   ${''.padEnd(head)}${entries.map((e) => e.name.padEnd(col)).join('')}`);
        const link = (e, kbit) => e.links.find((r) => !r.drop && r.kbit === kbit);
        for (const kbit of links) {
            const name = kbit === null ? 'unlimited' : kbit >= 1000 ? `${kbit / 1000} Mbit/s` : `${kbit} kbit/s`;
            line(name, (e) => {
                const r = link(e, kbit);
                return `${r.fps.toFixed(1)} /s, ${r.frozenMs.toFixed(0)}, ${Number.isNaN(r.p95Ms) ? '-' : r.p95Ms.toFixed(0)} ms`;
            });
        }
        line(`${drop.fromKbit / 1000} -> ${drop.toKbit / 1000} Mbit/s halfway: live again after`, (e) => {
            const r = e.links.find((x) => x.drop);
            return r.liveAfterMs === null ? 'never' : `${r.liveAfterMs.toFixed(0)} ms`;
        });
        line('  frames shown / longest frozen / p95 of that session', (e) => {
            const r = e.links.find((x) => x.drop);
            return `${r.fps.toFixed(1)} /s, ${r.frozenMs.toFixed(0)}, ${Number.isNaN(r.p95Ms) ? '-' : r.p95Ms.toFixed(0)} ms`;
        });
    }
}

// The memory rows: each agent's resident memory paired and idle, then after so many sessions,
// and what a session adds once warmed up.
async function memoryFigures(base, count) {
    const entries = [];
    for (const entry of agents) {
        entries.push({ ...entry, ...await memoryOverSessions(base, entry, count) });
    }
    const col = 24;
    const head = 56;
    console.log(`\n== resident memory of the agent over ${count} sessions one after another`);
    console.log(`   ${''.padEnd(head)}${entries.map((e) => e.name.padEnd(col)).join('')}`);
    const line = (label, f) => console.log(`   ${label.padEnd(head)}${entries.map((e) => f(e).padEnd(col)).join('')}`);
    const both = (m) => `${mb(m.rss)} (${mb(m.anon)})`;
    line('paired and idle: all (anonymous)', (e) => both(e.paired));
    for (const n of [20, 50, 100, 200].filter((n) => n < count)) {
        line(`after ${n} sessions`, (e) => both(e.after[n - 1]));
    }
    line(`memory after ${count} sessions`, (e) => both(e.after[count - 1]));
    if (count > 20) {
        line('  growth a session after the 20th: all (anonymous)', (e) => {
            const growth = (key) => growthPerSession(e.after.map((m) => m[key])).toFixed(1);
            return `${growth('rss')} (${growth('anon')}) KiB`;
        });
    }
}

async function main() {
    if (agents.length === 0) {
        console.error('usage: node tests/e2e/bench.js [--sessions N] [--seconds S] [--requests N] [--link-seconds S] [--memory N] NAME=AGENT...');
        process.exit(2);
    }
    const base = w.configFromEnv();
    if (sessions > 0) {
        await pictureFigures(base);
    }
    if (memorySessions > 0) {
        await memoryFigures(base, memorySessions);
    }
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
