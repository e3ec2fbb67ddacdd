'use strict';
// Who may see and do what: the password, the session cookie, and the checks on every page,
// API call and socket. Also what the site keeps on disk and what it prints.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const h = require('./helpers');
const driver = require('../e2e/driver');

describe('signing in', () => {
    let site;
    before(async () => { site = await h.startSite(); });
    after(() => site.close());

    const attempts = [
        { what: 'wrong password', password: () => 'not-the-password', origin: true, status: 401 },
        { what: 'empty password', password: () => '', origin: true, status: 401 },
        { what: 'right password with a character more', password: (s) => s.password + 'x', origin: true, status: 401 },
        { what: 'right password from another site', password: (s) => s.password, origin: 'https://evil.example', status: 403 },
        { what: 'right password without an Origin', password: (s) => s.password, origin: false, status: 403 },
    ];
    for (const a of attempts) {
        test(`refused: ${a.what}`, async () => {
            const res = await h.request(site, 'POST', '/Public/Sign-In.html', {
                origin: a.origin === true ? site.origin : a.origin || undefined,
                body: new URLSearchParams({ password: a.password(site) }).toString(),
            });
            assert.equal(res.status, a.status);
            assert.equal(res.headers['set-cookie'], undefined);
            if (a.status === 401) {
                assert.match(res.text, /id="signin-error"/);
            }
        });
    }

    test('the right password gives a secure, http-only, same-site session cookie', async () => {
        const res = await h.request(site, 'POST', '/Public/Sign-In.html', {
            origin: site.origin, body: new URLSearchParams({ password: site.password }).toString(),
        });
        assert.equal(res.status, 303);
        assert.equal(res.headers.location, '/Public/Account-Remote-Devices.html');
        const cookie = res.headers['set-cookie'][0];
        assert.match(cookie, /^__Host-corvane_session=[\w-]{40,};/);
        for (const attribute of ['Secure', 'HttpOnly', 'SameSite=Strict', 'Path=/']) {
            assert.ok(cookie.split('; ').includes(attribute), `${attribute} in ${cookie}`);
        }
    });

    test('signing out ends the session', async () => {
        const cookie = await h.signIn(site);
        assert.equal((await h.request(site, 'GET', '/api/devices', { cookie })).status, 200);
        const out = await h.request(site, 'POST', '/Public/Sign-Out', { cookie, origin: site.origin });
        assert.equal(out.status, 303);
        assert.match(out.headers['set-cookie'][0], /Max-Age=0/);
        assert.equal((await h.request(site, 'GET', '/api/devices', { cookie })).status, 401);
    });
});

describe('signing out with a viewer open', () => {
    let site;
    before(async () => { site = await h.startSite(); });
    after(() => site.close());

    test('ends the viewers of that sign-in, as End session would, and no other', async () => {
        const mine = await h.signIn(site);
        const other = await h.signIn(site);
        const allowed = await h.pairedAgent(site, mine);
        const waiting = await h.pairedAgent(site, mine);
        const elsewhere = await h.pairedAgent(site, mine);
        const viewers = {
            allowed: await h.startViewer(site, mine, allowed.deviceId, allowed.agent),
            waiting: await h.startViewer(site, mine, waiting.deviceId, waiting.agent),
            elsewhere: await h.startViewer(site, other, elsewhere.deviceId, elsewhere.agent),
        };
        allowed.agent.send({ type: 'consent-allow' });
        await viewers.allowed.expect('consent-allow');

        const out = await h.request(site, 'POST', '/Public/Sign-Out', { cookie: mine, origin: site.origin });
        assert.equal(out.status, 303);
        for (const [name, agent] of [['allowed', allowed.agent], ['waiting', waiting.agent]]) {
            await viewers[name].expect('session-end');
            assert.equal((await viewers[name].closed).code, 1000, name);
            await agent.expect('session-end');
        }
        await viewers.elsewhere.expectNothing();
        await elsewhere.agent.expectNothing(0);
        assert.deepEqual((await h.devices(site, other)).map((d) => d.session).sort(), ['none', 'none', 'waiting']);
        await viewers.elsewhere.close();
        for (const a of [allowed, waiting, elsewhere]) {
            await a.agent.close();
        }
    });
});

