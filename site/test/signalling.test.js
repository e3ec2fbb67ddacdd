'use strict';
// The signalling endpoint as agents and viewers see it: registration and pairing codes, the
// relay of a session in both directions, and everything that ends a session.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const h = require('./helpers');
const { DeviceRegistry } = require('../lib/devices');

const codePattern = /^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{8}$/;

describe('device registration and pairing codes', () => {
    let site;
    let cookie;
    before(async () => {
        site = await h.startSite();
        cookie = await h.signIn(site);
    });
    after(() => site.close());

    test('a hello without a secret registers a device with a secret and a code valid for 15 minutes', async () => {
        const { agent, answer } = await h.helloAgent(site, { name: 'Fresh PC' });
        assert.equal(answer.type, 'device-registered');
        assert.match(answer.device_secret, /^[\w-]{40,}$/);
        assert.match(answer.pairing_code, codePattern);
        const ttl = Date.parse(answer.expires_at) - Date.now();
        assert.ok(ttl > 14.9 * 60_000 && ttl <= 15 * 60_000, `expires in ${ttl} ms`);
        // Not the account's until the code is entered.
        assert.deepEqual(await h.devices(site, cookie), []);
        await agent.close();
    });

    test('what a reconnecting agent hears depends on its secret', async () => {
        const claimed = await h.pairedAgent(site, cookie, { name: 'Claimed PC' });
        await claimed.agent.close();
        const waiting = await h.helloAgent(site, { name: 'Waiting PC' });
        await waiting.agent.close();

        const cases = [
            { what: 'claimed secret', secret: claimed.secret, type: 'device-ready', paired: true },
            { what: 'known secret, not claimed yet', secret: waiting.answer.device_secret, type: 'device-ready', paired: false, code: waiting.answer.pairing_code },
            { what: 'unknown secret', secret: 'not-a-secret-this-site-ever-issued', type: 'device-registered' },
        ];
        for (const c of cases) {
            const { agent, answer } = await h.helloAgent(site, { secret: c.secret });
            assert.equal(answer.type, c.type, c.what);
            if (c.type === 'device-ready') {
                assert.equal(answer.paired, c.paired, c.what);
                assert.equal(answer.pairing_code, c.code, c.what);
                assert.equal(answer.device_secret, undefined, `${c.what}: no secret is sent again`);
            } else {
                assert.notEqual(answer.device_secret, c.secret, `${c.what}: a new secret`);
                assert.match(answer.pairing_code, codePattern);
            }
            await agent.close();
        }
    });

    test('a code entered on the page claims the device, once', async () => {
        const { agent, answer } = await h.helloAgent(site, { name: 'Pair Me' });
        // As a person might type it: lower case, in two groups.
        const typed = `${answer.pairing_code.slice(0, 4).toLowerCase()} - ${answer.pairing_code.slice(4)}`;
        const res = await h.request(site, 'POST', '/api/pair', { cookie, origin: site.origin, json: { code: typed } });
        assert.equal(res.status, 200, res.text);
        assert.equal(res.json.device.name, 'Pair Me');
        assert.deepEqual(await agent.next(), { type: 'device-claimed' });
        const listed = (await h.devices(site, cookie)).find((d) => d.id === res.json.device.id);
        assert.deepEqual(listed, { id: res.json.device.id, name: 'Pair Me', platform: 'linux', online: true, session: 'none' });

        const again = await h.request(site, 'POST', '/api/pair', { cookie, origin: site.origin, json: { code: answer.pairing_code } });
        assert.equal(again.status, 404);
        const wrong = await h.request(site, 'POST', '/api/pair', { cookie, origin: site.origin, json: { code: 'ZZZZZZZZ' } });
        assert.equal(wrong.status, 404);
        await agent.close();
    });

    test('the agent must say hello first; garbage does not end its connection', async () => {
        const agent = await h.connectAgent(site);
        agent.send({ type: 'consent-allow' });
        assert.deepEqual(await agent.next(), { type: 'error', message: 'send device-hello first' });
        agent.send('{not json');
        agent.send('[1,2]');
        agent.send({ type: 'device-hello', device_name: 'Still\u0007Here\n' + 'x'.repeat(200), platform: 'linux' });
        const answer = await agent.expect('device-registered');
        const device = site.registry.get(answer.device_id);
        assert.equal(device.name, 'Still Here ' + 'x'.repeat(53), 'control characters removed, trimmed to 64');
        await agent.close();
    });

    test('a newer connection with the same secret takes the device over', async () => {
        const first = await h.pairedAgent(site, cookie, { name: 'Twice' });
        const viewer = await h.startViewer(site, cookie, first.deviceId, first.agent);
        const second = await h.helloAgent(site, { secret: first.secret, name: 'Twice' });
        assert.equal(second.answer.type, 'device-ready');
        assert.equal((await first.agent.closed).code, 4000);
        await viewer.expect('device-disconnected');
        await viewer.closed;
        await second.agent.expectNothing();
        await second.agent.close();
    });
});

