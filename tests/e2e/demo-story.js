'use strict';
// The headless demo (./run demo --headless): the whole story on one machine, in headless
// Chromium against the real agent on a virtual display, with screenshots and a short report.
// Exits 0 only when every step worked. Runs in a network namespace of its own (the caller
// wraps it in scripts/netns-run).
//   node tests/e2e/demo-story.js --out DIR --agent EXE --screen EXE --port PORT

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const w = require('./world.js');
const d = w.driver;

function option(name, fallback) {
    const i = process.argv.indexOf(`--${name}`);
    return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const out = path.resolve(option('out', path.join(w.root, '.state', 'demo', 'headless')));
const config = {
    ...w.configFromEnv(),
    agent: option('agent', path.join(w.root, 'build', 'demo', 'agent', 'Corvane-Remote')),
    screen: option('screen', path.join(w.root, 'build', 'demo', 'tests', 'e2e_screen')),
    tray: option('tray', path.join(w.root, 'build', 'demo', 'tests', 'e2e_tray')),
    consoleMirror: option('console-mirror', path.join(w.root, 'build', 'demo', 'tests', 'libconsole_mirror.so')),
    port: Number(option('port', 8443)),
    logs: out,
    figures: null,
};

const steps = [];
const figures = new w.Figures(null);
const shots = [];

async function step(title, action) {
    const started = Date.now();
    process.stdout.write(`[demo] ${title} ... `);
    try {
        const note = await action();
        const ms = Date.now() - started;
        steps.push({ title, ok: true, ms, note });
        process.stdout.write(`ok (${(ms / 1000).toFixed(1)} s)${note ? ` - ${note}` : ''}\n`);
    } catch (err) {
        steps.push({ title, ok: false, ms: Date.now() - started, note: err.message.split('\n')[0] });
        process.stdout.write(`FAILED\n${err.stack}\n`);
        throw err;
    }
}

async function shootPage(page, name, caption) {
    const file = path.join(out, name);
    await d.screenshot(page, file);
    shots.push({ file: name, caption });
}

// The agent's display as it is, through ffmpeg's X11 grabber.
function shootDisplay(display, name, caption) {
    const file = path.join(out, name);
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size',
        `${display.width}x${display.height}`, '-i', display.name, '-frames:v', '1', file]);
    shots.push({ file: name, caption });
}

// Windows to look at on the agent's display: a clock, and a terminal that asks for a line and
// keeps what it is given in `typedFile`. Beside the test picture's clock row, so that can still
// be read.
function startWindows(display, typedFile) {
    const env = { ...process.env, DISPLAY: display.name };
    const script = 'printf "Type something here from the browser and press Enter:\\n> "; read -r line; ' +
        'printf "%s\\n" "$line" >"$0"; printf "Got it: %s\\n" "$line"; exec sleep 86400';
    return [
        spawn('xterm', ['-geometry', '64x12+660+430', '-fa', 'Monospace', '-fs', '12', '-T', 'Terminal',
            '-e', 'sh', '-c', script, typedFile], { env, stdio: 'ignore' }),
        spawn('xclock', ['-geometry', '160x160+1100+20', '-update', '1'], { env, stdio: 'ignore' }),
    ];
}

function writeReport(ok) {
    const lines = [
        '# Headless demo',
        '',
        `${new Date().toISOString()}: ${ok ? 'every step worked' : 'a step failed'}.`,
        '',
        '| step | result | time |',
        '|---|---|---|',
        ...steps.map((s) => `| ${s.title} | ${s.ok ? 'ok' : 'FAILED'}${s.note ? `: ${s.note}` : ''} | ${(s.ms / 1000).toFixed(1)} s |`),
        '',
        '## Figures',
        '',
        ...figures.rows.map((f) => `- ${f.name}: ${typeof f.value === 'number' ? f.value.toFixed(1) : f.value} ${f.unit}${f.note ? ` (${f.note})` : ''}`),
        '',
        `The agent is the demo build (${path.relative(w.root, config.agent)}), the viewer headless Chromium; both run on this machine in a network namespace of their own.`,
        '',
        '## Screenshots',
        '',
        ...shots.map((s) => `- ${s.file}: ${s.caption}`),
        '',
    ];
    fs.writeFileSync(path.join(out, 'report.md'), lines.join('\n'));
}

