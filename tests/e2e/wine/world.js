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
class WineAgent extends w.Agent {
    static start({ exe, env, inspector }) {
        const child = spawn('wine', [exe], { env, stdio: ['ignore', 'pipe', 'pipe'] });
        return new WineAgent(child, inspector);
    }

    constructor(child, inspector) {
        super(child, null);
        this.inspector = inspector;
    }

    // The rows of the agent's console, or null while it has none.
    async consoleText() {
        this.inspector.send(`console ${agentImage}`);
        return (await this.inspector.next((e) => e.type === 'console')).text;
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

    // Under Wine a signal ends the process without its shutdown; the prefix's wineserver ends
    // whatever it started.
    async stop() {
        if (this.child.exitCode === null && this.child.signalCode === null) {
            this.child.kill('SIGKILL');
            await new Promise((resolve) => this.child.once('exit', resolve));
        }
        return { code: this.child.exitCode, signal: this.child.signalCode };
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

    // The distributable's files in the prefix's install directory (%AppData%\CorvaneRemote), where
    // the agent runs as it is: started from anywhere else it would install a copy there, start
    // that and end, leaving the world a process it did not start.
    installAgent() {
        const dir = path.join(this.wine.WINEPREFIX, 'drive_c', 'users', os.userInfo().username,
            'AppData', 'Roaming', 'CorvaneRemote');
        fs.mkdirSync(dir, { recursive: true });
        // Copied once: a later start (after a stop) finds them there, as a user's would.
        for (const file of [agentImage, 'ffmpeg.exe']) {
            if (!fs.existsSync(path.join(dir, file))) {
                fs.copyFileSync(path.join(this.config.dist, file), path.join(dir, file));
            }
        }
        return path.join(dir, agentImage);
    }

    startAgent(env = {}) {
        this.agent = WineAgent.start({ exe: this.installAgent(),
            env: { ...this.wine, ...env }, inspector: this.input });
        this.agents.push(this.agent);
        return this.agent;
    }

    async pair() {
        const code = await this.agent.pairingCode();
        const answer = await driver.enterPairingCode(this.browser.page, code);
        if (!answer.ok) {
            throw new Error(`the site refused the code ${code}: ${answer.text}`);
        }
        await until('the pairing console to close', async () => (await this.agent.consoleText()) === null,
            { timeoutMs: 15_000, everyMs: 250 });
        return driver.waitForDevice(this.browser.page, this.deviceName, { online: true });
    }

    // The consent box is answered by keys, as its user would: Tab to Yes, then Enter.
    async allow() {
        const answeredAt = await this.input.answer(w.consentTitle, ['Tab', 'Return']);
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
