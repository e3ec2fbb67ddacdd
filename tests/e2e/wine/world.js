'use strict';
// The Windows agent's end-to-end world: the distributable (scripts/windows-dist: the agent and
// ffmpeg.exe side by side) under a Wine prefix of its own on a virtual display of its own
// (scripts/wine-env with a private state directory), the Linux test picture on that display
// (GDI captures the X root), and a small Windows window (window_windows.cpp) that logs the
// input the agent injects, answers message boxes with keys, and reads the agent's console.
// Everything else (the site, the browser, the figures) is the Linux world's.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const w = require('../world.js');

const { root, driver, until } = w;
const agentImage = 'Corvane-Remote.exe';

// Where the input window sits, in fractions of the screen it starts on: clear of the points
// where the tests read the quadrants' colours and of the clock row across the middle. It keeps
// its place in pixels when the screen changes size, and stays clear on the larger screens.
const inputArea = { x: 0.4, y: 0.08, width: 0.2, height: 0.22 };

function configFromEnv() {
    const linux = w.configFromEnv();
    return {
        ...linux,
        dist: process.env.CORVANE_E2E_WINDOWS_DIST || path.join(root, 'build', 'windows', 'dist', 'Corvane-Remote'),
        window: process.env.CORVANE_E2E_WINDOWS_WINDOW || path.join(root, 'build', 'windows', 'tests', 'e2e_window.exe'),
    };
}

// A Wine prefix, display and wineserver of their own under `state`; the environment a Wine
// program needs there.
function wineUp(state) {
    const script = path.join(root, 'scripts', 'wine-env');
    const out = execFileSync('bash', ['-c', 'eval "$("$0" print)" && env -0', script],
        { env: { ...process.env, CORVANE_WINE_STATE: state }, stdio: ['ignore', 'pipe', 'inherit'], timeout: 120_000 });
    const env = {};
    for (const entry of out.toString().split('\0').filter(Boolean)) {
        const eq = entry.indexOf('=');
        env[entry.slice(0, eq)] = entry.slice(eq + 1);
    }
    return env;
}

function wineDown(state) {
    execFileSync(path.join(root, 'scripts', 'wine-env'), ['down'],
        { env: { ...process.env, CORVANE_WINE_STATE: state }, stdio: 'ignore', timeout: 60_000 });
}

function windowsPath(file) {
    return 'Z:' + path.resolve(file).replaceAll('/', '\\');
}

// The Windows agent under Wine. Its log lines come on its standard output, as the Linux
// agent's do; the console and its children are seen through the input window's program.
// Started from a download folder, the process started installs the agent, starts the installed
// copy (which inherits its standard output) and ends: from then on the agent is that copy,
// watched through the input window's program.
class WineAgent extends w.Agent {
    static start({ exe, env, inspector, relaunches }) {
        const child = spawn('wine', [exe], { env, stdio: ['ignore', 'pipe', 'pipe'] });
        return new WineAgent(child, inspector, relaunches);
    }

    constructor(child, inspector, relaunches) {
        super(child, null);
        this.inspector = inspector;
        this.relaunches = relaunches;
        this.watchedFrom = 0;
        this.installed = relaunches ? this.#handOver() : Promise.resolve(null);
        // Its failure is the first test's to report, not an unhandled rejection before it.
        this.installed.catch(() => {});
    }

