'use strict';
// The pieces of an end-to-end run on one machine: a virtual X display with the test picture
// (screen_client.cpp), the real agent on it, and the figures read off the viewer. The site and
// the browser come from site/e2e/driver.js. Used by the end-to-end tests and the headless demo.

const { spawn, execFileSync } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..', '..');
const driver = require(path.join(root, 'site', 'e2e', 'driver.js'));

const consentTitle = 'Corvane Remote - Allow this connection?';
// The window shown while a session runs (agent/platform/session_window.h), and where on it its
// End session button is, in fractions of its size: the button ends its right-hand side.
const sessionWindowTitle = 'Corvane Remote - session';
const endSessionButtonAt = [0.95, 0.5];
const errorTitle = 'Corvane Remote';

const { sleep, until } = driver;

function exited(child) {
    return new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) {
            resolve({ code: child.exitCode, signal: child.signalCode });
        } else {
            child.once('exit', (code, signal) => resolve({ code, signal }));
        }
    });
}

async function stopChild(child, { signal = 'SIGTERM', graceMs = 10_000 } = {}) {
    if (child.exitCode === null && child.signalCode === null) {
        child.kill(signal);
        const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
        const result = await exited(child);
        clearTimeout(timer);
        return result;
    }
    return exited(child);
}

// Lines of a child's output, with a way to wait for one.
class Lines {
    constructor() {
        this.items = [];
        this.waiters = new Set();
    }

    add(line) {
        this.items.push({ line, t: Date.now() });
        for (const waiter of this.waiters) {
            waiter();
        }
    }

    follow(stream, prefix = '') {
        readline.createInterface({ input: stream }).on('line', (line) => this.add(prefix + line));
    }

    get count() {
        return this.items.length;
    }

    // The first line from index `after` on that matches; { line, t, index }.
    wait(pattern, { after = 0, timeoutMs = 30_000 } = {}) {
        const test = typeof pattern === 'function' ? pattern : (l) => pattern.test(l);
        return new Promise((resolve, reject) => {
            // Each line is tested once: a flood of lines (a hundred thousand pointer moves)
            // would otherwise be tested again on every line that comes after it.
            let next = after;
            const look = () => {
                for (let i = next; i < this.items.length; i++, next = i) {
                    if (test(this.items[i].line)) {
                        cleanup();
                        resolve({ ...this.items[i], index: i });
                        return true;
                    }
                }
                return false;
            };
            const timer = setTimeout(() => {
                cleanup();
                reject(new Error(`timed out after ${timeoutMs} ms waiting for a line matching ${pattern}; the last lines:\n` +
                    this.items.slice(-30).map((i) => i.line).join('\n')));
            }, timeoutMs);
            const cleanup = () => {
                clearTimeout(timer);
                this.waiters.delete(look);
            };
            if (!look()) {
                this.waiters.add(look);
            }
        });
    }

    text() {
        return this.items.map((i) => i.line).join('\n');
    }
}

// ---- the display ----

// The largest screen a test sets: Xvfb's screen cannot grow past the size it started with, so
// every display starts with this one and is set to the size wanted through RandR.
const largestScreen = { width: 2560, height: 1440 };

// Sets a display's screen to width x height (tests/e2e/screen-size), as a user's display
// settings would; the screen's clients hear of it as they would of such a change.
function setScreenSize(name, width, height) {
    execFileSync(path.join(__dirname, 'screen-size'), [name, `${width}x${height}`], { stdio: ['ignore', 'ignore', 'pipe'] });
}