// Guessing is refused per client address, at once, while the owner elsewhere gets in as usual.
describe('attempt limits per client', () => {
    const limit = 3;
    const cases = [
        {
            what: 'sign-in',
            options: { signInLimit: { limit, windowMs: 60_000 } },
            prepare: async () => ({}),
            attempt: (site, ctx, { right, from }) => h.request(site, 'POST', '/Public/Sign-In.html', {
                origin: site.origin, from,
                body: new URLSearchParams({ password: right ? site.password : 'wrong-guess' }).toString(),
            }),
            wrong: 401,
            right: 303,
            refusedText: (res) => assert.match(res.text, /id="signin-error"[^>]*>Too many attempts\. Try again in \d+ seconds\./),
        },
        {
            what: 'pairing code',
            options: { pairLimit: { limit, windowMs: 60_000 } },
            prepare: async (site) => ({ cookie: await h.signIn(site, { from: '127.0.0.3' }) }),
            // Each right attempt is the code of a device of its own that has just said hello.
            attempt: async (site, ctx, { right, from }) => {
                const code = right ? (await h.helloAgent(site)).answer.pairing_code : 'ZZZZZZZZ';
                return h.request(site, 'POST', '/api/pair', { cookie: ctx.cookie, origin: site.origin, json: { code }, from });
            },
            wrong: 404,
            right: 200,
            refusedText: (res) => assert.match(res.json.error, /^Too many pairing attempts\. Try again in \d+ seconds\.$/),
        },
    ];
    for (const c of cases) {
        test(c.what, async (t) => {
            const site = await h.startSite(c.options);
            t.after(() => site.close());
            const ctx = await c.prepare(site);
            const burst = await Promise.all(Array.from({ length: limit + 5 }, () => c.attempt(site, ctx, { right: false })));
            assert.deepEqual(burst.map((r) => r.status).sort(), [...Array(limit).fill(c.wrong), ...Array(5).fill(429)].sort());
            for (const res of burst.filter((r) => r.status === 429)) {
                const wait = Number(res.headers['retry-after']);
                assert.ok(Number.isInteger(wait) && wait >= 1 && wait <= 60, `Retry-After: ${wait}`);
                c.refusedText(res);
            }
            const mine = await c.attempt(site, ctx, { right: true });
            assert.equal(mine.status, 429, 'the right answer from the guessing client is refused too');
            assert.equal((await c.attempt(site, ctx, { right: true, from: '127.0.0.2' })).status, c.right, 'another client is not held back');
            assert.equal((await c.attempt(site, ctx, { right: false, from: '127.0.0.2' })).status, c.wrong);
            assert.equal((await c.attempt(site, ctx, { right: true })).status, 429, 'still refused');
        });
    }
});