async function main() {
    fs.rmSync(out, { recursive: true, force: true });
    fs.mkdirSync(out, { recursive: true });
    const typedFile = path.join(out, 'typed.txt');
    const phrase = 'Hello from the browser!';
    let world = null;
    let windows = [];
    let ok = false;
    try {
        await step('start a virtual display, the site, a browser signed in, and the agent', async () => {
            world = await w.World.start(config, { name: 'demo' });
            // The agent draws the pointer into the picture: out of the clock row's way until the
            // story moves it.
            await world.parkPointer();
            windows = startWindows(world.display, typedFile);
            return `display ${world.display.name}, site ${world.site.url}`;
        });
        const page = world.browser.page;
        await step('the agent opens its pairing window with a code', async () => {
            const code = await world.agent.pairingCode();
            await w.sleep(500);
            shootDisplay(world.display, '1-pairing-window.png', 'the agent\'s pairing window on its display');
            return `code ${code}`;
        });
        await step('type the code on the device page; the device is paired and online', async () => {
            await world.pair();
            await shootPage(page, '2-devices.png', 'the device page with the paired device');
        });
        let session;
        await step('connect, and approve the consent dialog on the agent\'s display', async () => {
            const viewer = await world.openViewer();
            await w.until('the consent dialog', async () => (await world.screen.windows()).includes(w.consentTitle));
            await w.sleep(1000);  // its buttons come alive after 750 ms
            shootDisplay(world.display, '3-consent.png', 'the consent question on the agent\'s display');
            await w.watchFirstFrame(viewer);
            const answeredAt = await world.allow();
            await d.waitForVideo(viewer);
            session = { page: viewer, answeredAt };
        });
        const viewer = session.page;
        await step('watch the picture: the test pattern\'s colours arrive', async () => {
            figures.add('consent to first decoded frame', (await w.firstFrameAt(viewer)) - session.answeredAt, 'ms');
            for (const [x, y, want] of [[0.25, 0.25, 'red'], [0.25, 0.75, 'blue']]) {
                await w.until(`${want} at ${x},${y}`, async () => {
                    const p = await d.pixelAt(viewer, x, y, { radius: 4 });
                    return want === 'red' ? p.r > 180 && p.g < 90 && p.b < 90 : p.b > 180 && p.r < 90 && p.g < 90;
                }, { timeoutMs: 10_000, everyMs: 200 });
            }
            const capture = await w.captureLatencies(viewer, { ms: 5000 });
            figures.add('capture to display latency p50', w.percentile(capture.latencies, 50), 'ms');
            figures.add('capture to display latency p95', w.percentile(capture.latencies, 95), 'ms');
            const st = await d.stats(viewer);
            figures.add('frame rate', st.fps, 'fps', `${Math.round(st.kbps)} kbit/s, RTT ${st.rttMs} ms`);
            await shootPage(viewer, '4-viewer.png', 'the viewer showing the agent\'s screen');
        });
        await step('move the pointer, click into the terminal and type a line', async () => {
            await d.moveTo(viewer, 0.5, 0.2, { steps: 10 });
            await d.moveTo(viewer, 0.75, 0.8, { steps: 10 });
            await d.click(viewer, 0.75, 0.8);
            await d.typeText(viewer, phrase);
            await d.pressKey(viewer, 'Enter');
            await w.until('the terminal to receive the line', () => fs.existsSync(typedFile) &&
                fs.readFileSync(typedFile, 'utf8').trim() === phrase, { timeoutMs: 10_000 });
            await w.sleep(1000);  // one more frame or two, so the screenshot shows the answer
            await shootPage(viewer, '5-typed.png', 'the terminal on the agent\'s display, typed into from the browser');
            return `the terminal read "${fs.readFileSync(typedFile, 'utf8').trim()}"`;
        });
        await step('end the session from the viewer; the agent stops streaming', async () => {
            await d.endSession(viewer);
            await world.agent.encoderGone({ timeoutMs: 10_000 });
            await shootPage(viewer, '6-ended.png', 'the viewer after End session');
        });
        ok = true;
    } catch {
        ok = false;
    } finally {
        for (const child of windows) {
            child.kill('SIGTERM');
        }
        if (world) {
            const { result, reports, logFile } = await world.stop();
            steps.push({ title: 'stop the agent', ok: result?.code === 0 && reports.length === 0, ms: 0,
                note: `exit ${JSON.stringify(result)}, its output in ${path.relative(w.root, logFile)}` });
            ok = ok && result?.code === 0 && reports.length === 0;
        }
        writeReport(ok);
    }
    console.log(`[demo] ${ok ? 'every step worked' : 'FAILED'}; screenshots and report.md in ${out}`);
    process.exit(ok ? 0 : 1);
}

main();