describe('hellos', () => {
    test('one per connection: a second is refused with an error and changes nothing', async (t) => {
        const site = await h.startSite();
        t.after(() => site.close());
        const cookie = await h.signIn(site);
        const claimed = await h.pairedAgent(site, cookie, { name: 'Claimed' });
        await claimed.agent.close();
        const other = await h.pairedAgent(site, cookie, { name: 'Other' });
        await other.agent.close();
        // [what the first hello says, what the second says]
        const cases = [
            ['no secret', {}, {}],
            ['no secret', {}, { secret: other.secret }],
            ['a claimed secret', { secret: claimed.secret }, {}],
            ['a claimed secret', { secret: claimed.secret }, { secret: other.secret }],
            ['an unknown secret', { secret: 'never-issued' }, { secret: 'never-issued-either' }],
        ];
        for (const [what, first, second] of cases) {
            const label = `${what}, then ${second.secret ? 'a secret' : 'none'}`;
            const { agent, answer } = await h.helloAgent(site, first);
            const known = site.registry.byId.size;
            agent.send({ type: 'device-hello', ...(second.secret ? { device_secret: second.secret } : {}), device_name: 'Again', platform: 'linux' });
            const refused = await agent.expect('error');
            assert.match(refused.message, /already said on this connection/, label);
            await agent.expectNothing(100);
            assert.equal(site.registry.byId.size, known, `${label}: nothing registered`);
            const device = site.hub.agents.get(answer.device_id);
            assert.equal(device && device.ws.readyState, 1, `${label}: still the first device's connection`);
            assert.equal(site.registry.get(answer.device_id).name, 'Test PC', `${label}: not renamed`);
            assert.equal(site.hub.agents.has(other.deviceId), false, `${label}: no other device taken over`);
            await agent.close();
        }
    });

    test('hellos that register are limited per client address; known devices always get in', async (t) => {
        const site = await h.startSite({ registrationLimit: { limit: 2, windowMs: 60_000 } });
        t.after(() => site.close());
        const first = await h.helloAgent(site);
        await first.agent.close();
        await (await h.helloAgent(site)).agent.close();
        const known = site.registry.byId.size;
        const { agent, answer } = await h.helloAgent(site);
        assert.equal(answer.type, 'error');
        assert.match(answer.message, /^Too many new devices from this address; try again in \d+ s\.$/);
        assert.ok(answer.retry_after >= 1 && answer.retry_after <= 60, `retry_after ${answer.retry_after}`);
        assert.equal((await agent.closed).code, 1013, 'closed with "try again later"');
        assert.equal(site.registry.byId.size, known, 'nothing registered');
        const cases = [
            { what: 'a known secret from the same address', hello: { secret: first.answer.device_secret }, type: 'device-ready' },
            { what: 'an unknown secret from the same address', hello: { secret: 'never-issued' }, type: 'error' },
            { what: 'no secret from another address', hello: { socketOptions: { localAddress: '127.0.0.2' } }, type: 'device-registered' },
        ];
        for (const c of cases) {
            const again = await h.helloAgent(site, c.hello);
            assert.equal(again.answer.type, c.type, c.what);
            await again.agent.close();
        }
    });
});