describe('pages, API and sockets without a valid session', () => {
    let site;
    let cookie;
    let deviceId;
    let agent;
    before(async () => {
        site = await h.startSite();
        cookie = await h.signIn(site);
        ({ agent, deviceId } = await h.pairedAgent(site, cookie));
    });
    after(async () => {
        await agent.close();
        await site.close();
    });

    const sessions = [
        { what: 'no cookie', cookie: () => undefined },
        { what: 'a made-up cookie', cookie: () => '__Host-corvane_session=' + 'A'.repeat(43) },
        { what: 'the cookie under another name', cookie: () => cookie.replace('__Host-corvane_session', 'session') },
    ];
    for (const s of sessions) {
        test(`refused with ${s.what}`, async () => {
            for (const page of ['/Public/Account-Remote-Devices.html', `/Public/Remote-Viewer.html?device=${deviceId}`]) {
                const res = await h.request(site, 'GET', page, { cookie: s.cookie() });
                assert.equal(res.status, 303, page);
                assert.equal(res.headers.location, '/Public/Sign-In.html');
                assert.doesNotMatch(res.text, /device-rows|screen/);
            }
            assert.equal((await h.request(site, 'GET', '/api/devices', { cookie: s.cookie() })).status, 401);
            for (const [url, json] of [['/api/pair', { code: 'ABCDEFGH' }], [`/api/devices/${deviceId}/shutdown`, {}]]) {
                const res = await h.request(site, 'POST', url, { cookie: s.cookie(), origin: site.origin, json });
                assert.equal(res.status, 401, url);
            }
            const viewer = h.openViewer(site, deviceId, { cookie: s.cookie() });
            assert.equal(await viewer.rejected, 401);
            await agent.expectNothing(50);
        });
    }

    test('state-changing calls must come from the site\'s own pages', async () => {
        const cases = [
            { what: 'no Origin', origin: undefined, json: {} },
            { what: 'foreign Origin', origin: 'https://evil.example', json: {} },
            { what: 'form body instead of JSON', origin: site.origin, body: 'x=1' },
        ];
        for (const c of cases) {
            const res = await h.request(site, 'POST', `/api/devices/${deviceId}/shutdown`, { cookie, origin: c.origin, json: c.json, body: c.body });
            assert.equal(res.status, 403, c.what);
        }
        await agent.expectNothing(50);
        const viewer = h.openViewer(site, deviceId, { cookie, origin: 'https://evil.example' });
        assert.equal(await viewer.rejected, 403);
        const page = new h.Peer(h.agentUrl(site), { ca: site.ca, origin: 'https://evil.example' });
        assert.equal(await page.rejected, 403, 'a foreign page cannot pose as an agent');
    });

    test('requests for another host name are refused', async () => {
        const res = await h.request(site, 'GET', '/Public/Sign-In.html', { headers: { host: `evil.example:${site.port}` } });
        assert.equal(res.status, 421);
    });

    test('with the cookie the pages load, with a policy that forbids inline script', async () => {
        for (const page of ['/Public/Account-Remote-Devices.html', `/Public/Remote-Viewer.html?device=${deviceId}`]) {
            const res = await h.request(site, 'GET', page, { cookie });
            assert.equal(res.status, 200, page);
            const csp = res.headers['content-security-policy'];
            assert.match(csp, /script-src 'self'/);
            assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval/);
            assert.doesNotMatch(res.text, /<script>|<script [^>]*>[^<]/, 'no inline script');
            assert.equal(res.headers['x-content-type-options'], 'nosniff');
        }
    });
});

describe('the test control endpoint', () => {
    test('is not there without --test-control, and needs its token with it', async () => {
        const plain = await h.startSite();
        assert.equal((await h.request(plain, 'GET', '/__test/state')).status, 404);
        await plain.close();
        const site = await h.startSite({ testControl: true });
        assert.equal((await h.request(site, 'GET', '/__test/state')).status, 404);
        assert.equal((await h.request(site, 'GET', '/__test/state', { headers: { 'x-test-token': 'guess' } })).status, 404);
        const token = fs.readFileSync(path.join(site.stateDir, 'test-token'), 'utf8').trim();
        assert.equal(fs.statSync(path.join(site.stateDir, 'test-token')).mode & 0o777, 0o600);
        const res = await h.request(site, 'GET', '/__test/state', { headers: { 'x-test-token': token } });
        assert.equal(res.status, 200);
        assert.deepEqual(res.json, { devices: [] });
        await site.close();
    });
});

