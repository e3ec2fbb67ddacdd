'use strict';
// The Windows agent as a user downloads it (the agent and ffmpeg.exe side by side), started from
// the prefix's Downloads folder (it installs itself and hands over to the installed copy), under Wine
// on a virtual display, with the site and headless Chromium as the viewer, in a network
// namespace of their own (tests/e2e/run): pairing off the console, consent through the real
// message box, the picture, input into a Windows window, the ways a session ends, the figures.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, before, after, test } = require('node:test');

const w = require('../world.js');
const keyboard = require('../keyboard.js');
const slow = require('../slow-link.js');
const { WineWorld, configFromEnv } = require('./world.js');

const d = w.driver;

describe('a session between the Windows agent under Wine and a browser', { concurrency: false }, () => {
    const config = configFromEnv();
    const figures = new w.Figures(config.figures);
    let world;
    let input;
    let agent;

    before(async () => {
        world = await WineWorld.start(config, { name: 'wine-session' });
        input = world.input;
        agent = world.agent;
    });

    after(async () => {
        const stopped = await world?.stop();
        assert.deepEqual(stopped?.reports ?? [], [], `the agent reported faults; its output is in ${stopped?.logFile}`);
    });

    test('pairs from scratch with the code read off the agent\'s console, whose window then goes', async () => {
        const device = await world.pair();
        assert.equal(device.platform, 'windows');
    });

    test('a second start while the agent runs only logs that it is already running, and ends', async () => {
        const running = await agent.installed;
        const again = await world.startAgainWhileRunning();
        assert.equal(again.code, 0, again.lines.join('\n'));
        assert.deepEqual(again.lines.map((l) => l.replace(/^\S+ \S+ /, '')),
            ['Corvane Remote is already running - not starting a second instance']);
        input.send('processes Corvane-Remote.exe');
        assert.deepEqual((await input.next((e) => e.type === 'processes')).pids, [running]);
    });

    test('a consent answered with Enter is a No: the viewer hears it and no encoder starts', async () => {
        const page = await world.openViewer();
        const mark = agent.lines.count;
        assert.ok(await input.answer(w.consentTitle, ['Return']), 'the consent box never showed');
        await d.waitForPhase(page, 'denied');
        await agent.lines.wait(/incoming session denied/, { after: mark, timeoutMs: 5000 });
        assert.deepEqual(await agent.encoders(), []);
        await page.close();
    });

    test('the viewer shows the screen and its input reaches a Windows window', async () => {
        // The agent draws the pointer into the picture: out of the way of the colours and the
        // clock row read off it.
        await world.parkPointer();
        const { page, answeredAt } = await world.startSession();
        figures.add('Wine: consent to first decoded frame', (await w.firstFrameAt(page)) - answeredAt, 'ms');
        const size = await d.waitForVideo(page);
        assert.deepEqual(size, { width: world.display.width, height: world.display.height });

        await w.waitForTestPicture(page, path.join(config.logs, 'wine-session-viewer.png'));

        const capture = await w.captureLatencies(page, { ms: 10_000 });
        assert.ok(capture.latencies.length > 30, `only ${capture.latencies.length} of ${capture.frames} frames could be read`);
        figures.add('Wine: capture to display latency p50', w.percentile(capture.latencies, 50), 'ms');
        figures.add('Wine: capture to display latency p95', w.percentile(capture.latencies, 95), 'ms',
            `${capture.latencies.length} frames, ${capture.rejected} unreadable`);
        const st = await d.stats(page);
        figures.add('Wine: viewer frame rate', st.fps, 'fps', `${st.kbps?.toFixed?.(0)} kbit/s, RTT ${st.rttMs} ms`);

        // A click lands where the viewer clicked, in screen pixels, and gives the window the focus.
        const [cx, cy] = world.inputPoint();
        input.skipAll();
        await d.click(page, cx, cy);
        const press = await input.next((e) => e.type === 'button' && e.press);
        assert.equal(press.button, 1);
        // Within 2 pixels: the point is not a whole pixel of the picture, and SendInput's
        // absolute coordinates (0-65535) round once more.
        assert.ok(Math.abs(press.x - cx * world.display.width) <= 2 && Math.abs(press.y - cy * world.display.height) <= 2,
            `pressed at ${press.x},${press.y}`);
        await input.next((e) => e.type === 'button' && !e.press && e.button === 1);

        await d.click(page, ...world.inputPoint(0.2), { button: 'right' });
        assert.equal((await input.next((e) => e.type === 'button' && e.press)).button, 3);
        await d.wheel(page, 120);
        assert.equal((await input.next((e) => e.type === 'button' && e.press)).button, 5);

        input.skipAll();
        await d.typeText(page, 'Hi, W!');
        let typed = '';
        await w.until('the typed text at the Windows window', async () => {
            typed = input.events(input.cursor).filter((e) => e.type === 'key' && e.press).map((e) => e.text).join('');
            return typed === 'Hi, W!';
        }, { timeoutMs: 10_000 }).catch(() => assert.equal(typed, 'Hi, W!'));

        const latencies = [];
        for (let i = 0; i < 100; i++) {
            const [x, y] = world.inputPoint(i % 2 ? -0.3 : 0.3);
            const target = Math.round(x * world.display.width);
            input.skipAll();
            const sentAt = Date.now();
            await d.moveTo(page, x, y);
            const moved = await input.next((e) => e.type === 'motion' && Math.abs(e.x - target) <= 2, { timeoutMs: 5000 });
            latencies.push(moved.t - sentAt);
        }
        figures.add('Wine: input latency p50', w.percentile(latencies, 50), 'ms', 'pointer move in the page to window message');
        figures.add('Wine: input latency p99', w.percentile(latencies, 99), 'ms');

        await d.endSession(page);
        await agent.encoderGone({ timeoutMs: 10_000 });
        await page.close();
    });

    test('a 1920x1080 screen: a 1920x1080 picture with the colours in place, and a click lands on the pixel under it', async () => {
        await w.sessionAtSize(world, { width: 1920, height: 1080 }, { restore: { width: 1280, height: 720 },
            screenshotFile: path.join(config.logs, 'wine-session-1920x1080-viewer.png') });
    });

    test('the screen changes size during a session: within a second the picture has the new size, and clicks follow', async () => {
        await w.screenChangesDuringSession(world, [{ width: 1920, height: 1080 }, { width: 1280, height: 720 }],
            { figures, prefix: 'Wine: ', screenshotFile: path.join(config.logs, 'wine-session-resized-viewer.png') });
    });

    test('a second viewer, once allowed, replaces the first', async () => {
        await w.secondViewerReplacesTheFirst(world);
    });

    test('a closed viewer page ends the session at once', async () => {
        figures.add('Wine: closed page to teardown', await w.closedPageToTeardown(world), 'ms');
    });

    // As the Linux agent's slow-link cases (tests/e2e/slow-link.test.js), at one rate.
    test('at 2 Mbit/s with the whole screen changing the picture keeps moving: at least 2 frames a second, no freeze over 5 s', async () => {
        const seconds = 15;
        await world.parkPointer();
        slow.limitLink(2000);
        try {
            const { page } = await world.startSession();
            const seen = await slow.busyPicture(world, page, { seconds });
            figures.add('Wine: slow link 2 Mbit/s: frames shown', seen.fps, 'fps', `${seconds} s, whole screen changing`);
            figures.add('Wine: slow link 2 Mbit/s: longest frozen picture', seen.frozenMs, 'ms');
            figures.add('Wine: slow link 2 Mbit/s: capture to display p95', seen.p95Ms, 'ms');
            assert.ok(seen.fps >= 2, `${seen.fps.toFixed(1)} frames a second shown`);
            assert.ok(seen.frozenMs <= 5000, `the picture froze for ${seen.frozenMs.toFixed(0)} ms`);
            await page.close();
            await world.agent.encoderGone({ timeoutMs: 20_000 });
        } finally {
            slow.limitLink(null);
        }
    });

    // The keys of a row, by place, on a host set to each layout, with the virtual key and scan
    // code the window got for the first keys. Wine 8 cannot type AltGr characters from injected
    // input (its ToUnicodeEx takes AltGr only from the last real X key event and makes nothing
    // of Ctrl+Alt), so the German AltGr keys are checked as the keys the window got.
    test('German, French and US hosts type what their own keyboard types for the same keys', async () => {
        // KeyY is the German Z key and KeyZ its Y key; French has A and Q swapped.
        const firstDowns = {
            de: [{ vk: 0x5A, scan: 0x15, extended: false }, { vk: 0x59, scan: 0x2C, extended: false }],
            fr: [{ vk: 0x41, scan: 0x10, extended: false }, { vk: 0x51, scan: 0x1E, extended: false }],
            us: [{ vk: 0x59, scan: 0x15, extended: false }, { vk: 0x5A, scan: 0x2C, extended: false }],
        };
        const keyRecords = (from) => input.events(from).filter((e) => e.type === 'key' && e.vk !== undefined)
            .map(({ press, vk, scan, extended }) => ({ press, vk, scan, extended }));
        for (const row of keyboard.rows) {
            await world.setLayout(row.layout);
            input = world.input;
            agent = world.agent;
            const { page } = await world.startSession();
            await d.click(page, ...world.inputPoint());
            await input.next((e) => e.type === 'button' && !e.press);
            input.skipAll();
            const from = input.cursor;
            await keyboard.pressChords(page, row.keys);
            let typed = '';
            await w.until(`the ${row.layout} row at the Windows window`, async () => {
                typed = input.events(from).filter((e) => e.type === 'key' && e.press).map((e) => e.text).join('');
                return typed.length >= row.typed.length;
            }, { timeoutMs: 10_000 }).catch(() => {});
            assert.equal(typed, row.typed, row.layout);
            const downs = keyRecords(from).filter((k) => k.press).map(({ vk, scan, extended }) => ({ vk, scan, extended }));
            assert.deepEqual(downs.slice(0, 2), firstDowns[row.layout], row.layout);

            if (row.altGr) {
                // Once the row's last key is up.
                await w.until('the row\'s keys to go up', async () => {
                    const records = keyRecords(from);
                    return records.filter((k) => k.press).length === records.filter((k) => !k.press).length;
                }, { timeoutMs: 5000 });
                input.skipAll();
                const altGrFrom = input.cursor;
                await keyboard.pressChord(page, 'AltRight+KeyQ');
                await input.next((e) => e.type === 'key' && !e.press && e.vk === 0x12);
                // The right Alt (VK_MENU, scan 0x38 with E0), then Q.
                assert.deepEqual(keyRecords(altGrFrom), [
                    { press: true, vk: 0x12, scan: 0x38, extended: true },
                    { press: true, vk: 0x51, scan: 0x10, extended: false },
                    { press: false, vk: 0x51, scan: 0x10, extended: false },
                    { press: false, vk: 0x12, scan: 0x38, extended: true },
                ]);
            }
            await d.endSession(page);
            await agent.encoderGone({ timeoutMs: 10_000 });
            await page.close();
        }
    });

    test('a window tells of the session while it runs; its End session ends it, and the viewer hears why', async () => {
        const { page } = await world.startSession();
        await d.waitForVideo(page);
        await w.until('the session window to show', async () => (await input.windows()).includes(w.sessionWindowTitle),
            { timeoutMs: 10_000 });
        const mark = agent.lines.count;
        assert.ok(await input.clickWindow(w.sessionWindowTitle, ...w.endSessionButtonAt));
        const state = await d.waitForPhase(page, 'ended', { timeoutMs: 10_000 });
        assert.match(state.message, /The person at the PC ended the session/);
        await agent.lines.wait(/the person at the PC ended the session/, { after: mark, timeoutMs: 5000 });
        await agent.encoderGone({ timeoutMs: 10_000 });
        await w.until('the session window to go', async () => !(await input.windows()).includes(w.sessionWindowTitle),
            { timeoutMs: 10_000 });
        await page.close();
        // The click left the pointer, which the agent draws into the picture, on the window.
        await world.parkPointer();
    });

    test('Quit in the tray menu during a session ends it at the browser, then the agent', async () => {
        const { page } = await world.startSession();
        const mark = agent.lines.count;
        // Up from no selection is the menu's last item, Quit.
        input.send('tray Up,Return');
        const opened = await input.next((e) => e.type === 'tray');
        assert.ok(opened.opened, 'the tray menu did not open');
        // The peer connection closes and the agent goes offline: the page says whichever it
        // learns first.
        await d.waitForPhase(page, ['ended', 'offline', 'lost', 'failed'], { timeoutMs: 15_000 });
        assert.deepEqual(await agent.exited(), { code: 0, signal: null });
        await agent.lines.wait(/quit requested from tray menu/, { after: mark, timeoutMs: 1000 });
        assert.deepEqual(await agent.encoders(), []);
        await page.close();
    });
});