    // The installed copy's Windows process id, once the started process has handed over to it.
    async #handOver() {
        const ended = await w.until('the started agent to hand over to its installed copy',
            () => this.child.exitCode !== null || this.child.signalCode !== null, { timeoutMs: 60_000, everyMs: 50 })
            .then(() => ({ code: this.child.exitCode, signal: this.child.signalCode }));
        if (ended.code !== 0) {
            throw new Error(`the agent started from the download folder ended with ${JSON.stringify(ended)}:\n${this.lines.text()}`);
        }
        await this.lines.wait(/ installed to .*\\CorvaneRemote\\Corvane-Remote\.exe - relaunching from there$/, { timeoutMs: 1000 });
        let pids = [];
        // Windows reuses process ids: only an exit reported after this watch is the copy's.
        this.watchedFrom = this.inspector.lines.count;
        await w.until('the installed copy to run', async () => {
            this.inspector.send(`watch ${agentImage}`);
            pids = (await this.inspector.next((e) => e.type === 'watching')).pids;
            return pids.length > 0;
        }, { timeoutMs: 10_000, everyMs: 100 });
        if (pids.length !== 1) {
            throw new Error(`${pids.length} agents run after the hand-over`);
        }
        return pids[0];
    }

    // The console as the agent's process shows it: its rows (or null while it has none) and
    // its window's handle.
    async console() {
        await this.installed;
        this.inspector.send(`console ${agentImage}`);
        return this.inspector.next((e) => e.type === 'console');
    }

    async consoleText() {
        return (await this.console()).text;
    }

    // Whether the window `handle` exists and is shown.
    async windowShown(handle) {
        this.inspector.send(`window ${handle}`);
        return (await this.inspector.next((e) => e.type === 'window' && e.handle === handle)).shown;
    }

    async pairingCode({ timeoutMs = 60_000 } = {}) {
        return until('a pairing code in the agent\'s console', async () => {
            const match = (await this.consoleText())?.match(/PAIRING CODE: ([A-Z0-9]{8})\b/);
            return match && match[1];
        }, { timeoutMs, everyMs: 250 });
    }

    // Windows process ids of the running encoders (of this prefix only).
    async encoders() {
        this.inspector.send('processes ffmpeg.exe');
        return (await this.inspector.next((e) => e.type === 'processes')).pids;
    }

    async encoderGone({ timeoutMs = 30_000 } = {}) {
        await until('the session\'s encoder to end', async () => (await this.encoders()).length === 0,
            { timeoutMs, everyMs: 50 });
        return Date.now();
    }

    // The exit of the installed copy, when the agent handed over to one.
    #installedExit(pid) {
        return this.inspector.events(this.watchedFrom).find((e) => e.type === 'exited' && e.pid === pid);
    }

    async exited() {
        const pid = await this.installed;
        if (pid === null) {
            return super.exited();
        }
        const exit = await until('the installed agent to end', () => this.#installedExit(pid),
            { timeoutMs: 60_000, everyMs: 50 });
        return { code: exit.code, signal: null };
    }

    // Under Wine a signal ends the process without its shutdown; the prefix's wineserver ends
    // whatever it started.
    async stop() {
        const handingOver = this.relaunches && this.child.exitCode === null && this.child.signalCode === null;
        if (this.child.exitCode === null && this.child.signalCode === null) {
            this.child.kill('SIGKILL');
            await new Promise((resolve) => this.child.once('exit', resolve));
        }
        const pid = await this.installed.catch(() => null);
        if (pid === null && handingOver) {
            // The started copy had not ended, so its installed copy was never watched; it may
            // run all the same, and is ended by name.
            this.inspector.send(`watch ${agentImage}`);
            const from = this.inspector.lines.count;
            const { pids } = await this.inspector.next((e) => e.type === 'watching');
            for (const running of pids) {
                this.inspector.send(`kill ${running}`);
            }
            await until('the installed agent to end', () => pids.every((running) =>
                this.inspector.events(from).some((e) => e.type === 'exited' && e.pid === running)),
            { timeoutMs: 60_000, everyMs: 50 });
        }
        if (pid === null) {
            return { code: this.child.exitCode, signal: this.child.signalCode };
        }
        if (!this.#installedExit(pid)) {
            this.inspector.send(`kill ${pid}`);
        }
        return this.exited();
    }
}

