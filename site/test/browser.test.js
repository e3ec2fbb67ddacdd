'use strict';
// The pages in headless Chromium: sign-in, the device page with a device whose name is markup,
// pairing through the form, the viewer up to the consent answer, and unpairing. No WebRTC here.

const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');
const h = require('./helpers');
const driver = require('../e2e/driver');

const hostileName = '<img src=x onerror="window.__pwned=1">&amp;"</td>';

describe('the pages in a browser', () => {
    let site;
    let browser;
    let page;
    let agent;
    let registered;
    before(async () => {
        site = await h.startSite();
        browser = await driver.launchBrowser({ site: site.info });
        page = browser.page;
    });
    after(async () => {
        if (agent) {
            await agent.close();
        }
        if (browser) {
            await browser.close();
        }
        await site.close();
    });

    test('this Chromium decodes H.264', async () => {
        await page.goto(site.url + '/Public/Sign-In.html');
        const formats = await page.evaluate(() => RTCRtpReceiver.getCapabilities('video').codecs.map((c) => c.mimeType));
        assert.ok(formats.includes('video/H264'), formats.join(' '));
    });

    test('the device page sends a stranger to sign in, and a wrong password is refused', async () => {
        await page.goto(site.url + '/Public/Account-Remote-Devices.html');
        assert.ok(page.url().endsWith('/Public/Sign-In.html'), page.url());
        await page.fill('#password', 'wrong password');
        await Promise.all([page.waitForNavigation(), page.click('#signin-submit')]);
        assert.match(await page.textContent('#signin-error'), /not right/);
        await driver.signIn(page, site.url, site.password);
        await driver.openDevices(page);
        assert.equal(await page.isVisible('#devices-empty'), true);
    });

    test('a device named with markup is paired and listed as plain text', async () => {
        ({ agent, answer: registered } = await h.helloAgent(site, { name: hostileName, platform: 'linux' }));
        const result = await driver.enterPairingCode(page, registered.pairing_code.toLowerCase());
        assert.equal(result.ok, true, result.text);
        assert.ok(result.text.includes(hostileName), result.text);
        await agent.expect('device-claimed');
        const device = await driver.waitForDevice(page, hostileName, { online: true });
        assert.equal(device.status, 'Online');
        assert.equal(device.platform, 'linux');
        assert.equal(await page.locator('#device-rows img').count(), 0);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);

        const refused = await driver.enterPairingCode(page, 'AAAA-BBBB');
        assert.deepEqual(refused, { ok: false, text: 'No device is waiting with that code.' });
    });

    test('the viewer shows the name as text and the person\'s refusal', async () => {
        await driver.connect(page, hostileName);
        await agent.expect('incoming-viewer');
        const waiting = await driver.waitForPhase(page, 'waiting');
        assert.equal(waiting.deviceName, hostileName);
        assert.equal(await page.textContent('#device-name'), hostileName);
        assert.equal(await page.locator('header img').count(), 0);
        const other = await browser.newPage();
        await driver.openDevices(other, site.url);
        assert.equal((await driver.waitForDevice(other, hostileName)).session, 'waiting');
        await other.close();
        agent.send({ type: 'consent-deny' });
        const denied = await driver.waitForPhase(page, 'denied');
        assert.equal(denied.ended, true);
        assert.equal(await page.isVisible('#overlay'), true);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });

    // The agent says why when it ends a session itself; the site's own ends have their texts.
    test('the viewer shows why its session ended, whichever way it ended', async () => {
        const ended = (reason) => ['ended', `The session has ended: ${reason}`];
        const byAgent = (message) => () => agent.send({ type: 'session-end', ...(message && { message }) });
        const cases = [
            { how: 'the person at the PC ends it', act: byAgent('The person at the PC ended the session'),
                want: ended('The person at the PC ended the session') },
            { how: 'the PC cannot start video', act: byAgent('The PC could not start video: could not start ffmpeg: not found'),
                want: ended('The PC could not start video: could not start ffmpeg: not found') },
            { how: 'the browser has no H.264 decoder', act: byAgent("Your browser cannot show this PC's video: it has no H.264 decoder for WebRTC"),
                want: ended("Your browser cannot show this PC's video: it has no H.264 decoder for WebRTC") },
            { how: 'the agent gives no reason', act: byAgent(''), want: ['ended', 'The session has ended.'] },
            {
                how: 'End session on the device page',
                act: async () => {
                    const other = await browser.newPage();
                    await driver.openDevices(other, site.url);
                    await driver.deviceAction(other, hostileName, 'end');
                    await other.close();
                    await agent.expect('session-end');
                },
                want: ['ended', 'The session has ended.'],
            },
            {
                how: 'another viewer takes over',
                act: async () => {
                    const other = await browser.newPage();
                    await driver.openDevices(other, site.url);
                    await driver.connect(other, hostileName);
                    await agent.expect('replaced-by-new-viewer');
                    await agent.expect('incoming-viewer');
                    await other.close();
                    await agent.expect('viewer-disconnected');
                },
                want: ['replaced', 'Another viewer has taken over this device.'],
            },
        ];
        for (const c of cases) {
            await driver.openDevices(page, site.url);
            await driver.connect(page, hostileName);
            await agent.expect('incoming-viewer');
            await driver.waitForPhase(page, 'waiting');
            agent.send({ type: 'consent-allow' });
            await driver.waitForPhase(page, 'allowed');
            await c.act();
            const [phase, text] = c.want;
            const state = await driver.waitForPhase(page, phase, { timeoutMs: 5000 });
            assert.equal(state.message, text, c.how);
            assert.equal(await page.textContent('#overlay-text'), text, c.how);
        }
    });

    test('unpair and shut down from the device page', async () => {
        await driver.openDevices(page);
        const text = await driver.deviceAction(page, hostileName, 'shutdown');
        assert.ok(text.startsWith('Asked to shut down'), text);
        await agent.expect('device-shutdown');
        await driver.deviceAction(page, hostileName, 'unpair');
        await agent.expect('device-unpaired');
        await agent.expect('device-registered');
        await page.waitForFunction(() => document.querySelectorAll('#device-rows tr').length === 0);
        assert.equal(await page.isVisible('#devices-empty'), true);
    });
});