// An Xvfb of its own (the first free display number, which it writes to fd 3), 24-bit, at
// width x height; resize() sets another size up to largestScreen.
async function startDisplay({ width = 1280, height = 720 } = {}) {
    const framebuffer = `${largestScreen.width}x${largestScreen.height}x24`;
    const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', framebuffer, '-nolisten', 'tcp', '-noreset'],
        { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let number = '';
    child.stdio[3].on('data', (chunk) => { number += chunk; });
    await until('Xvfb to start', () => {
        if (child.exitCode !== null) {
            throw new Error('Xvfb did not start');
        }
        return number.includes('\n');
    }, { timeoutMs: 15_000, everyMs: 20 });
    const name = `:${number.trim()}`;
    const display = {
        name,
        // The keyboard layout ('de', 'us' ...), as a user would set it.
        setLayout: (layout) => execFileSync('setxkbmap', ['-display', name, layout]),
        resize: (w, h) => {
            setScreenSize(name, w, h);
            display.width = w;
            display.height = h;
        },
        stop: () => stopChild(child),
    };
    try {
        display.resize(width, height);
    } catch (err) {
        await display.stop();
        throw err;
    }
    return display;
}

// The test picture and input log on a display (screen_client.cpp).
class ScreenClient {
    // args and env: for a client started through another program (Wine).
    static async start({ display, exe, args = [], env = {} }) {
        const child = spawn(exe, args, { env: { ...process.env, DISPLAY: display.name, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
        const client = new ScreenClient(child);
        const ready = await client.next((e) => e.type === 'ready', { timeoutMs: 30_000 });
        client.ready = ready;
        client.width = ready.width;
        client.height = ready.height;
        return client;
    }

    constructor(child) {
        this.child = child;
        this.lines = new Lines();
        this.lines.follow(child.stdout);
        this.errors = new Lines();  // Xlib's complaints, if any, for a failing test to show
        this.errors.follow(child.stderr);
        this.cursor = 0;
    }

    events(from = 0) {
        return this.lines.items.slice(from).map((i) => JSON.parse(i.line));
    }

    // The next event from the cursor on that matches; moves the cursor past it.
    async next(predicate, { timeoutMs = 30_000 } = {}) {
        const found = await this.lines.wait((l) => predicate(JSON.parse(l)), { after: this.cursor, timeoutMs });
        this.cursor = found.index + 1;
        return JSON.parse(found.line);
    }

    skipAll() {
        this.cursor = this.lines.count;
    }

    send(command) {
        this.child.stdin.write(command + '\n');
    }

    // Types keysyms into the window titled `title` once it shows; the time the last key went in,
    // or false when the window never showed.
    async answer(title, keys) {
        this.send(`answer ${keys.join(',')} ${title}`);
        const result = await this.next((e) => (e.type === 'answered' || e.type === 'no-window') && e.title === title,
            { timeoutMs: 30_000 });
        return result.type === 'answered' ? result.t : false;
    }

    // Clicks the window titled `title` at (fx, fy) of its size once it shows; false when it never
    // showed.
    async clickWindow(title, fx, fy) {
        this.send(`click ${fx},${fy} ${title}`);
        const result = await this.next((e) => (e.type === 'clicked' || e.type === 'no-window') && e.title === title,
            { timeoutMs: 30_000 });
        return result.type === 'clicked';
    }

    async windows() {
        this.send('windows');
        return (await this.next((e) => e.type === 'windows')).titles;
    }

    // Waits until the picture has followed the screen to width x height.
    async resized(width, height, { timeoutMs = 10_000 } = {}) {
        await this.next((e) => e.type === 'resized' && e.width === width && e.height === height, { timeoutMs });
        this.width = width;
        this.height = height;
    }

    // Puts the pointer, which the agent draws into the picture, at the middle of the left edge:
    // clear of every point waitForTestPicture reads and of the clock row.
    async parkPointer() {
        this.send(`warp 0 ${Math.floor(this.height / 2)}`);
        await this.next((e) => e.type === 'warped');
    }

    // Stops the picture's clock (nothing on it changes), or starts it again.
    async still(on) {
        this.send(`still ${on ? 'on' : 'off'}`);
        await this.next((e) => e.type === 'still' && e.on === on);
    }

    // A screen whose every pixel but the clock row's changes all the time, or the test picture.
    async busy(on) {
        this.send(`busy ${on ? 'on' : 'off'}`);
        await this.next((e) => e.type === 'busy' && e.on === on);
    }

    async stop() {
        this.child.stdin.end();
        return stopChild(this.child);
    }
}

// ---- the tray ----

// A private D-Bus session bus for the agent's tray item.
async function startSessionBus() {
    const dir = tempDir('corvane-e2e-bus-');
    const child = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1', `--address=unix:dir=${dir}`],
        { stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = new Lines();
    lines.follow(child.stdout);
    const address = (await lines.wait(/^unix:/, { timeoutMs: 15_000 })).line;
    return {
        address,
        stop: async () => {
            await stopChild(child);
            fs.rmSync(dir, { recursive: true, force: true });
        },
    };
}

// The panel on that bus (tray_client.cpp): the agent's tray item registers with it, and the
// tests read its menu and click in it.
class TrayPanel extends ScreenClient {
    static async start({ exe, bus }) {
        const child = spawn(exe, [], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address }, stdio: ['pipe', 'pipe', 'pipe'] });
        const panel = new TrayPanel(child);
        await panel.next((e) => e.type === 'ready', { timeoutMs: 15_000 });
        return panel;
    }

    // The menu's entries as the panel would draw them: "-" for a separator, " (off)" after a
    // disabled one; [] while no item is registered.
    async menu() {
        this.send('menu');
        return (await this.next((e) => e.type === 'menu')).items;
    }

    // Clicks the enabled entry labelled `label`; false when there is none.
    async click(label) {
        this.send(`click ${label}`);
        return (await this.next((e) => e.type === 'clicked')).ok;
    }
}

// ---- the agent ----

// The agent with its own data directory, trusting the site's CA. env: more variables (PATH
// without ffmpeg, say). The agent ends with _Exit, so a sanitizer build reports faults while it
// runs (on its standard error, which faultReports reads) but never leaks.
class Agent {
    static start({ exe, consoleMirror, display, dataDir, ca, env = {} }) {
        fs.mkdirSync(dataDir, { recursive: true });
        // Installed as a link to the agent under test, so that it runs where it is, as on a
        // user's second start; a start from elsewhere would first copy the whole program (and a
        // sanitizer build is large) into the install directory.
        const installDir = path.join(dataDir, 'CorvaneRemote');
        fs.mkdirSync(installDir, { recursive: true, mode: 0o700 });
        const installed = path.join(installDir, 'Corvane-Remote');
        fs.rmSync(installed, { force: true });
        fs.symlinkSync(path.resolve(exe), installed);
        const mirror = path.join(dataDir, 'console.txt');
        const fullEnv = {
            ...process.env,
            DISPLAY: display.name,
            XDG_DATA_HOME: dataDir,
            SSL_CERT_FILE: ca,
            ...consoleMirrorEnv(consoleMirror, mirror),
            NO_AT_BRIDGE: '1',
            ...env,
        };
        const child = spawn(exe, [], { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
        return new Agent(child, mirror);
    }

    constructor(child, mirror) {
        this.child = child;
        this.mirror = mirror;
        this.lines = new Lines();
        this.lines.follow(child.stdout);
        this.lines.follow(child.stderr, '[stderr] ');
    }

    get pid() {
        return this.child.pid;
    }

    // The text of the pairing window as the user sees it, or null while none is open.
    windowText() {
        try {
            return fs.readFileSync(this.mirror, 'utf8');
        } catch {
            return null;
        }
    }

    // The pairing code shown in the agent's window.
    async pairingCode({ timeoutMs = 30_000 } = {}) {
        return until('a pairing code in the agent\'s window', () => {
            const text = this.windowText();
            const match = text && text.match(/\b([A-Z0-9]{8})\b/);
            return match && match[1];
        }, { timeoutMs });
    }

    // Process ids of the agent's ffmpeg children: a session is streaming while there is one.
    encoders() {
        const pids = [];
        let tasks = [];
        try {
            tasks = fs.readdirSync(`/proc/${this.pid}/task`);
        } catch {
            return [];  // the agent has ended
        }
        for (const task of tasks) {
            let children = '';
            try {
                children = fs.readFileSync(`/proc/${this.pid}/task/${task}/children`, 'utf8');
            } catch {
                continue;
            }
            pids.push(...children.split(/\s+/).filter(Boolean).map(Number));
        }
        return pids.filter((pid) => {
            try {
                return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'ffmpeg';
            } catch {
                return false;
            }
        });
    }

    // Resolves with the time the encoder went away (the session's teardown).
    async encoderGone({ timeoutMs = 30_000 } = {}) {
        await until('the session\'s encoder to end', () => this.encoders().length === 0, { timeoutMs, everyMs: 20 });
        return Date.now();
    }

    // Resolves with the agent's exit status once it has ended.
    exited() {
        return exited(this.child);
    }

    // Lines that mean a fault whatever the test: a sanitizer's report, and the frame cutter
    // finding that the encoder no longer writes as it relies on (frames would then wait for the
    // next one, a frame period late, without any test noticing).
    faultReports() {
        return this.lines.items.map((i) => i.line).filter((l) =>
            /ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:|output was cut inside a frame/.test(l));
    }

    async stop() {
        return stopChild(this.child);
    }
}

// ---- the picture in the viewer ----

// Colours of the test picture's quadrants (screen_client.cpp), at their middles and in the
// picture's corners: a picture cut from the wrong part of the screen, or padded to the
// encoder's block size, shows the wrong colour at a corner.
const quadrants = [
    { at: [0.25, 0.25], rgb: [220, 40, 40] },
    { at: [0.75, 0.25], rgb: [40, 200, 40] },
    { at: [0.25, 0.75], rgb: [40, 40, 220] },
    { at: [0.75, 0.75], rgb: [230, 230, 40] },
];
const samples = [
    ...quadrants.map((q) => ({ ...q, radius: 4 })),
    ...quadrants.map((q) => ({ at: q.at.map((f) => (f < 0.5 ? 0.001 : 0.999)), rgb: q.rgb, radius: 1 })),
];

// Generous: the colours come back through YUV and the encoder's and decoder's ranges.
function near(actual, expected, tolerance = 40) {
    return Math.abs(actual.r - expected[0]) <= tolerance && Math.abs(actual.g - expected[1]) <= tolerance &&
        Math.abs(actual.b - expected[2]) <= tolerance;
}

// Waits until the viewer shows every quadrant in its colour (the first frames may still be
// sharpening); otherwise fails with what it saw and leaves a screenshot as `screenshotFile`.
// The pointer must be parked (ScreenClient.parkPointer).
async function waitForTestPicture(page, screenshotFile) {
    const look = () => Promise.all(samples.map((s) => driver.pixelAt(page, ...s.at, { radius: s.radius })));
    await until('the viewer to show the test picture', async () =>
        (await look()).every((seen, i) => near(seen, samples[i].rgb)), { timeoutMs: 10_000, everyMs: 200 })
        .catch(async (err) => {
            const seen = await look();
            await driver.screenshot(page, screenshotFile);
            throw new Error(`${err.message}: ${JSON.stringify(seen.map((c, i) => ({ at: samples[i].at, ...c })))}`);
        });
}

// Makes the viewer page just large enough for a picture of width x height at full size, from
// the page's left edge and the bar's lower edge: a pixel of the page is a pixel of the picture,
// whole pixels at whole page coordinates, so a click can name a single pixel (the page's
// pointer events come in whole pixels).
async function fitViewer(page, width, height) {
    await page.setViewportSize({ width, height: height + 200 });
    const top = await page.evaluate(() => document.getElementById('stage').getBoundingClientRect().top);
    await page.setViewportSize({ width, height: Math.ceil(top) + height });
}

// Records, in the page, the wall-clock time the viewer presented the first frame of each new
// picture size; installed before the size changes.
async function watchFrameSizes(page) {
    await page.evaluate(() => {
        const v = document.getElementById('screen');
        window.frameSizes = [];
        const onFrame = (now, meta) => {
            const last = window.frameSizes.at(-1);
            if (!last || last.width !== meta.width || last.height !== meta.height) {
                window.frameSizes.push({ width: meta.width, height: meta.height,
                    at: performance.timeOrigin + (meta.expectedDisplayTime || now) });
            }
            v.requestVideoFrameCallback(onFrame);
        };
        v.requestVideoFrameCallback(onFrame);
    });
}

// The time the viewer first presented a frame of width x height after `after` (wall clock, ms).
async function frameOfSizeShown(page, width, height, { after, timeoutMs = 10_000 }) {
    const handle = await page.waitForFunction(({ width, height, after }) =>
        window.frameSizes.find((f) => f.width === width && f.height === height && f.at >= after)?.at,
    { width, height, after }, { timeout: timeoutMs, polling: 20 }).catch(async (err) => {
        const seen = await page.evaluate(() => window.frameSizes);
        throw new Error(`no ${width}x${height} frame within ${timeoutMs} ms (${err.message}); frame sizes seen: ${JSON.stringify(seen)}`);
    });
    return handle.jsonValue();
}

// ---- stories both agents' sessions go through ----

// A second viewer, once allowed, replaces the first: the first page hears it, and new encoders
// serve the second (a session runs one, and a spare once the picture flows). The agent's
// encoders() may answer at once or later (Wine).
async function secondViewerReplacesTheFirst(world) {
    const { agent } = world;
    const first = (await world.startSession()).page;
    const encoders = await agent.encoders();
    assert.ok(encoders.length === 1 || encoders.length === 2, `encoders: ${encoders}`);
    const second = await world.openViewer();
    await driver.waitForPhase(first, 'replaced');
    await world.allow();
    await driver.waitForVideo(second);
    await until('new encoders for the new session', async () => {
        const now = await agent.encoders();
        return now.length >= 1 && now.length <= 2 && now.every((pid) => !encoders.includes(pid));
    });
    await driver.endSession(second);
    await agent.encoderGone();
    await first.close();
    await second.close();
}

// Clicks the viewer on the middle of the picture's pixel [x, y] (fitViewer: one page pixel
// each); the press must land on a screen pixel under it. Input maps over the whole screen, an odd
// column or row left out of the picture included, so on such a screen a picture pixel spans up to
// two screen pixels.
async function clickLands(world, page, video, [x, y]) {
    const screen = world.display;
    const under = (p, picture, extent) => [Math.floor((p * extent) / picture), Math.ceil(((p + 1) * extent) / picture) - 1];
    const want = [under(x, video.width, screen.width), under(y, video.height, screen.height)];
    const log = world.inputLog;
    log.skipAll();
    await driver.click(page, (x + 0.5) / video.width, (y + 0.5) / video.height);
    const press = await log.next((e) => e.type === 'button' && e.press);
    assert.equal(press.button, 1);
    const within = (v, [lo, hi]) => v >= lo && v <= hi;
    assert.ok(within(press.x, want[0]) && within(press.y, want[1]),
        `a click on pixel ${x},${y} of a ${video.width}x${video.height} picture of a ${screen.width}x${screen.height} ` +
        `screen pressed at ${press.x},${press.y}, not ${want.map(([lo, hi]) => (lo === hi ? lo : `${lo}-${hi}`))}`);
    await log.next((e) => e.type === 'button' && !e.press && e.button === 1);
}

// A session on a screen of width x height, set before it starts: the viewer's picture has the
// size `video` (the screen's, but x264 encodes even sizes only, so an odd column or row is left
// out), the test picture's colours where they belong, and clicks land on the pixel under them.
// The screen goes back to `restore` afterwards.
async function sessionAtSize(world, { width, height, video = { width, height } }, { restore, screenshotFile }) {
    await world.resizeScreen(width, height);
    let page = null;
    try {
        await world.parkPointer();
        ({ page } = await world.startSession());
        await fitViewer(page, video.width, video.height);
        assert.deepEqual(await driver.waitForVideo(page), video);
        await waitForTestPicture(page, screenshotFile);
        for (const point of world.clickPoints(video)) {
            await clickLands(world, page, video, point);
        }
        await driver.endSession(page);
        await world.agent.encoderGone({ timeoutMs: 10_000 });
    } finally {
        // A failed case ends its session too, so that the next one starts as they all do.
        await page?.close();
        await world.resizeScreen(restore.width, restore.height);
    }
}

// The screen changes size during a session, to each of `sizes` in turn, as when its user picks
// another resolution: the viewer's picture must take the new size within `withinMs` (a bound
// that a loaded machine keeps; the figure is the measure, a few hundred ms), with the
// test picture's colours, and a click must land on the pixel under it. The ms from each change
// to the first frame of the new size shown go to `figures`.
async function screenChangesDuringSession(world, sizes, { figures, prefix = '', withinMs = 3000, screenshotFile }) {
    const start = { width: world.display.width, height: world.display.height };
    let page = null;
    try {
        await world.parkPointer();
        ({ page } = await world.startSession());
        await fitViewer(page, start.width, start.height);
        await waitForTestPicture(page, screenshotFile);
        await watchFrameSizes(page);
        let from = start;
        for (const { width, height } of sizes) {
            const changedAt = await world.resizeScreen(width, height);
            const shownAt = await frameOfSizeShown(page, width, height, { after: changedAt });
            const name = `${prefix}screen ${from.width}x${from.height} to ${width}x${height}, new size shown`;
            figures.add(name, shownAt - changedAt, 'ms', 'from the size change to its first frame shown');
            assert.ok(shownAt - changedAt <= withinMs, `${name} after ${shownAt - changedAt} ms`);
            await fitViewer(page, width, height);
            await world.parkPointer();
            await waitForTestPicture(page, screenshotFile);
            for (const point of world.clickPoints({ width, height })) {
                await clickLands(world, page, { width, height }, point);
            }
            from = { width, height };
        }
        await driver.endSession(page);
        await world.agent.encoderGone({ timeoutMs: 10_000 });
    } finally {
        await page?.close();
        await world.resizeScreen(start.width, start.height);
    }
}

// A session whose page is closed; resolves with the ms from the close to the encoder's end.
async function closedPageToTeardown(world) {
    const { page } = await world.startSession();
    const closedAt = Date.now();
    await page.close();
    return (await world.agent.encoderGone({ timeoutMs: 10_000 })) - closedAt;
}

// ---- figures read off the viewer ----

// Collects, for `ms`, the wall-clock time each decoded frame was presented in the viewer and
// the clock row of the test picture it shows, read as the viewer page reads it (clock.js);
// returns the latencies in ms (decode failures and implausible values left out, and counted)
// and the longest time the clock on screen did not advance (a frozen picture: no new frame, or
// only damaged ones), the end of the window included.
async function captureLatencies(page, { ms = 10_000 } = {}) {
    const { samples, startAt, endAt } = await page.evaluate(async (ms) => {
        const startAt = performance.timeOrigin + performance.now();
        const v = document.getElementById('screen');
        const canvas = document.createElement('canvas');
        canvas.width = v.videoWidth;
        canvas.height = 1;
        const ctx = canvas.getContext('2d', { willReadFrequently: true });
        const geometry = window.clock.rowGeometry(v.videoWidth, v.videoHeight);
        const out = [];
        await new Promise((resolve) => {
            const end = performance.now() + ms;
            const onFrame = (now, meta) => {
                ctx.drawImage(v, 0, geometry.y, v.videoWidth, 1, 0, 0, v.videoWidth, 1);
                const value = window.clock.readRow(ctx.getImageData(0, 0, v.videoWidth, 1).data, geometry);
                const shownAt = performance.timeOrigin + (meta.expectedDisplayTime || now);
                out.push({ shownAt, delay: window.clock.delayMs(value, shownAt) });
                if (now < end) {
                    v.requestVideoFrameCallback(onFrame);
                } else {
                    resolve();
                }
            };
            v.requestVideoFrameCallback(onFrame);
            // A picture that freezes for good still ends the window.
            setTimeout(resolve, ms + 1000);
        });
        return { samples: out, startAt, endAt: performance.timeOrigin + performance.now() };
    }, ms);
    const latencies = samples.filter((s) => s.delay !== null).map((s) => s.delay);
    // The clock advances when a frame shows a later drawing than any before it.
    let lastDrawn = -Infinity;
    // A window without a single frame froze throughout.
    let lastAdvance = samples.length ? samples[0].shownAt : startAt;
    let longestFrozenMs = 0;
    for (const s of samples) {
        const drawn = s.delay === null ? null : s.shownAt - s.delay;
        if (drawn !== null && drawn > lastDrawn) {
            longestFrozenMs = Math.max(longestFrozenMs, s.shownAt - lastAdvance);
            lastDrawn = drawn;
            lastAdvance = s.shownAt;
        }
    }
    longestFrozenMs = Math.max(longestFrozenMs, endAt - lastAdvance);
    return { latencies, frames: samples.length, rejected: samples.length - latencies.length, longestFrozenMs, samples, endAt };
}

// The wall-clock time the viewer presented its first decoded frame, once it has; installed
// before the session starts.
async function watchFirstFrame(page) {
    await page.evaluate(() => {
        const v = document.getElementById('screen');
        window.firstFrameAt = null;
        v.requestVideoFrameCallback((now, meta) => {
            window.firstFrameAt = performance.timeOrigin + (meta.expectedDisplayTime || now);
        });
    });
}

async function firstFrameAt(page, { timeoutMs = 30_000 } = {}) {
    const handle = await page.waitForFunction(() => window.firstFrameAt, null, { timeout: timeoutMs, polling: 50 });
    return handle.jsonValue();
}

function percentile(values, p) {
    if (values.length === 0) {
        return NaN;
    }
    const sorted = [...values].sort((a, b) => a - b);
    const rank = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
    return sorted[rank];
}

// Figures, printed as they come and kept for a report.
class Figures {
    constructor(file) {
        this.file = file;
        this.rows = [];
    }

    add(name, value, unit, note = '') {
        this.rows.push({ name, value, unit, note });
        const line = `[figure] ${name}: ${typeof value === 'number' ? value.toFixed(1) : value} ${unit}${note ? ` (${note})` : ''}`;
        process.stderr.write(line + '\n');
        if (this.file) {
            fs.mkdirSync(path.dirname(this.file), { recursive: true });
            fs.appendFileSync(this.file, line + '\n');
        }
    }
}

function tempDir(prefix) {
    return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The PIDs of a browser's processes (the one Playwright started and its descendants).
// The TCP sockets a process listens on, as "address:port" (IPv4 dotted, IPv6 in brackets),
// read from its descriptors and the namespace's socket tables.
function listeningSockets(pid) {
    const inodes = new Set();
    for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
        try {
            const match = fs.readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
            if (match) {
                inodes.add(match[1]);
            }
        } catch {
            // closed meanwhile
        }
    }
    const found = [];
    for (const [table, v6] of [['tcp', false], ['tcp6', true]]) {
        const lines = fs.readFileSync(`/proc/${pid}/net/${table}`, 'utf8').split('\n').slice(1);
        for (const line of lines) {
            const f = line.trim().split(/\s+/);
            if (f.length < 10 || f[3] !== '0A' || !inodes.has(f[9])) {
                continue;  // not listening, or not this process's
            }
            const [hex, port] = f[1].split(':');
            const address = v6
                ? `[${hex.match(/.{8}/g).map((w) => w.match(/../g).reverse().join('')).join('').match(/.{4}/g).join(':')}]`
                : hex.match(/../g).reverse().map((b) => parseInt(b, 16)).join('.');
            found.push(`${address}:${parseInt(port, 16)}`);
        }
    }
    return found.sort();
}

function processTree(pid) {
    const all = [pid];
    for (let i = 0; i < all.length; i++) {
        let out = '';
        try {
            out = execFileSync('pgrep', ['-P', String(all[i])], { encoding: 'utf8' });
        } catch {
            continue;
        }
        all.push(...out.split(/\s+/).filter(Boolean).map(Number));
    }
    return all;
}

// What the pairing window shows reaches `file` through the tests' preloaded mirror
// (tests/support/console_mirror_linux.cpp); ASan would refuse a library loaded before its own.
function consoleMirrorEnv(library, file) {
    const asan = process.env.ASAN_OPTIONS;
    return {
        LD_PRELOAD: library,
        CORVANE_TEST_CONSOLE_TEXT: file,
        ASAN_OPTIONS: `${asan ? `${asan}:` : ''}verify_asan_link_order=0`,
    };
}

// What the end-to-end runs use: the linux-asan build's agent and X client, and the port its
// compiled-in signalling address names, unless the environment says otherwise.
function configFromEnv() {
    const build = path.join(root, 'build', 'linux-asan');
    return {
        agent: process.env.CORVANE_E2E_AGENT || path.join(build, 'agent', 'Corvane-Remote'),
        screen: process.env.CORVANE_E2E_SCREEN || path.join(build, 'tests', 'e2e_screen'),
        tray: process.env.CORVANE_E2E_TRAY || path.join(build, 'tests', 'e2e_tray'),
        consoleMirror: process.env.CORVANE_E2E_CONSOLE_MIRROR || path.join(build, 'tests', 'libconsole_mirror.so'),
        port: Number(process.env.CORVANE_E2E_PORT || 47830),
        figures: process.env.CORVANE_E2E_FIGURES || null,
        logs: process.env.CORVANE_E2E_LOGS || path.join(root, 'build', 'e2e'),
    };
}

// One machine's worth: a display with the test picture, the site, a signed-in browser and the
// agent, which has not paired yet. Tests drive the story through its methods.
class World {
    static async start(config = configFromEnv(), { name = 'e2e' } = {}) {
        const world = new World(config, name);
        try {
            world.display = await startDisplay();
            world.screen = await ScreenClient.start({ display: world.display, exe: config.screen });
            world.bus = await startSessionBus();
            world.panel = await TrayPanel.start({ exe: config.tray, bus: world.bus });
            world.site = await driver.startSite({ port: config.port, stateDir: tempDir('corvane-e2e-site-') });
            world.browser = await driver.launchBrowser({ site: world.site });
            await driver.signIn(world.browser.page, world.site.url, world.site.password);
            world.startAgent();
        } catch (err) {
            await world.stop().catch(() => {});
            throw err;
        }
        return world;
    }

    constructor(config, name) {
        this.config = config;
        this.name = name;
        this.dataDir = tempDir('corvane-e2e-agent-');
        this.deviceName = os.hostname();
        this.agents = [];
    }

    // Starts the agent (again) on the same data directory; config.agentEnv and env add to its
    // environment. Its tray item shows on the world's panel.
    startAgent(env = {}) {
        const runtime = path.join(this.dataDir, 'runtime');
        fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
        const tray = { DBUS_SESSION_BUS_ADDRESS: this.bus.address, XDG_RUNTIME_DIR: runtime, GIO_USE_VFS: 'local' };
        this.agent = Agent.start({ exe: this.config.agent, consoleMirror: this.config.consoleMirror,
            display: this.display, dataDir: this.dataDir,
            ca: this.site.info.ca, env: { ...tray, ...this.config.agentEnv, ...env } });
        this.agents.push(this.agent);
        return this.agent;
    }

    // Types the code the agent's window shows into the device page; resolves once the window
    // has closed and the device is listed online.
    async pair() {
        const code = await this.agent.pairingCode();
        const answer = await driver.enterPairingCode(this.browser.page, code);
        if (!answer.ok) {
            throw new Error(`the site refused the code ${code}: ${answer.text}`);
        }
        await until('the pairing window to close', () => this.agent.windowText() === null, { timeoutMs: 15_000 });
        return driver.waitForDevice(this.browser.page, this.deviceName, { online: true });
    }

    // A new tab with a viewer for the device, waiting for the consent question.
    async openViewer(browser = this.browser) {
        const page = await browser.newPage();
        await page.goto(this.site.info.devices_page);
        await driver.connect(page, this.deviceName);
        await driver.waitForPhase(page, 'waiting');
        return page;
    }

    // Answers the consent dialog Yes (Alt+Y: a plain y does nothing, and Enter means No) once
    // it has settled; the time of the answer.
    async allow() {
        const answeredAt = await this.screen.answer(consentTitle, ['Alt_L+y']);
        if (!answeredAt) {
            throw new Error('the consent dialog never showed');
        }
        return answeredAt;
    }

    // A viewer with the picture playing; { page, answeredAt }.
    async startSession(browser = this.browser) {
        const page = await this.openViewer(browser);
        await watchFirstFrame(page);
        const answeredAt = await this.allow();
        await driver.waitForVideo(page);
        return { page, answeredAt };
    }

    // Where the input the agent injects is logged.
    get inputLog() {
        return this.screen;
    }

    // Pixels of a picture of the size `video` where a click lands on something that logs it:
    // in a quadrant, and the picture's last pixel.
    clickPoints(video) {
        return [[Math.floor(video.width / 4), Math.floor((video.height * 3) / 4)], [video.width - 1, video.height - 1]];
    }

    // Sets the screen to width x height, once the test picture has followed; the time it was
    // set (wall clock).
    async resizeScreen(width, height) {
        const at = Date.now();
        if (this.display.width !== width || this.display.height !== height) {
            this.display.resize(width, height);
            await this.screen.resized(width, height);
        }
        return at;
    }

    async parkPointer() {
        await this.screen.parkPointer();
    }

    // Stops everything; the agent's exit and any fault it reported, with every agent's output
    // kept under config.logs.
    async stop() {
        await this.browser?.close();
        const result = this.agent ? await this.agent.stop() : null;
        await this.screen?.stop();
        await this.panel?.stop();
        await this.bus?.stop();
        await this.display?.stop();
        await this.site?.stop();
        let logFile = null;
        if (this.agents.length) {
            fs.mkdirSync(this.config.logs, { recursive: true });
            logFile = path.join(this.config.logs, `${this.name}-agent.log`);
            fs.writeFileSync(logFile, this.agents.map((a, i) => `---- agent run ${i + 1}\n${a.lines.text()}\n`).join(''));
        }
        const reports = this.agents.flatMap((a) => a.faultReports());
        return { result, reports, logFile };
    }
}

module.exports = {
    listeningSockets,
    configFromEnv,
    World,
    root,
    driver,
    consentTitle,
    sessionWindowTitle,
    endSessionButtonAt,
    errorTitle,
    sleep,
    until,
    Lines,
    startDisplay,
    ScreenClient,
    TrayPanel,
    Agent,
    waitForTestPicture,
    fitViewer,
    setScreenSize,
    clickLands,
    sessionAtSize,
    screenChangesDuringSession,
    secondViewerReplacesTheFirst,
    closedPageToTeardown,
    captureLatencies,
    watchFirstFrame,
    firstFrameAt,
    percentile,
    Figures,
    tempDir,
    processTree,
};