describe('devices.json', () => {
    const stored = (file) => JSON.parse(fs.readFileSync(file, 'utf8')).devices;

    test('a burst of changes is written together, and the latest state wins', async (t) => {
        const dir = h.tempDir();
        t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
        const file = path.join(dir, 'devices.json');
        const registry = new DeviceRegistry({ file, codeTtlMs: 60_000 });
        const made = [];
        for (let i = 0; i < 2000; i++) {
            made.push(registry.register({ name: `PC ${i}`, platform: 'linux' }).device);
        }
        // The first write is under way with one device; a change now must not be lost.
        registry.claim(made[0]);
        await registry.flush();
        assert.ok(registry.writes <= 2, `${registry.writes} writes for 2,001 changes`);
        const devices = stored(file);
        assert.equal(devices.length, 2000);
        assert.equal(devices.find((d) => d.id === made[0].id).claimed, true);
        assert.equal(new Set(devices.map((d) => d.code)).size, 2000, 'every code different');
        // Only the unclaimed devices can be named by their codes.
        assert.equal(registry.findByCode(made[0].code), null);
        assert.equal(registry.findByCode(made[1].code).device, made[1]);
        registry.remove(made[1]);
        assert.equal(registry.findByCode(made[1].code), null);
        await registry.flush();
        assert.equal(stored(file).length, 1999);
        assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    });

    test('the site writes what changed last before it stops', async () => {
        const site = await h.startSite({ keepStateDir: true });
        const { device } = site.registry.register({ name: 'Last minute', platform: 'linux' });
        site.registry.claim(device);
        await site.close();
        const file = path.join(site.stateDir, 'devices.json');
        assert.equal(stored(file).find((d) => d.id === device.id).claimed, true);
        fs.rmSync(site.stateDir, { recursive: true, force: true });
    });
});

describe('expired pairing codes', () => {
    const ttlMs = 400;
    let site;
    let cookie;
    before(async () => {
        site = await h.startSite({ codeTtlMs: ttlMs });
        cookie = await h.signIn(site);
    });
    after(() => site.close());

    test('an expired code is refused, and the returning device gets a fresh one', async () => {
        const { agent, answer } = await h.helloAgent(site);
        await agent.close();
        await h.sleep(ttlMs + 100);
        const res = await h.request(site, 'POST', '/api/pair', { cookie, origin: site.origin, json: { code: answer.pairing_code } });
        assert.equal(res.status, 410);

        const back = await h.helloAgent(site, { secret: answer.device_secret });
        assert.equal(back.answer.type, 'device-ready');
        assert.equal(back.answer.paired, false);
        assert.notEqual(back.answer.pairing_code, answer.pairing_code);
        assert.ok(Date.parse(back.answer.expires_at) > Date.now());
        await back.agent.close();
    });

    test('a connected device is sent a fresh code when its code lapses', async () => {
        const { agent, answer } = await h.helloAgent(site);
        const renewed = await agent.expect('device-ready', ttlMs + 2000);
        assert.equal(renewed.paired, false);
        assert.match(renewed.pairing_code, codePattern);
        assert.notEqual(renewed.pairing_code, answer.pairing_code);
        const res = await h.request(site, 'POST', '/api/pair', { cookie, origin: site.origin, json: { code: renewed.pairing_code } });
        assert.equal(res.status, 200);
        await agent.expect('device-claimed');
        // Claimed: no more renewals.
        await agent.expectNothing(ttlMs + 200);
        await agent.close();
    });
});