describe('the site as a program', () => {
    let site;
    let stateDir;
    before(async () => {
        stateDir = h.tempDir();
        h.seedCertificates(stateDir);
        site = await driver.startSite({ stateDir });
    });
    after(async () => {
        await site.stop();
        fs.rmSync(stateDir, { recursive: true, force: true });
    });

    test('keeps its password and keys for the owner only and tells where they are', () => {
        const info = JSON.parse(fs.readFileSync(path.join(stateDir, 'site.json'), 'utf8'));
        assert.equal(info.password_file, path.join(stateDir, 'password'));
        assert.equal(info.ca, path.join(stateDir, 'ca.pem'));
        assert.match(info.url, /^https:\/\/localhost:\d+$/);
        assert.equal(info.signal_url, `${info.url.replace('https', 'wss')}/api/remote-devices/socket`);
        for (const file of ['password', 'ca-key.pem', 'server-key.pem', 'test-token']) {
            assert.equal(fs.statSync(path.join(stateDir, file)).mode & 0o777, 0o600, file);
        }
        assert.equal(fs.statSync(stateDir).mode & 0o077, 0, 'state directory closed to others');
        assert.ok(site.password.length >= 20);
    });

    test('prints no secret: password, session cookie, device secret', async () => {
        const s = { url: site.url, origin: site.url, password: site.password, ca: fs.readFileSync(site.info.ca) };
        s.port = site.info.port;
        const cookie = await h.signIn(s);
        await h.request(s, 'POST', '/Public/Sign-In.html', { origin: s.origin, body: 'password=wrong-guess-123' });
        const { agent, answer } = await h.helloAgent(s);
        await h.request(s, 'POST', '/api/pair', { cookie, origin: s.origin, json: { code: answer.pairing_code } });
        await agent.expect('device-claimed');
        await agent.close();
        await site.control.waitForEvent((e) => e.event === 'agent-disconnected');
        const printed = site.lines.join('\n');
        assert.match(printed, /agent-hello/);
        for (const secret of [site.password, cookie.split('=')[1], answer.device_secret, 'wrong-guess-123']) {
            assert.equal(printed.includes(secret), false);
        }
    });

    test('keeps its password across restarts', async () => {
        const before = site.password;
        await site.stop();
        site = await driver.startSite({ stateDir });
        assert.equal(site.password, before);
    });
});

// Limits a success does not lift: a guesser who pairs a device of their own between guesses
// gains nothing, guesses from many addresses meet the account's own limit, and the account's
// viewer connects (each a question to the person at a PC) are bounded per minute.
describe('limits that a success does not lift', () => {
    const guess = (site, cookie, from) => h.request(site, 'POST', '/api/pair',
        { cookie, origin: site.origin, json: { code: 'ZZZZZZZZ' }, from });

    test('a success between guesses leaves the guesses counted', async (t) => {
        const site = await h.startSite({ pairLimit: { limit: 3, windowMs: 60_000 } });
        t.after(() => site.close());
        const cookie = await h.signIn(site, { from: '127.0.0.3' });
        const pairOne = async () => h.request(site, 'POST', '/api/pair',
            { cookie, origin: site.origin, json: { code: (await h.helloAgent(site)).answer.pairing_code } });
        assert.equal((await guess(site, cookie)).status, 404);
        assert.equal((await guess(site, cookie)).status, 404);
        assert.equal((await pairOne()).status, 200, 'the owner pairs as usual');
        assert.equal((await guess(site, cookie)).status, 404);
        assert.equal((await guess(site, cookie)).status, 429, 'the success wiped none of the guesses');
    });

    test('guesses from many addresses meet the account\'s limit', async (t) => {
        const site = await h.startSite({ accountPairLimit: { limit: 4, windowMs: 60_000 } });
        t.after(() => site.close());
        const cookie = await h.signIn(site, { from: '127.0.0.3' });
        const statuses = [];
        for (let i = 0; i < 6; i++) {
            statuses.push((await guess(site, cookie, `127.0.1.${i + 1}`)).status);
        }
        assert.deepEqual(statuses, [404, 404, 404, 404, 429, 429]);
    });

    test('viewer connects of the account are bounded per minute', async (t) => {
        const site = await h.startSite({ viewerLimit: { limit: 3, windowMs: 60_000 } });
        t.after(() => site.close());
        const cookie = await h.signIn(site);
        const { agent, deviceId } = await h.pairedAgent(site, cookie);
        t.after(() => agent.close());
        const viewers = [];
        for (let i = 0; i < 3; i++) {
            const viewer = h.openViewer(site, deviceId, { cookie });
            await viewer.opened();
            viewers.push(viewer);
        }
        const refused = h.openViewer(site, deviceId, { cookie });
        assert.equal(await refused.rejected, 429);
        for (const viewer of viewers) {
            await viewer.close();
        }
    });
});