class WineWorld extends w.World {
    static async start(config = configFromEnv(), { name = 'wine' } = {}) {
        const world = new WineWorld(config, name);
        try {
            world.wineState = w.tempDir('corvane-e2e-wine-');
            world.wine = wineUp(world.wineState);
            const [width, height] = world.wine.CORVANE_WINE_SCREEN.split('x').map(Number);
            const display = { name: world.wine.DISPLAY, width, height, stop: async () => {} };
            display.resize = (toWidth, toHeight) => {
                w.setScreenSize(display.name, toWidth, toHeight);
                Object.assign(display, { width: toWidth, height: toHeight });
            };
            world.display = display;
            world.screen = await w.ScreenClient.start({ display: world.display, exe: config.screen });
            world.site = await driver.startSite({ port: config.port, stateDir: w.tempDir('corvane-e2e-site-') });
            // Also the prefix's first program, which starts Wine's background services: its
            // output goes to files, or the services would hold our pipes open.
            world.trustSiteCa();
            world.inputRect = [inputArea.x * width, inputArea.y * height, inputArea.width * width, inputArea.height * height]
                .map(Math.round).join(',');
            world.input = await world.startInputWindow();
            world.browser = await driver.launchBrowser({ site: world.site });
            await driver.signIn(world.browser.page, world.site.url, world.site.password);
            world.startAgent();
        } catch (err) {
            await world.stop().catch(() => {});
            throw err;
        }
        return world;
    }

    startInputWindow() {
        return w.ScreenClient.start({ display: this.display, exe: 'wine',
            args: [this.config.window, '--rect', this.inputRect], env: this.wine });
    }

    // Sets the display's keyboard layout ('de', 'fr', 'us'), as the PC's user would set it in
    // Windows. A Wine program reads the layout off the X server when it starts, so the input
    // window and the agent start again on it; the agent is online again when this returns.
    async setLayout(layout) {
        execFileSync('setxkbmap', ['-display', this.display.name, layout]);
        await this.agent.stop();
        await driver.waitForDevice(this.browser.page, this.deviceName, { online: false });
        await this.input.stop();
        this.input = await this.startInputWindow();
        this.startAgent();
        await driver.waitForDevice(this.browser.page, this.deviceName, { online: true });
    }

    trustSiteCa() {
        const log = path.join(this.wineState, 'trust-ca.log');
        const fd = fs.openSync(log, 'w');
        try {
            execFileSync('wine', [this.config.window, '--trust-ca', windowsPath(this.site.info.ca)],
                { env: this.wine, stdio: ['ignore', fd, fd], timeout: 120_000 });
        } catch (err) {
            throw new Error(`could not add the site's CA to the Wine prefix: ${fs.readFileSync(log, 'utf8')}`);
        } finally {
            fs.closeSync(fd);
        }
    }

    // The prefix's user folder.
    userDir() {
        return path.join(this.wine.WINEPREFIX, 'drive_c', 'users', os.userInfo().username);
    }

    // The distributable's files in the prefix's Downloads folder, as a user unpacks the zip; the
    // agent's path there. The first start from there installs the agent, as every user's does.
    downloadAgent() {
        const dir = path.join(this.userDir(), 'Downloads', 'Corvane-Remote');
        fs.mkdirSync(dir, { recursive: true });
        for (const file of [agentImage, 'ffmpeg.exe']) {
            fs.copyFileSync(path.join(this.config.dist, file), path.join(dir, file));
        }
        return path.join(dir, agentImage);
    }

    // The agent as a user starts it, from the Downloads folder.
    startAgent(env = {}) {
        this.agent = WineAgent.start({ exe: this.downloadAgent(),
            env: { ...this.wine, ...this.config.agentEnv, ...env }, inspector: this.input, relaunches: true });
        this.agents.push(this.agent);
        return this.agent;
    }

    // Another start of the downloaded agent while one runs; resolves with its exit and its
    // output once it has ended.
    async startAgainWhileRunning() {
        const again = WineAgent.start({ exe: path.join(this.userDir(), 'Downloads', 'Corvane-Remote', agentImage),
            env: this.wine, inspector: this.input, relaunches: false });
        this.agents.push(again);
        const result = await w.until('the second start to end', () =>
            (again.child.exitCode !== null || again.child.signalCode !== null) &&
            { code: again.child.exitCode, signal: again.child.signalCode }, { timeoutMs: 30_000, everyMs: 50 });
        // Its streams may still hold its last lines.
        await new Promise((resolve) => setTimeout(resolve, 200));
        return { ...result, lines: again.lines.items.map((i) => i.line) };
    }

