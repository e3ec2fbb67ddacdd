'use strict';
// The device page's actions on the real agent (unpair and pair again, shut down) and the site
// keeping out a browser that has not signed in, in a network namespace of their own
// (tests/e2e/run).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, before, after, test } = require('node:test');

const w = require('./world.js');
const d = w.driver;

describe('the device page and the real agent', { concurrency: false }, () => {
    let world;
    let stopped = null;

    before(async () => {
        world = await w.World.start(w.configFromEnv(), { name: 'devices' });
        await world.pair();
    });

    after(async () => {
        const { result, reports, logFile } = await world.stop();
        assert.deepEqual(reports, [], `the agent reported faults; its output is in ${logFile}`);
        assert.equal((stopped ?? result)?.code, 0, `the agent ended with ${JSON.stringify(stopped ?? result)}; its output is in ${logFile}`);
    });

    test('unpaired from the page, the agent forgets its secret, shows a new code and pairs again', async () => {
        const identity = path.join(world.dataDir, 'CorvaneRemote', 'device.json');
        const before = fs.readFileSync(identity, 'utf8');
        const mark = world.agent.lines.count;
        await d.deviceAction(world.browser.page, world.deviceName, 'unpair');
        await world.agent.lines.wait(/this device was unpaired from its account - clearing local identity and re-pairing/, { after: mark });
        // The site registers the device afresh on the same connection: a new secret is stored
        // and the pairing window opens with the new code.
        await w.until('a new secret in device.json', () => fs.existsSync(identity) && fs.readFileSync(identity, 'utf8') !== before);
        const device = await world.pair();
        assert.ok(device.online);
        const listed = (await d.listDevices(world.browser.page)).filter((dev) => dev.name === world.deviceName);
        assert.equal(listed.length, 1, `the old pairing is still listed: ${JSON.stringify(listed)}`);

        // The new pairing holds across a restart of the agent: no window, online at once.
        await world.agent.stop();
        world.startAgent();
        await d.waitForDevice(world.browser.page, world.deviceName, { online: true });
        await w.sleep(1000);
        assert.equal(world.agent.windowText(), null);
    });

    test('a browser that has not signed in is sent to sign-in and cannot reach the agent', async () => {
        const stranger = await d.launchBrowser({ site: world.site });
        try {
            const id = (await d.waitForDevice(world.browser.page, world.deviceName, { online: true })).id;
            const page = stranger.page;
            for (const address of [world.site.info.devices_page, new URL(`/Public/Remote-Viewer.html?device=${id}`, world.site.url).href]) {
                await page.goto(address);
                assert.match(page.url(), /\/Public\/Sign-In\.html/, `${address} was shown without signing in`);
            }
            // A wrong password keeps it there.
            await page.fill('#password', `${world.site.password}x`);
            await page.click('#signin-submit');
            await page.waitForLoadState();
            assert.match(page.url(), /\/Public\/Sign-In\.html/);

            // The viewer socket refuses it, and the agent hears of no viewer.
            const after = (await world.site.control.events()).at(-1)?.seq ?? 0;
            const outcome = await page.evaluate((url) => new Promise((resolve) => {
                const socket = new WebSocket(url);
                socket.onopen = () => resolve('open');
                socket.onclose = () => resolve('closed');
            }), new URL(`/api/viewer/socket?device=${id}`, world.site.url.replace(/^https/, 'wss')).href);
            assert.equal(outcome, 'closed');
            await w.sleep(500);
            const events = await world.site.control.events({ after });
            assert.deepEqual(events.filter((e) => e.event === 'to-agent' && e.type === 'incoming-viewer'), []);
        } finally {
            await stranger.close();
        }
    });

    test('shut down from the page, the agent ends a running session and quits with 0', async () => {
        const { page } = await world.startSession();
        const mark = world.agent.lines.count;
        await d.deviceAction(world.browser.page, world.deviceName, 'shutdown');
        await d.waitForPhase(page, ['shutdown', 'ended']);
        await world.agent.lines.wait(/shutdown requested from the website - quitting/, { after: mark });
        stopped = await w.until('the agent to quit', () => world.agent.child.exitCode !== null && {
            code: world.agent.child.exitCode, signal: world.agent.child.signalCode,
        }, { timeoutMs: 10_000 });
        await d.waitForDevice(world.browser.page, world.deviceName, { online: false });
        await page.close();
    });
});
