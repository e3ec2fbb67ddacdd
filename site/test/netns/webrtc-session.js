'use strict';
// A whole session through the site in real Chromium: a fake agent (a signalling socket here and
// a browser page for its WebRTC half) and the viewer page, driven with the e2e driver. Runs only
// inside the network namespace that webrtc.test.js makes, so that no media leaves it.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const WebSocket = require('ws');
const h = require('../helpers');
const driver = require('../../e2e/driver');

if (!process.env.CORVANE_IN_NETNS) {
    throw new Error('run this through test/webrtc.test.js, inside its network namespace');
}

const pictureSize = { width: 320, height: 240 };
const colours = [
    { at: [0.25, 0.25], rgb: [255, 0, 0], name: 'red' },
    { at: [0.75, 0.25], rgb: [0, 255, 0], name: 'green' },
    { at: [0.25, 0.75], rgb: [0, 0, 255], name: 'blue' },
    { at: [0.75, 0.75], rgb: [255, 255, 255], name: 'white' },
];

function eventually(what, probe, timeoutMs = 10_000) {
    return driver.until(what, probe, { timeoutMs, everyMs: 100 });
}

describe('a session in the browser', () => {
    let site;
    let browser;
    let viewer;
    let agentPage;
    let agentSocket;
    const toAgent = [];  // what the site sent the fake agent

    before(async () => {
        site = await h.startSite();
        browser = await driver.launchBrowser({ site: site.info });
        viewer = browser.page;
        agentPage = await browser.newPage();
        await agentPage.goto(site.url + '/Public/Sign-In.html');
        await agentPage.exposeFunction('toSite', (message) => agentSocket.send(JSON.stringify(message)));
        await agentPage.evaluate(fs.readFileSync(path.join(__dirname, 'fake-agent-page.js'), 'utf8'));

        agentSocket = new WebSocket(h.agentUrl(site), { ca: site.ca });
        agentSocket.on('message', async (data) => {
            const message = JSON.parse(data.toString());
            toAgent.push(message);
            if (message.type === 'incoming-viewer') {
                agentSocket.send(JSON.stringify({ type: 'consent-allow' }));
                await agentPage.evaluate((size) => window.fakeAgent.start(size.width, size.height), pictureSize);
            } else if (message.type === 'sdp-answer') {
                await agentPage.evaluate((sdp) => window.fakeAgent.answer(sdp), message.sdp);
            } else if (message.type === 'ice-candidate') {
                await agentPage.evaluate((c) => window.fakeAgent.candidate(c), message.candidate);
            }
        });
        await new Promise((resolve) => agentSocket.once('open', resolve));
        agentSocket.send(JSON.stringify({ type: 'device-hello', device_name: 'Namespace PC', platform: 'linux' }));
        await eventually('registration', () => toAgent.find((m) => m.type === 'device-registered'));
    });

    after(async () => {
        if (agentSocket) {
            agentSocket.close();
        }
        if (browser) {
            await browser.close();
        }
        await site.close();
    });

    const inputs = () => agentPage.evaluate(() => window.fakeAgent.inputs.splice(0));

    async function nextInputs(count) {
        const got = [];
        await eventually(`${count} input events`, async () => {
            got.push(...(await inputs()));
            return got.length >= count;
        });
        return got;
    }

    test('sign in, pair and connect', async () => {
        await driver.signIn(viewer, site.url, site.password);
        const code = toAgent.find((m) => m.type === 'device-registered').pairing_code;
        assert.equal((await driver.enterPairingCode(viewer, code)).ok, true);
        await driver.connect(viewer, 'Namespace PC');
        const size = await driver.waitForVideo(viewer);
        assert.deepEqual(size, pictureSize);
        const state = await driver.waitForPhase(viewer, 'connected');
        assert.equal(state.connectionState, 'connected');
    });

    test('the agent\'s early candidates were relayed before its offer and all candidates stay in the namespace', () => {
        const sent = site.events.items.filter((e) => e.event === 'to-viewer').map((e) => e.type);
        assert.ok(sent.indexOf('ice-candidate') < sent.indexOf('sdp-offer'), sent.join(' '));
        const candidates = site.events.items.filter((e) => e.candidate).map((e) => e.candidate.candidate);
        assert.ok(candidates.length >= 2);
        for (const c of candidates) {
            const address = c.split(' ')[4];
            assert.match(address, /^(10\.200\.0\.\d+|127\.\d+\.\d+\.\d+|::1)$/, c);
        }
    });

    test('the picture arrives as H.264 with its colours where they belong', async () => {
        await eventually('the codec in the statistics', async () => (await driver.stats(viewer)).codec);
        assert.equal((await driver.stats(viewer)).codec, 'video/H264');
        for (const c of colours) {
            const got = await eventually(`${c.name} quadrant`, async () => {
                const p = await driver.pixelAt(viewer, ...c.at, { radius: 2 });
                return [p.r, p.g, p.b].every((v, i) => Math.abs(v - c.rgb[i]) < 60) && p;
            });
            assert.ok(got);
        }
    });

    test('the page shows frame rate, bitrate and round-trip time', async () => {
        const s = await eventually('figures', async () => {
            const st = await driver.stats(viewer);
            return st.fps > 0 && st.kbps > 0 && typeof st.rttMs === 'number' && st;
        });
        assert.match(await viewer.textContent('#stat-fps'), /^\d+\.\d fps$/);
        assert.match(await viewer.textContent('#stat-rtt'), /ms RTT$/);
        assert.ok(s.framesDecoded > 0);
    });

    test('pointer positions arrive as fractions of the picture, buttons as the browser numbers them', async () => {
        await inputs();
        await driver.moveTo(viewer, 0.25, 0.75);
        const [move] = await nextInputs(1);
        assert.equal(move.type, 'mousemove');
        assert.ok(Math.abs(move.x - 0.25) < 0.005 && Math.abs(move.y - 0.75) < 0.005, JSON.stringify(move));

        for (const [button, number] of [['left', 0], ['middle', 1], ['right', 2]]) {
            await driver.click(viewer, 0.75, 0.25, { button });
            const events = (await nextInputs(3)).filter((e) => e.type !== 'mousemove');
            assert.deepEqual(events.map((e) => [e.type, e.button]), [['mousedown', number], ['mouseup', number]], button);
            assert.ok(Math.abs(events[0].x - 0.75) < 0.005 && Math.abs(events[0].y - 0.25) < 0.005);
        }
        assert.equal(await viewer.evaluate(() => document.activeElement.id), 'screen');
    });

    test('the bars beside the picture are not part of the PC\'s screen, but a drag goes on over them', async () => {
        await inputs();
        const box = await viewer.locator('#screen').boundingBox();
        const picture = await driver.pointAt(viewer, 0, 0.5);
        assert.ok(picture.x - box.x > 50, 'a 4:3 picture on a wide page has bars');
        await viewer.mouse.click(box.x + 10, picture.y);
        await h.sleep(300);
        assert.deepEqual(await inputs(), [], 'a click on the bar sends nothing');

        await driver.moveTo(viewer, 0.5, 0.5);
        await driver.mouseDown(viewer);
        await viewer.mouse.move(box.x + 10, picture.y);
        await driver.mouseUp(viewer);
        const events = await nextInputs(4);
        const up = events.find((e) => e.type === 'mouseup');
        assert.deepEqual([up.x, up.button], [0, 0], 'released at the left edge');
    });

    test('the wheel and the keyboard', async () => {
        await driver.moveTo(viewer, 0.5, 0.5);
        await inputs();
        await driver.wheel(viewer, 120);
        const [turn] = (await nextInputs(1)).filter((e) => e.type === 'wheel');
        assert.equal(turn.deltaY, 120);

        await viewer.evaluate(() => {
            window.__prevented = [];
            window.addEventListener('keydown', (e) => window.__prevented.push(e.defaultPrevented));
        });
        await driver.typeText(viewer, 'aB');
        await driver.pressKey(viewer, 'PageDown');
        const keys = (await nextInputs(8)).map((e) => `${e.type} ${e.code} ${e.key}`);
        assert.deepEqual(keys, [
            'keydown KeyA a', 'keyup KeyA a',
            'keydown ShiftLeft Shift', 'keydown KeyB B', 'keyup KeyB B', 'keyup ShiftLeft Shift',
            'keydown PageDown PageDown', 'keyup PageDown PageDown',
        ]);
        assert.deepEqual(await viewer.evaluate(() => window.__prevented), [true, true, true, true], 'the page keeps no key');
    });

    test('ending the session from the viewer', async () => {
        const shot = await driver.screenshot(viewer, path.join(os.tmpdir(), 'corvane-site-viewer.png'));
        test.diagnostic?.(`viewer screenshot: ${shot}`);
        await driver.endSession(viewer);
        await eventually('session-end at the agent', () => toAgent.some((m) => m.type === 'session-end'));
        assert.equal(toAgent.some((m) => m.type === 'viewer-disconnected'), false);
        assert.equal((await driver.stats(viewer)).connectionState, 'closed');
    });

    test('a session that the agent drops without a message ends on the page too', async () => {
        await driver.openDevices(viewer, site.url);
        await driver.connect(viewer, 'Namespace PC');
        await driver.waitForVideo(viewer);
        toAgent.length = 0;
        await agentPage.evaluate(() => window.fakeAgent.stop());
        const ended = await driver.waitForPhase(viewer, ['ended', 'failed'], { timeoutMs: 20_000 });
        assert.equal(ended.phase, 'ended', ended.message);
        await eventually('session-end at the agent', () => toAgent.some((m) => m.type === 'session-end'));
    });
});