    // Enters the code off the console; resolves once the console's window has gone (within 3 s
    // of "Paired" showing in it) and the device is listed online.
    async pair() {
        const code = await this.agent.pairingCode();
        const answer = await driver.enterPairingCode(this.browser.page, code);
        if (!answer.ok) {
            throw new Error(`the site refused the code ${code}: ${answer.text}`);
        }
        let window = 0;
        await until('"Paired" in the pairing console', async () => {
            const shown = await this.agent.console();
            window = shown.window || window;
            return shown.text === null || shown.text.includes('Paired. This window will close in a moment');
        }, { timeoutMs: 15_000, everyMs: 100 });
        const pairedAt = Date.now();
        if (!window) {
            throw new Error('the pairing console had no window');
        }
        await until('the pairing console\'s window to go', async () => !(await this.agent.windowShown(window)),
            { timeoutMs: 15_000, everyMs: 100 });
        const goneAfter = Date.now() - pairedAt;
        if (goneAfter > 3000) {
            throw new Error(`the pairing console's window went ${goneAfter} ms after "Paired", not within 3 s`);
        }
        if ((await this.agent.consoleText()) !== null) {
            throw new Error('the agent still has a console after its window went');
        }
        await this.placeTray();
        return driver.waitForDevice(this.browser.page, this.deviceName, { online: true });
    }

    // Without a desktop's notification area Wine shows the agent's icon in a standalone "Wine
    // System Tray" window, which can come up over a corner of the picture the tests read: it
    // goes clear of the quadrants' middles and corners, the clock row and the input window.
    async placeTray() {
        const [x, y] = [64, Math.round(0.83 * this.display.height)];
        await until('Wine\'s standalone tray window to show', async () => {
            this.input.send(`place __winex11_standalone_tray ${x},${y}`);
            return (await this.input.next((e) => e.type === 'placed')).ok;
        }, { timeoutMs: 15_000, everyMs: 200 });
    }

    // The consent box is answered by keys, as its user would: Alt+Y, once it has settled (a
    // plain y does nothing, and Enter means No).
    async allow() {
        const answeredAt = await this.input.answer(w.consentTitle, ['Alt+Y']);
        if (!answeredAt) {
            throw new Error('the consent box never showed');
        }
        return answeredAt;
    }

    // The input window's centre in fractions of the screen as it is now, and a point `dx` of its
    // width off it.
    inputPoint(dx = 0) {
        const { x, y, width, height } = this.input.ready;
        return [(x + width * (0.5 + dx)) / this.display.width, (y + height / 2) / this.display.height];
    }

    // The screen as Windows programs see it; Wine hears of a new size from X a moment later.
    async resizeScreen(width, height) {
        const at = await super.resizeScreen(width, height);
        let seen = null;
        await until(`Wine to see a ${width}x${height} screen`, async () => {
            this.input.send('screen');
            seen = await this.input.next((e) => e.type === 'screen');
            const [, , virtualWidth, virtualHeight] = seen.virtual;
            return seen.width === width && seen.height === height && virtualWidth === width && virtualHeight === height;
        }, { timeoutMs: 10_000, everyMs: 20 }).catch((err) => {
            throw new Error(`${err.message}; it sees ${seen?.width}x${seen?.height}`);
        });
        return at;
    }

    // Clicks are seen in the input window only.
    get inputLog() {
        return this.input;
    }

    clickPoints() {
        const { x, y, width, height } = this.input.ready;
        return [[x + Math.floor(width / 2), y + Math.floor(height / 2)]];
    }

    async stop() {
        const result = await super.stop();
        await this.input?.stop();
        if (this.wineState) {
            try {
                wineDown(this.wineState);
            } finally {
                fs.rmSync(this.wineState, { recursive: true, force: true });
            }
        }
        return result;
    }
}

module.exports = { configFromEnv, WineWorld, inputArea };
