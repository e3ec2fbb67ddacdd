'use strict';
// Drives the site and a headless Chromium the way a person would: sign in, pair, connect,
// watch, point, type, end. For the site's own tests, the end-to-end tests and the headless demo.
// See site/README.md for the API.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const chromiumPath = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';
const serverScript = path.join(__dirname, '..', 'server.js');

// Our --disable-features replaces the automation library's own list, so the features of that
// list that cause background traffic or get in the way of tests are repeated here.
const disabledFeatures = [
    'WebRtcHideLocalIpsWithMdns',  // real host addresses in candidates, no multicast DNS
    'MediaRouter', 'OptimizationHints', 'NetworkTimeServiceQuerying', 'Translate', 'HttpsUpgrades',
    'AimEnabled', 'PreconnectToSearch', 'LensOverlay', 'PaintHolding',
];

// The flags every Chromium of this project runs with. Playwright adds --headless and a fresh
// --user-data-dir itself.
function chromiumArgs({ spki } = {}) {
    const args = [
        '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--allow-loopback-in-peer-connection', `--disable-features=${disabledFeatures.join(',')}`,
        '--autoplay-policy=no-user-gesture-required',
    ];
    if (spki) {
        // Accept exactly the site's certificate (by its public key) and no other bad one.
        args.push(`--ignore-certificate-errors-spki-list=${spki}`);
    }
    return args;
}

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls probe until it gives something truthy, which it returns; throws after timeoutMs,
// naming `what`.
async function until(what, probe, { timeoutMs = 30_000, everyMs = 50 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        const value = await probe();
        if (value) {
            return value;
        }
        if (Date.now() > deadline) {
            throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
        }
        await sleep(everyMs);
    }
}

// ---- the site ----

// DIR/site.json of a running site, with the password read from its file.
function readSiteInfo(stateDir) {
    const info = JSON.parse(fs.readFileSync(path.join(stateDir, 'site.json'), 'utf8'));
    info.password = fs.readFileSync(info.password_file, 'utf8').trim();
    if (info.test_token_file && fs.existsSync(info.test_token_file)) {
        info.test_token = fs.readFileSync(info.test_token_file, 'utf8').trim();
    }
    return info;
}