describe('a session relayed between viewer and agent', () => {
    let site;
    let cookie;
    before(async () => {
        site = await h.startSite();
        cookie = await h.signIn(site);
    });
    after(() => site.close());

    const offer = { type: 'offer', sdp: 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n' };
    const agentCandidate = { candidate: 'candidate:1 1 udp 2122260223 10.200.0.1 50000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: null };

    test('negotiation passes both ways, candidates before the offer included', async () => {
        const { agent, deviceId } = await h.pairedAgent(site, cookie, { name: 'Relay PC' });
        const viewer = h.openViewer(site, deviceId, { cookie });
        await viewer.opened();
        assert.deepEqual(await viewer.next(), { type: 'device', name: 'Relay PC', platform: 'linux' });
        await viewer.expect('waiting-consent');
        assert.deepEqual(await agent.next(), { type: 'incoming-viewer' });
        assert.equal((await h.devices(site, cookie))[0].session, 'waiting');

        agent.send({ type: 'consent-allow' });
        agent.send({ type: 'ice-candidate', candidate: agentCandidate });
        agent.send({ type: 'sdp-offer', sdp: offer });
        assert.deepEqual(await viewer.next(), { type: 'consent-allow' });
        assert.deepEqual(await viewer.next(), { type: 'ice-candidate', candidate: agentCandidate });
        assert.deepEqual(await viewer.next(), { type: 'sdp-offer', sdp: offer });
        assert.equal((await h.devices(site, cookie))[0].session, 'allowed');

        viewer.send({ type: 'sdp-answer', sdp: { type: 'answer', sdp: 'v=0\r\nanswer\r\n' } });
        // A browser candidate as toJSON() gives it, with a member the agent has no use for.
        viewer.send({ type: 'ice-candidate', candidate: { candidate: 'candidate:2 1 udp 1 10.200.0.2 40000 typ host', sdpMid: 'application0', sdpMLineIndex: 1, usernameFragment: 'abcd', extra: 1 } });
        viewer.send({ type: 'ice-candidate', candidate: { candidate: 'candidate:3 1 udp 1 10.200.0.2 40001 typ host' } });
        assert.deepEqual(await agent.next(), { type: 'sdp-answer', sdp: { type: 'answer', sdp: 'v=0\r\nanswer\r\n' } });
        assert.deepEqual(await agent.next(), { type: 'ice-candidate', candidate: { candidate: 'candidate:2 1 udp 1 10.200.0.2 40000 typ host', sdpMid: 'application0', sdpMLineIndex: 1, usernameFragment: 'abcd' } });
        assert.deepEqual(await agent.next(), { type: 'ice-candidate', candidate: { candidate: 'candidate:3 1 udp 1 10.200.0.2 40001 typ host', sdpMid: null, sdpMLineIndex: null, usernameFragment: null } });
        await viewer.close();
        await agent.expect('viewer-disconnected');
        await agent.close();
    });

    test('malformed descriptions and candidates are not passed on', async () => {
        const { agent, deviceId } = await h.pairedAgent(site, cookie);
        const viewer = await h.startViewer(site, cookie, deviceId, agent);
        agent.send({ type: 'sdp-offer', sdp: 'v=0' });
        agent.send({ type: 'sdp-offer', sdp: { type: 'answer', sdp: 'v=0' } });
        agent.send({ type: 'ice-candidate', candidate: { candidate: 'candidate:1', sdpMLineIndex: 70000 } });
        agent.send({ type: 'ice-candidate', candidate: null });
        agent.send({ type: 'Consent-Allow' });
        viewer.send({ type: 'sdp-answer', sdp: { type: 'offer', sdp: 'v=0' } });
        viewer.send({ type: 'sdp-answer', sdp: { type: 'answer' } });
        viewer.send({ type: 'ice-candidate', candidate: { candidate: 'candidate:1', sdpMLineIndex: 1.5 } });
        viewer.send({ type: 'incoming-viewer' });
        await viewer.expectNothing();
        await agent.expectNothing();
        await viewer.close();
        await agent.close();
    });

    test('an offer and candidates for a viewer not yet allowed are not passed on', async () => {
        const { agent, deviceId } = await h.pairedAgent(site, cookie);
        const viewer = await h.startViewer(site, cookie, deviceId, agent);
        agent.send({ type: 'ice-candidate', candidate: agentCandidate });
        agent.send({ type: 'sdp-offer', sdp: offer });
        await viewer.expectNothing();
        agent.send({ type: 'consent-allow' });
        assert.deepEqual(await viewer.next(), { type: 'consent-allow' });
        await viewer.close();
        await agent.close();
    });

    test('a viewer with nobody to relay to is told that the device is offline', async () => {
        const { agent, deviceId } = await h.pairedAgent(site, cookie);
        await h.disconnect(site, agent, deviceId);
        const viewer = h.openViewer(site, deviceId, { cookie });
        await viewer.opened();
        assert.deepEqual(await viewer.next(), { type: 'error', message: 'The device is offline.' });
        await viewer.closed;
    });

    test('an agent message with no viewer to take it is dropped', async () => {
        const { agent } = await h.pairedAgent(site, cookie);
        agent.send({ type: 'sdp-offer', sdp: offer });
        await agent.expectNothing();
        await agent.close();
    });
});

describe('the ends of a session', () => {
    let site;
    let cookie;
    before(async () => {
        // Every case registers a device of its own, more than an address may in ten minutes.
        site = await h.startSite({ registrationLimit: null });
        cookie = await h.signIn(site);
    });
    after(() => site.close());

    async function session() {
        const paired = await h.pairedAgent(site, cookie);
        const viewer = await h.startViewer(site, cookie, paired.deviceId, paired.agent);
        paired.agent.send({ type: 'consent-allow' });
        await viewer.expect('consent-allow');
        return { ...paired, viewer };
    }

    // The agent may say why it ended a session; the viewer gets that text as a string of at
    // most a line, and nothing of a reason that is not text.
    test('the reason the agent gives for ending a session reaches the viewer, cut to a line', async () => {
        const cases = [
            { said: 'the video encoder stopped (exit status 1: Conversion failed!)', heard: 'the video encoder stopped (exit status 1: Conversion failed!)' },
            { said: 'x'.repeat(5000), heard: 'x'.repeat(300) },
            { said: { html: '<b>' }, heard: undefined },
        ];
        for (const c of cases) {
            const s = await session();
            s.agent.send({ type: 'session-end', message: c.said });
            const end = await s.viewer.expect('session-end');
            assert.equal(end.message, c.heard);
            await s.viewer.closed;
            await s.agent.close();
        }
    });

    // Each way a session can end: what the agent and the viewer hear, and that the viewer's
    // socket is closed by the site without a late "viewer-disconnected".
    const endings = [
        { how: 'the viewer leaves', act: (s) => s.viewer.close(), agent: ['viewer-disconnected'], viewer: [] },
        { how: 'the viewer ends it', act: (s) => s.viewer.send({ type: 'session-end' }), agent: ['session-end'], viewer: [] },
        { how: 'the agent ends it', act: (s) => s.agent.send({ type: 'session-end' }), agent: [], viewer: ['session-end'] },
        { how: 'End session on the device page', act: (s) => h.deviceAction(site, cookie, s.deviceId, 'end'), agent: ['session-end'], viewer: ['session-end'] },
        { how: 'Shut down on the device page', act: (s) => h.deviceAction(site, cookie, s.deviceId, 'shutdown'), agent: ['device-shutdown'], viewer: ['device-shutdown'] },
        { how: 'a second viewer takes over', act: (s) => h.openViewer(site, s.deviceId, { cookie }), agent: ['replaced-by-new-viewer', 'incoming-viewer'], viewer: ['replaced-by-new-viewer'] },
    ];
    for (const e of endings) {
        test(`${e.how}`, async () => {
            const s = await session();
            const extra = await e.act(s);
            for (const type of e.viewer) {
                await s.viewer.expect(type);
            }
            await s.viewer.closed;
            for (const type of e.agent) {
                await s.agent.expect(type);
            }
            await s.agent.expectNothing();
            assert.equal((await h.devices(site, cookie)).find((d) => d.id === s.deviceId).session,
                e.how === 'a second viewer takes over' ? 'waiting' : 'none');
            if (extra instanceof h.Peer) {
                await extra.close();
            }
            await s.agent.close();
        });
    }

    test('the agent declines', async () => {
        const paired = await h.pairedAgent(site, cookie);
        const viewer = await h.startViewer(site, cookie, paired.deviceId, paired.agent);
        paired.agent.send({ type: 'consent-deny' });
        await viewer.expect('consent-deny');
        await viewer.closed;
        await paired.agent.expectNothing();
        await paired.agent.close();
    });

    test('the agent disconnects', async () => {
        const s = await session();
        await s.agent.terminate();
        await s.viewer.expect('device-disconnected');
        await s.viewer.closed;
        assert.equal((await h.devices(site, cookie)).find((d) => d.id === s.deviceId).online, false);
    });

    test('unpairing ends the viewer and gives the agent a new identity to pair with', async () => {
        const s = await session();
        const res = await h.deviceAction(site, cookie, s.deviceId, 'unpair');
        assert.equal(res.status, 200);
        await s.viewer.expect('device-unpaired');
        await s.viewer.closed;
        await s.agent.expect('session-end');
        await s.agent.expect('device-unpaired');
        const fresh = await s.agent.expect('device-registered');
        assert.notEqual(fresh.device_secret, s.secret);
        assert.match(fresh.pairing_code, codePattern);
        assert.equal((await h.devices(site, cookie)).some((d) => d.id === s.deviceId), false);

        // The old secret is worthless now; the new code pairs the device again.
        const old = await h.helloAgent(site, { secret: s.secret });
        assert.equal(old.answer.type, 'device-registered');
        await old.agent.close();
        const again = await h.request(site, 'POST', '/api/pair', { cookie, origin: site.origin, json: { code: fresh.pairing_code } });
        assert.equal(again.status, 200);
        await s.agent.expect('device-claimed');
        await s.agent.close();
        const back = await h.helloAgent(site, { secret: fresh.device_secret });
        assert.equal(back.answer.paired, true);
        await back.agent.close();
    });

    test('unpairing an offline device only removes it', async () => {
        const paired = await h.pairedAgent(site, cookie);
        await h.disconnect(site, paired.agent, paired.deviceId);
        assert.equal((await h.deviceAction(site, cookie, paired.deviceId, 'unpair')).status, 200);
        assert.equal((await h.devices(site, cookie)).some((d) => d.id === paired.deviceId), false);
    });

    test('device actions on devices that cannot take them', async () => {
        const paired = await h.pairedAgent(site, cookie);
        await h.disconnect(site, paired.agent, paired.deviceId);
        assert.equal((await h.deviceAction(site, cookie, paired.deviceId, 'shutdown')).status, 409);
        assert.equal((await h.deviceAction(site, cookie, 'no-such-device', 'end')).status, 404);
        assert.equal((await h.deviceAction(site, cookie, paired.deviceId, 'reboot')).status, 404);
        const unclaimed = await h.helloAgent(site);
        assert.equal((await h.deviceAction(site, cookie, unclaimed.answer.device_id, 'shutdown')).status, 404);
        const viewer = h.openViewer(site, unclaimed.answer.device_id, { cookie });
        assert.equal(await viewer.rejected, 404);
        await unclaimed.agent.close();
    });
});

describe('dead connections', () => {
    test('an agent that stops answering pings is dropped, and its viewer with it', async () => {
        const site = await h.startSite({ heartbeatMs: 300 });
        const cookie = await h.signIn(site);
        const deaf = await h.pairedAgent(site, cookie, { socketOptions: { autoPong: false } });
        const viewer = await h.startViewer(site, cookie, deaf.deviceId, deaf.agent);
        await viewer.expect('device-disconnected');
        assert.equal((await deaf.agent.closed).code, 1006, 'terminated, not closed politely');
        assert.equal((await h.devices(site, cookie))[0].online, false);
        await site.close();
    });
});

describe('devices survive a restart of the site', () => {
    test('a claimed secret is still known, and nothing secret is stored in the clear', async () => {
        let site = await h.startSite({ keepStateDir: true });
        const cookie = await h.signIn(site);
        const { agent, secret } = await h.pairedAgent(site, cookie, { name: 'Persistent' });
        await agent.close();
        const stateDir = site.stateDir;
        await site.close();
        const stored = require('node:fs').readFileSync(require('node:path').join(stateDir, 'devices.json'), 'utf8');
        assert.equal(stored.includes(secret), false);
        site = await h.startSite({ stateDir });
        const back = await h.helloAgent(site, { secret });
        assert.equal(back.answer.type, 'device-ready');
        assert.equal(back.answer.paired, true);
        await back.agent.close();
        await site.close();
    });
});

describe('what a viewer makes its peer connection with', () => {
    const { rtcConfiguration } = require('../lib/signalling');
    const turn = { urls: 'turn:10.0.0.1:80', username: 'viewer', credential: 'secret' };

    test('only configurations a browser takes pass, in one normal form', () => {
        const cases = [
            { what: 'STUN and TURN, policy left out', given: { iceServers: [{ urls: 'stun:s:3478' }, turn] },
                want: { iceServers: [{ urls: ['stun:s:3478'] }, { urls: ['turn:10.0.0.1:80'], username: 'viewer', credential: 'secret' }], iceTransportPolicy: 'all' } },
            { what: 'relays only, several URLs', given: { iceServers: [{ ...turn, urls: ['turn:r:80', 'turn:r:443?transport=tcp'] }], iceTransportPolicy: 'relay' },
                want: { iceServers: [{ urls: ['turn:r:80', 'turn:r:443?transport=tcp'], username: 'viewer', credential: 'secret' }], iceTransportPolicy: 'relay' } },
            { what: 'no servers at all', given: { iceServers: [] }, want: { iceServers: [], iceTransportPolicy: 'all' } },
            { what: 'TURN without a credential', given: { iceServers: [{ urls: 'turn:r', username: 'u' }] }, want: null },
            { what: 'a URL of another scheme', given: { iceServers: [{ urls: ['http://r'] }] }, want: null },
            { what: 'no URL', given: { iceServers: [{ urls: [] }] }, want: null },
            { what: 'an unknown policy', given: { iceServers: [], iceTransportPolicy: 'none' }, want: null },
            { what: 'no server list', given: { iceTransportPolicy: 'relay' }, want: null },
            { what: 'not an object', given: 'turn:r', want: null },
        ];
        for (const c of cases) {
            assert.deepEqual(rtcConfiguration(c.given), c.want, c.what);
        }
    });

    test('the viewer hears the site\'s configuration with the device, and test control changes it for the next viewer', async () => {
        const site = await h.startSite({ testControl: true, viewerRtcConfiguration: { iceServers: [turn] } });
        const cookie = await h.signIn(site);
        const token = require('node:fs').readFileSync(require('node:path').join(site.stateDir, 'test-token'), 'utf8').trim();
        const { agent, deviceId } = await h.pairedAgent(site, cookie, { name: 'Relayed PC' });
        const deviceMessage = async () => {
            const viewer = h.openViewer(site, deviceId, { cookie });
            await viewer.opened();
            const message = await viewer.next();
            await agent.next();  // incoming-viewer (or replaced-by-new-viewer first)
            return message;
        };
        assert.deepEqual((await deviceMessage()).rtcConfiguration,
            { iceServers: [{ urls: [turn.urls], username: 'viewer', credential: 'secret' }], iceTransportPolicy: 'all' });

        const set = (json) => h.request(site, 'POST', '/__test/rtc-configuration', { json, headers: { 'x-test-token': token } });
        assert.equal((await set({ iceServers: [{ urls: 'turn:r' }] })).status, 400);
        assert.equal((await set({ iceServers: [], iceTransportPolicy: 'relay' })).status, 200);
        assert.deepEqual((await deviceMessage()).rtcConfiguration, { iceServers: [], iceTransportPolicy: 'relay' });
        await agent.close();
        await site.close();
    });

    test('a site given a configuration no browser takes does not start', async () => {
        await assert.rejects(h.startSite({ viewerRtcConfiguration: { iceServers: [{ urls: 'turn:r' }] } }), /RTC configuration/);
    });
});
