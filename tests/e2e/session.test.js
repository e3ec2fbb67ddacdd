'use strict';
// The real agent on a virtual display, the site, and headless Chromium as the viewer, in a
// network namespace of their own (tests/e2e/run): pairing from scratch, consent through the real
// dialog, the picture and the input end to end, every way a session ends, and the figures.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, before, after, test } = require('node:test');

const w = require('./world.js');
const keyboard = require('./keyboard.js');
const d = w.driver;

describe('a session between the real agent and a browser', { concurrency: false }, () => {
    const config = w.configFromEnv();
    const figures = new w.Figures(config.figures);
    let world;
    let screen;
    let agent;

    before(async () => {
        world = await w.World.start(config, { name: 'session' });
        screen = world.screen;
        agent = world.agent;
    });

    after(async () => {
        const { result, reports, logFile } = await world.stop();
        assert.deepEqual(reports, [], `the agent reported faults; its output is in ${logFile}`);
        assert.equal(result?.code, 0, `the agent ended with ${JSON.stringify(result)}; its output is in ${logFile}`);
    });

    test('pairs from scratch with the code shown in the agent\'s window', async () => {
        const device = await world.pair();
        assert.equal(device.platform, 'linux');
    });

    test('a consent answered with Enter is a No: the viewer hears it and nothing streams', async () => {
        const page = await world.openViewer();
        assert.ok(await screen.answer(w.consentTitle, ['Return']));
        await d.waitForPhase(page, 'denied');
        assert.deepEqual(agent.encoders(), []);
        await page.close();
    });

    test('the viewer shows the screen and its input reaches an X client', async () => {
        // The agent draws the pointer into the picture: out of the way of the colours and the
        // clock row read off it.
        await world.parkPointer();
        const { page, answeredAt } = await world.startSession();
        figures.add('consent to first decoded frame', (await w.firstFrameAt(page)) - answeredAt, 'ms');
        const size = await d.waitForVideo(page);
        assert.deepEqual(size, { width: screen.width, height: screen.height });

        await w.waitForTestPicture(page, path.join(config.logs, 'session-viewer.png'));

        const capture = await w.captureLatencies(page, { ms: 10_000 });
        assert.ok(capture.latencies.length > 60, `only ${capture.latencies.length} of ${capture.frames} frames could be read`);
        figures.add('capture to display latency p50', w.percentile(capture.latencies, 50), 'ms');
        figures.add('capture to display latency p95', w.percentile(capture.latencies, 95), 'ms',
            `${capture.latencies.length} frames, ${capture.rejected} unreadable`);
        const st = await d.stats(page);
        figures.add('viewer frame rate', st.fps, 'fps', `${st.kbps?.toFixed?.(0)} kbit/s, RTT ${st.rttMs} ms`);

        // During a session the agent listens on its single-instance port alone: no ICE-TCP
        // host candidates, whose passive ones listen on every interface.
        assert.deepEqual(w.listeningSockets(agent.pid), ['127.0.0.1:47822']);

        // A click lands where the viewer clicked, in picture pixels, and gives the focus.
        screen.skipAll();
        await d.click(page, 0.25, 0.75);
        const press = await screen.next((e) => e.type === 'button' && e.press);
        assert.equal(press.button, 1);
        assert.ok(Math.abs(press.x - 0.25 * screen.width) <= 1 && Math.abs(press.y - 0.75 * screen.height) <= 1,
            `pressed at ${press.x},${press.y}`);
        await screen.next((e) => e.type === 'button' && !e.press && e.button === 1);

        // Right button and the wheel (down is button 5 on X).
        await d.click(page, 0.6, 0.3, { button: 'right' });
        assert.equal((await screen.next((e) => e.type === 'button' && e.press)).button, 3);
        await d.wheel(page, 120);
        assert.equal((await screen.next((e) => e.type === 'button' && e.press)).button, 5);

        // Typed text arrives as the same characters, capitals through Shift.
        screen.skipAll();
        await d.typeText(page, 'Hi, X!');
        let typed = '';
        await w.until('the typed text at the X client', async () => {
            typed = screen.events(screen.cursor).filter((e) => e.type === 'key' && e.press).map((e) => e.text).join('');
            return typed === 'Hi, X!';
        }, { timeoutMs: 10_000 }).catch(() => assert.equal(typed, 'Hi, X!'));

        // Input latency: from the test's pointer move to the X client's motion event.
        const latencies = [];
        for (let i = 0; i < 100; i++) {
            const x = i % 2 ? 0.3 : 0.7;
            const target = Math.round(x * screen.width);
            screen.skipAll();
            const sentAt = Date.now();
            await d.moveTo(page, x, 0.4);
            const moved = await screen.next((e) => e.type === 'motion' && Math.abs(e.x - target) <= 1, { timeoutMs: 5000 });
            latencies.push(moved.t - sentAt);
        }
        figures.add('input latency p50', w.percentile(latencies, 50), 'ms', 'pointer move in the page to X client event');
        figures.add('input latency p99', w.percentile(latencies, 99), 'ms');

        await d.endSession(page);
        await agent.encoderGone({ timeoutMs: 10_000 });
        await page.close();
    });

    test('a flood of 100,000 moves: the agent\'s memory stays flat, the pointer ends where the last one sent it, and a key after it is not kept waiting', async () => {
        const { page } = await world.startSession();
        // The click gives the X client the focus for the key; its message lets the page keep
        // the input channel the viewer sends with.
        await page.evaluate(() => {
            const send = RTCDataChannel.prototype.send;
            RTCDataChannel.prototype.send = function (...args) {
                if (this.label === 'input') {
                    window.inputChannel = this;
                }
                return send.apply(this, args);
            };
        });
        screen.skipAll();
        await d.click(page, 0.5, 0.75);
        await screen.next((e) => e.type === 'button' && !e.press);
        assert.ok(await page.evaluate(() => Boolean(window.inputChannel)));

        const rss = () => Number(fs.readFileSync(`/proc/${agent.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1]) * 1024;
        const rssBefore = rss();
        // The moves sweep the upper left quarter; the last one goes to a pixel none of them hit.
        const last = { x: Math.round(screen.width * 0.8), y: Math.round(screen.height * 0.2) };
        screen.skipAll();
        const flood = await page.evaluate(async ({ count, last }) => {
            const channel = window.inputChannel;
            channel.bufferedAmountLowThreshold = 64 * 1024;
            const started = Date.now();
            for (let i = 0; i < count; i++) {
                // As fast as the channel takes them: the browser's send buffer stays small.
                if (channel.bufferedAmount > 256 * 1024) {
                    await new Promise((resolve) => channel.addEventListener('bufferedamountlow', resolve, { once: true }));
                }
                const event = i === count - 1
                    ? { type: 'mousemove', x: last.x / last.width, y: last.y / last.height }
                    : { type: 'mousemove', x: (i % 500) / 1000, y: (i % 337) / 674 };
                channel.send(JSON.stringify(event));
            }
            // Sent once the browser's buffer holds none of it.
            while (channel.bufferedAmount > 0) {
                await new Promise((resolve) => setTimeout(resolve, 1));
            }
            return { started, sentAt: Date.now() };
        }, { count: 100_000, last: { ...last, width: screen.width, height: screen.height } });
        const arrived = await screen.next((e) => e.type === 'motion' && e.x === last.x && e.y === last.y, { timeoutMs: 120_000 });
        const pointerLag = arrived.t - flood.sentAt;

        const keySentAt = await page.evaluate(() => {
            const at = Date.now();
            window.inputChannel.send(JSON.stringify({ type: 'keydown', code: 'KeyQ', key: 'q' }));
            window.inputChannel.send(JSON.stringify({ type: 'keyup', code: 'KeyQ', key: 'q' }));
            return at;
        });
        const key = await screen.next((e) => e.type === 'key' && e.press, { timeoutMs: 30_000 });
        const keyLag = key.t - keySentAt;
        const grown = rss() - rssBefore;

        figures.add('input flood: 100,000 moves sent in', flood.sentAt - flood.started, 'ms', 'page to data channel, bufferedAmount-aware');
        figures.add('input flood: pointer at the last move after', pointerLag, 'ms', 'after the last move left the page');
        figures.add('input flood: key after the flood injected after', keyLag, 'ms');
        figures.add('input flood: agent memory grew by', Math.round(grown / (1024 * 1024)), 'MB');
        assert.equal(key.text, 'q');
        // The agent is the sanitizer build, whose allocator holds freed blocks back (its
        // quarantine, 256 MB unless ASAN_OPTIONS says otherwise) before it reuses them: growth
        // up to that much is the allocator's, not a queue's. Queued, the moves took gigabytes.
        const quarantineMb = Number((process.env.ASAN_OPTIONS || '').match(/quarantine_size_mb=(\d+)/)?.[1] ?? 256);
        assert.ok(grown < (100 + quarantineMb) * 1024 * 1024, `the agent grew by ${grown} bytes`);
        assert.ok(pointerLag < 2000, `the pointer reached the last move ${pointerLag} ms after it was sent`);
        assert.ok(keyLag < 1000, `the key was injected ${keyLag} ms after it was sent`);

        await d.endSession(page);
        await agent.encoderGone({ timeoutMs: 10_000 });
        await page.close();
    });

    // The screens people have, each in a session of its own (1280x720 is the one above).
    const screens = [
        { width: 1920, height: 1080 },
        { width: 1366, height: 768 },
        { width: 2560, height: 1440 },
        { width: 1921, height: 1081, video: { width: 1920, height: 1080 } },
    ];
    for (const size of screens) {
        const video = size.video || size;
        test(`a ${size.width}x${size.height} screen: a ${video.width}x${video.height} picture with the colours in place, ` +
            'and clicks land on the pixel under them, the last one too', async () => {
            await w.sessionAtSize(world, size, { restore: { width: 1280, height: 720 },
                screenshotFile: path.join(config.logs, `session-${size.width}x${size.height}-viewer.png`) });
        });
    }

    test('the screen changes size during a session: within a second the picture has the new size, and clicks follow', async () => {
        await w.screenChangesDuringSession(world, [{ width: 1920, height: 1080 }, { width: 1280, height: 720 }],
            { figures, screenshotFile: path.join(config.logs, 'session-resized-viewer.png') });
    });

    test('on a German host the keys of a German keyboard type "Zürich ÄÖÜ @ 1+1=2", and the arrows arrive as arrows', async () => {
        // Set before the session, as on a German PC.
        world.display.setLayout('de');
        try {
            const { page } = await world.startSession();
            screen.skipAll();
            await d.click(page, 0.5, 0.75);
            await screen.next((e) => e.type === 'button' && !e.press);
            const press = (e) => e.type === 'key' && e.press;
            // The physical keys, as KeyboardEvent.code names them: the right Alt is AltGr here.
            await d.pressKey(page, 'AltRight+KeyQ');
            assert.equal((await screen.next(press)).keysym, 'ISO_Level3_Shift');
            const q = await screen.next(press);
            assert.deepEqual([q.keysym, q.text], ['at', '@']);
            await d.pressKey(page, 'ArrowLeft');
            assert.equal((await screen.next(press)).keysym, 'Left');

            // What a German keyboard sends for the text, key by key.
            const text = 'Zürich ÄÖÜ @ 1+1=2';
            const keys = ['Shift+KeyY', 'BracketLeft', 'KeyR', 'KeyI', 'KeyC', 'KeyH', 'Space',
                'Shift+Quote', 'Shift+Semicolon', 'Shift+BracketLeft', 'Space', 'AltRight+KeyQ', 'Space',
                'Digit1', 'BracketRight', 'Digit1', 'Shift+Digit0', 'Digit2'];
            screen.skipAll();
            await keyboard.pressChords(page, keys);
            let typed = '';
            await w.until('the German text at the X client', async () => {
                typed = screen.events(screen.cursor).filter((e) => e.type === 'key' && e.press).map((e) => e.text).join('');
                return typed.length >= text.length;
            }, { timeoutMs: 10_000 }).catch(() => {});
            assert.equal(typed, text);

            await d.endSession(page);
            await agent.encoderGone({ timeoutMs: 10_000 });
            await page.close();
        } finally {
            world.display.setLayout('us');
        }
    });

    test('German, French and US hosts type what their own keyboard types for the same keys, the layout switched during the session', async () => {
        const { page } = await world.startSession();
        try {
            screen.skipAll();
            await d.click(page, 0.5, 0.75);
            await screen.next((e) => e.type === 'button' && !e.press);
            for (const row of keyboard.rows) {
                // As the host's user would with the desktop's layout switcher.
                world.display.setLayout(row.layout);
                const chords = [...row.keys, ...(row.altGr?.keys ?? [])];
                const wanted = row.typed + (row.altGr?.typed ?? '');
                screen.skipAll();
                const from = screen.cursor;
                await keyboard.pressChords(page, chords);
                let typed = '';
                await w.until(`the ${row.layout} row at the X client`, async () => {
                    typed = screen.events(from).filter((e) => e.type === 'key' && e.press).map((e) => e.text).join('');
                    return typed.length >= wanted.length;
                }, { timeoutMs: 10_000 }).catch(() => {});
                assert.equal(typed, wanted, row.layout);
            }
        } finally {
            world.display.setLayout('us');
        }
        await d.endSession(page);
        await agent.encoderGone({ timeoutMs: 10_000 });
        await page.close();
    });

    test('a second viewer, once allowed, replaces the first', async () => {
        await w.secondViewerReplacesTheFirst(world);
    });

    test('a closed viewer page ends the session at once', async () => {
        figures.add('closed page to teardown', await w.closedPageToTeardown(world), 'ms');
    });

    test('a viewer that goes silent is torn down within seconds', async () => {
        // A second browser, frozen with SIGSTOP: its socket to the site stays open, so only the
        // peer connection's silence can tell the agent.
        const other = await d.launchBrowser({ site: world.site });
        try {
            await d.signIn(other.page, world.site.url, world.site.password);
            await world.startSession(other);
            const pids = browserProcesses(other);
            const mark = agent.lines.count;
            for (const pid of pids) {
                signal(pid, 'SIGSTOP');
            }
            const frozenAt = Date.now();
            try {
                const gone = await agent.encoderGone({ timeoutMs: 30_000 });
                figures.add('viewer gone to teardown', gone - frozenAt, 'ms', 'browser frozen, its socket open');
                await agent.lines.wait(/peer connection state: (disconnected|failed)/, { after: mark, timeoutMs: 1000 });
            } finally {
                for (const pid of pids) {
                    signal(pid, 'SIGCONT');
                }
            }
        } finally {
            await other.close();
        }
    });

    test('a viewer that goes takes its question with it; the viewer after it is asked alone', async () => {
        const gone = await world.openViewer();
        await w.until('its question to be open', async () => (await screen.windows()).includes(w.consentTitle));
        const after = (await world.site.control.events()).at(-1).seq;
        const mark = agent.lines.count;
        await gone.close();
        await world.site.control.waitForEvent((e) => e.event === 'to-agent' && e.type === 'viewer-disconnected', { after });
        await agent.lines.wait(/consent question closed: its viewer has gone/, { after: mark });
        await w.until('the question to close', async () => !(await screen.windows()).includes(w.consentTitle));
        const next = await world.openViewer();
        await w.until('the next viewer\'s question', async () => (await screen.windows()).includes(w.consentTitle));
        await w.sleep(500);
        assert.equal((await screen.windows()).filter((t) => t === w.consentTitle).length, 1);
        assert.deepEqual(agent.encoders(), []);
        assert.ok(await screen.answer(w.consentTitle, ['Return']));
        await d.waitForPhase(next, 'denied');
        assert.deepEqual(agent.encoders(), []);
        await next.close();
    });

    test('a window tells of the session while it runs; its End session ends it, and the viewer hears why', async () => {
        const { page } = await world.startSession();
        await d.waitForVideo(page);
        await w.until('the session window to show', async () => (await screen.windows()).includes(w.sessionWindowTitle),
            { timeoutMs: 10_000 });
        const mark = agent.lines.count;
        assert.ok(await screen.clickWindow(w.sessionWindowTitle, ...w.endSessionButtonAt));
        const state = await d.waitForPhase(page, 'ended', { timeoutMs: 10_000 });
        assert.match(state.message, /The person at the PC ended the session/);
        await agent.lines.wait(/the person at the PC ended the session/, { after: mark, timeoutMs: 5000 });
        await agent.encoderGone({ timeoutMs: 10_000 });
        await w.until('the session window to go', async () => !(await screen.windows()).includes(w.sessionWindowTitle),
            { timeoutMs: 10_000 });
        await page.close();
        // The click left the pointer, which the agent draws into the picture, on the window.
        await world.parkPointer();
    });

    test('the tray shows the session, and its Quit ends it at the browser, then the agent', async () => {
        const { page } = await world.startSession();
        const connected = 'Connected - being viewed/controlled (off)';
        let menu = [];
        await w.until('the tray to show the session', async () => (menu = await world.panel.menu())[0] === connected,
            { timeoutMs: 10_000 }).catch(() => assert.equal(menu[0], connected));
        assert.ok(menu.includes('End active session'), JSON.stringify(menu));
        const mark = agent.lines.count;
        assert.ok(await world.panel.click('Quit'));
        // The peer connection closes and the agent goes offline: the page says whichever it
        // learns first.
        await d.waitForPhase(page, ['ended', 'offline', 'lost', 'failed'], { timeoutMs: 15_000 });
        assert.deepEqual(await agent.exited(), { code: 0, signal: null });
        await agent.lines.wait(/quit requested from tray menu/, { after: mark, timeoutMs: 1000 });
        assert.deepEqual(agent.encoders(), []);
        await page.close();
    });

    test('without the encoder, an allowed session ends with an error box and "session-end"', async () => {
        await agent.stop();
        agent = world.startAgent({ PATH: '/nonexistent' });
        await d.waitForDevice(world.browser.page, world.deviceName, { online: true });
        const page = await world.openViewer();
        await world.allow();
        await d.waitForPhase(page, 'ended');
        assert.ok(await screen.answer(w.errorTitle, ['Return']), 'no error box showed');
        await w.until('the error box to close', async () => !(await screen.windows()).includes(w.errorTitle));
        assert.match(agent.lines.text(), /could not start video capture: ffmpeg not found/);
        await page.close();
    });
});

// A browser's short-lived helpers may have ended since they were listed: those need no signal,
// and the others must all still get theirs (a process left stopped would hold up the close).
function signal(pid, name) {
    try {
        process.kill(pid, name);
    } catch (err) {
        if (err.code !== 'ESRCH') {
            throw err;
        }
    }
}

// Every process of a browser started with its own profile directory.
function browserProcesses(b) {
    const out = require('node:child_process').execFileSync('pgrep', ['-f', b.profile], { encoding: 'utf8' });
    const roots = out.split(/\s+/).filter(Boolean).map(Number);
    return [...new Set(roots.flatMap((pid) => w.processTree(pid)))];
}