// Starts `node site/server.js` and resolves once it listens. lines: everything it printed.
async function startSite({ stateDir, port = 0, testControl = true, codeTtlSeconds, args = [], env = {},
    timeoutMs = 60_000, echo = false } = {}) {
    if (!stateDir) {
        stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-site-'));
    }
    const argv = [serverScript, '--state-dir', stateDir, '--port', String(port), ...args];
    if (testControl) {
        argv.push('--test-control');
    }
    if (codeTtlSeconds !== undefined) {
        argv.push('--code-ttl', String(codeTtlSeconds));
    }
    const child = spawn(process.execPath, argv, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = [];
    const collect = (stream, prefix) => readline.createInterface({ input: stream }).on('line', (line) => {
        lines.push(prefix + line);
        if (echo) {
            process.stderr.write(prefix + line + '\n');
        }
    });
    collect(child.stdout, '');
    collect(child.stderr, '[stderr] ');
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    const deadline = Date.now() + timeoutMs;
    let info = null;
    while (!info) {
        const ready = lines.find((l) => l.startsWith('[site] ready '));
        if (ready) {
            info = readSiteInfo(stateDir);
            break;
        }
        if (child.exitCode !== null || Date.now() > deadline) {
            child.kill('SIGKILL');
            throw new Error(`the site did not start:\n${lines.join('\n')}`);
        }
        await sleep(50);
    }
    return {
        stateDir,
        info,
        url: info.url,
        password: info.password,
        process: child,
        lines,
        control: info.test_token ? new SiteControl(info) : null,
        async stop() {
            if (child.exitCode === null && child.signalCode === null) {
                child.kill('SIGTERM');
                const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
                await exited;
                clearTimeout(timer);
            }
            return exited;
        },
    };
}

// The test-only control endpoint of a site started with --test-control.
class SiteControl {
    constructor(info) {
        this.url = info.url;
        this.token = info.test_token;
        this.ca = fs.readFileSync(info.ca);
        this.seen = 0;
    }

    request(method, pathname, body) {
        return new Promise((resolve, reject) => {
            const payload = body === undefined ? null : Buffer.from(JSON.stringify(body));
            const req = https.request(new URL(pathname, this.url), {
                method,
                ca: this.ca,
                headers: { 'x-test-token': this.token, ...(payload ? { 'content-type': 'application/json' } : {}) },
            }, (res) => {
                const chunks = [];
                res.on('data', (c) => chunks.push(c));
                res.on('end', () => {
                    const text = Buffer.concat(chunks).toString('utf8');
                    let data = null;
                    try {
                        data = JSON.parse(text);
                    } catch {
                        data = { text };
                    }
                    resolve({ status: res.statusCode, data });
                });
            });
            req.on('error', reject);
            req.end(payload);
        });
    }

    async state() {
        return (await this.request('GET', '/__test/state')).data.devices;
    }

    async events({ after = 0, waitMs = 0 } = {}) {
        return (await this.request('GET', `/__test/events?after=${after}&wait=${waitMs}`)).data.events;
    }

    // The first event after `after` (default: everything seen so far by this object) for which
    // predicate is true; throws after timeoutMs.
    async waitForEvent(predicate, { after = this.seen, timeoutMs = 30_000 } = {}) {
        const deadline = Date.now() + timeoutMs;
        let cursor = after;
        while (Date.now() < deadline) {
            const batch = await this.events({ after: cursor, waitMs: Math.min(5000, Math.max(1, deadline - Date.now())) });
            for (const event of batch) {
                cursor = event.seq;
                if (predicate(event)) {
                    this.seen = Math.max(this.seen, event.seq);
                    return event;
                }
            }
        }
        throw new Error('timed out waiting for a site event');
    }

    async send(device, message) {
        return (await this.request('POST', '/__test/send', { device, message })).status === 200;
    }

    async expireCode(device) {
        return (await this.request('POST', '/__test/expire-code', { device })).status === 200;
    }

    // What viewers opened from now on make their peer connection with.
    async setViewerRtc(configuration) {
        return (await this.request('POST', '/__test/rtc-configuration', configuration)).status === 200;
    }
}

// ---- the browser ----

// A headless Chromium with a fresh profile. site: the info of startSite or readSiteInfo (for
// its certificate); without it, certificate errors are not waived.
async function launchBrowser({ site = null, headless = true, extraArgs = [], viewport = { width: 1280, height: 800 } } = {}) {
    const { chromium } = require('playwright-core');
    if (!fs.existsSync(chromiumPath)) {
        throw new Error(`${chromiumPath} is missing: install the Debian package chromium (scripts/deps)`);
    }
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
    const info = site && (site.info || site);
    let context;
    try {
        context = await chromium.launchPersistentContext(profile, {
            executablePath: chromiumPath,
            headless,
            args: [...chromiumArgs({ spki: info && info.spki }), ...extraArgs],
            viewport,
            acceptDownloads: false,
            timeout: 60_000,
        });
    } catch (err) {
        fs.rmSync(profile, { recursive: true, force: true });
        throw err;
    }
    const page = context.pages()[0] || await context.newPage();
    return {
        context,
        page,
        profile,
        newPage: () => context.newPage(),
        async close() {
            await context.close().catch(() => {});
            fs.rmSync(profile, { recursive: true, force: true });
        },
    };
}

// ---- pages ----

async function signIn(page, siteUrl, password) {
    await page.goto(new URL('/Public/Sign-In.html', siteUrl).href);
    await page.fill('#password', password);
    await Promise.all([page.waitForNavigation(), page.click('#signin-submit')]);
    if (!page.url().endsWith('/Public/Account-Remote-Devices.html')) {
        throw new Error(`sign-in failed; the browser is on ${page.url()}`);
    }
}

async function openDevices(page, siteUrl) {
    await page.goto(new URL('/Public/Account-Remote-Devices.html', siteUrl || page.url()).href);
    await page.waitForSelector('body[data-loaded="true"]');
}

// The device list as the page shows it: [{ id, name, platform, online, session, status }].
async function listDevices(page) {
    await page.waitForSelector('body[data-loaded="true"]');
    return page.$$eval('#device-rows tr', (trs) => trs.map((tr) => ({
        id: tr.dataset.deviceId,
        name: tr.querySelector('td.name').textContent,
        platform: tr.querySelector('td.platform').textContent,
        status: tr.querySelector('td.status').textContent,
        online: tr.dataset.online === 'true',
        session: tr.dataset.session,
    })));
}

// Waits until the device page lists a device with that name (and, if given, online state).
async function waitForDevice(page, name, { online, timeoutMs = 30_000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        const device = (await listDevices(page)).find((d) => d.name === name && (online === undefined || d.online === online));
        if (device) {
            return device;
        }
        if (Date.now() > deadline) {
            throw new Error(`the device page shows no device named ${JSON.stringify(name)}${online === undefined ? '' : online ? ' online' : ' offline'}`);
        }
        await sleep(200);
    }
}

// Types a pairing code into the device page; { ok, text } with the page's answer.
async function enterPairingCode(page, code) {
    await page.fill('#pair-code', '');
    await page.evaluate(() => { document.getElementById('pair-result').textContent = ''; });
    await page.fill('#pair-code', code);
    await page.click('#pair-submit');
    const handle = await page.waitForFunction(() => {
        const p = document.getElementById('pair-result');
        return p.textContent ? { ok: p.className === 'ok', text: p.textContent } : null;
    });
    return handle.jsonValue();
}

function rowSelector(id) {
    return `#device-rows tr[data-device-id="${id}"]`;
}

// The id of the device with that name, an online one first when several share the name (a
// device paired in an earlier run stays listed, offline, until it is unpaired).
async function deviceId(page, name) {
    const online = (await listDevices(page)).find((d) => d.name === name && d.online);
    return online ? online.id : (await waitForDevice(page, name)).id;
}

// Clicks Connect for the device and waits for the viewer page to open.
async function connect(page, name, { timeoutMs = 30_000 } = {}) {
    const id = (await waitForDevice(page, name, { online: true, timeoutMs })).id;
    await Promise.all([
        page.waitForURL(/\/Public\/Remote-Viewer\.html/, { timeout: timeoutMs }),
        page.click(`${rowSelector(id)} a.connect`),
    ]);
    await page.waitForFunction(() => window.viewerState !== undefined);
}

// Clicks End session, Unpair or Shut down on the device page; resolves with the page's answer.
async function deviceAction(page, name, action) {
    const id = await deviceId(page, name);
    await page.evaluate(() => { document.getElementById('action-result').textContent = ''; });
    await page.click(`${rowSelector(id)} button.${action}`);
    const handle = await page.waitForFunction(() => document.getElementById('action-result').textContent || null);
    return handle.jsonValue();
}

// ---- the viewer ----

async function viewerState(page) {
    return page.evaluate(() => ({ ...window.viewerState }));
}

// Waits until the viewer's phase is one of phases ("waiting", "allowed", "connecting",
// "connected", "ended", "denied", "replaced", "offline", "unpaired", "shutdown", "failed", "lost",
// "error"); returns the viewer's state.
async function waitForPhase(page, phases, { timeoutMs = 30_000 } = {}) {
    const list = Array.isArray(phases) ? phases : [phases];
    await page.waitForFunction((wanted) => wanted.includes(window.viewerState.phase), list, { timeout: timeoutMs });
    return viewerState(page);
}

// Waits until the video plays decoded frames; returns { width, height } of the picture.
async function waitForVideo(page, { timeoutMs = 30_000, minFrames = 3 } = {}) {
    await page.waitForFunction((min) => {
        const v = document.getElementById('screen');
        const s = window.viewerState;
        if (s.ended) {
            throw new Error(`the session ended: ${s.message}`);
        }
        return v.videoWidth > 0 && v.readyState >= 2 && !v.paused &&
            (v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality().totalVideoFrames >= min : true);
    }, minFrames, { timeout: timeoutMs, polling: 100 });
    return page.evaluate(() => ({ width: document.getElementById('screen').videoWidth, height: document.getElementById('screen').videoHeight }));
}

// The colour of the picture at fractions of its width and height, as the viewer decoded it:
// { r, g, b }, averaged over a square of (2 * radius + 1) picture pixels.
async function pixelAt(page, xFrac, yFrac, { radius = 1 } = {}) {
    return page.evaluate(({ xFrac, yFrac, radius }) => {
        const v = document.getElementById('screen');
        const canvas = document.createElement('canvas');
        canvas.width = v.videoWidth;
        canvas.height = v.videoHeight;
        const ctx = canvas.getContext('2d', { willReadFrequently: true });
        ctx.drawImage(v, 0, 0);
        const cx = Math.min(v.videoWidth - 1, Math.max(0, Math.floor(xFrac * v.videoWidth)));
        const cy = Math.min(v.videoHeight - 1, Math.max(0, Math.floor(yFrac * v.videoHeight)));
        const x0 = Math.max(0, cx - radius);
        const y0 = Math.max(0, cy - radius);
        const w = Math.min(v.videoWidth, cx + radius + 1) - x0;
        const h = Math.min(v.videoHeight, cy + radius + 1) - y0;
        const data = ctx.getImageData(x0, y0, w, h).data;
        const sum = [0, 0, 0];
        for (let i = 0; i < data.length; i += 4) {
            sum[0] += data[i];
            sum[1] += data[i + 1];
            sum[2] += data[i + 2];
        }
        const n = data.length / 4;
        return { r: Math.round(sum[0] / n), g: Math.round(sum[1] / n), b: Math.round(sum[2] / n) };
    }, { xFrac, yFrac, radius });
}

// The page coordinates of a point at fractions of the picture, bars beside it taken into account.
async function pointAt(page, xFrac, yFrac) {
    return page.evaluate(({ xFrac, yFrac }) => {
        const v = document.getElementById('screen');
        const p = window.picture.picturePoint(xFrac, yFrac, v.getBoundingClientRect(), v.videoWidth, v.videoHeight);
        if (!p) {
            throw new Error('the viewer shows no picture yet');
        }
        return p;
    }, { xFrac, yFrac });
}

async function moveTo(page, xFrac, yFrac, { steps = 1 } = {}) {
    const p = await pointAt(page, xFrac, yFrac);
    await page.mouse.move(p.x, p.y, { steps });
}

// button: 'left', 'middle' or 'right'.
async function click(page, xFrac, yFrac, { button = 'left', clickCount = 1 } = {}) {
    const p = await pointAt(page, xFrac, yFrac);
    await page.mouse.click(p.x, p.y, { button, clickCount });
}

async function mouseDown(page, { button = 'left' } = {}) {
    await page.mouse.down({ button });
}

async function mouseUp(page, { button = 'left' } = {}) {
    await page.mouse.up({ button });
}

// Turns the wheel over the picture (the pointer must be on it); deltaY > 0 scrolls down.
async function wheel(page, deltaY, deltaX = 0) {
    await page.mouse.wheel(deltaX, deltaY);
}

async function focusPicture(page) {
    await page.focus('#screen');
}

// Key presses that type a character on a US keyboard layout: [code, shift].
const usLayout = (() => {
    const map = new Map();
    for (let i = 0; i < 26; i++) {
        const upper = String.fromCharCode(65 + i);
        map.set(upper.toLowerCase(), [`Key${upper}`, false]);
        map.set(upper, [`Key${upper}`, true]);
    }
    const plain = '0123456789`-=[]\\;\',./';
    const shifted = ')!@#$%^&*(~_+{}|:"<>?';
    const codes = ['Digit0', 'Digit1', 'Digit2', 'Digit3', 'Digit4', 'Digit5', 'Digit6', 'Digit7', 'Digit8', 'Digit9',
        'Backquote', 'Minus', 'Equal', 'BracketLeft', 'BracketRight', 'Backslash', 'Semicolon', 'Quote', 'Comma', 'Period', 'Slash'];
    codes.forEach((code, i) => {
        map.set(plain[i], [code, false]);
        map.set(shifted[i], [code, true]);
    });
    map.set(' ', ['Space', false]);
    map.set('\n', ['Enter', false]);
    map.set('\t', ['Tab', false]);
    return map;
})();

// Types text into the picture as key presses on a US layout, Shift held for capitals and the
// shifted signs, so that the agent, which injects physical keys, produces the same characters.
// (Playwright's own keyboard.type sends "B" without Shift, which a physical-key agent would turn
// into "b".)
async function typeText(page, text, { delay = 30 } = {}) {
    await focusPicture(page);
    for (const ch of text) {
        const key = usLayout.get(ch);
        if (!key) {
            throw new Error(`no key press types ${JSON.stringify(ch)} on a US layout`);
        }
        await page.keyboard.press(key[1] ? `Shift+${key[0]}` : key[0], { delay: Math.min(delay, 20) });
        if (delay) {
            await sleep(delay);
        }
    }
}

// One key or chord in Playwright's names: 'Enter', 'Shift+KeyA', 'Control+KeyL'.
async function pressKey(page, key) {
    await focusPicture(page);
    await page.keyboard.press(key);
}

// The viewer's figures: connection state, fps, kbps, rttMs, framesDecoded, width, height, codec ...
async function stats(page) {
    return viewerState(page);
}

// Clicks End session in the viewer; resolves once the page shows the session as ended.
async function endSession(page) {
    await page.click('#end-session');
    return waitForPhase(page, 'ended');
}

async function screenshot(page, file, { fullPage = false } = {}) {
    fs.mkdirSync(path.dirname(path.resolve(file)), { recursive: true });
    await page.screenshot({ path: file, fullPage });
    return file;
}

module.exports = {
    sleep,
    until,
    chromiumArgs,
    readSiteInfo,
    startSite,
    SiteControl,
    launchBrowser,
    signIn,
    openDevices,
    listDevices,
    waitForDevice,
    enterPairingCode,
    connect,
    deviceAction,
    viewerState,
    waitForPhase,
    waitForVideo,
    pixelAt,
    pointAt,
    moveTo,
    click,
    mouseDown,
    mouseUp,
    wheel,
    focusPicture,
    typeText,
    pressKey,
    stats,
    endSession,
    screenshot,
};
