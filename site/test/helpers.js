'use strict';
// Shared fixtures for the site's tests: a site on an ephemeral port in a fresh state directory,
// HTTPS requests that trust its CA, a fake agent and a fake viewer over WebSocket.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');
const { createSite } = require('../lib/site');

function tempDir(prefix = 'corvane-site-test-') {
    return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Certificates take a moment to make, so the tests share one set: copied into each state dir.
let certCache = null;
function seedCertificates(stateDir) {
    if (!certCache) {
        certCache = tempDir('corvane-site-certs-');
        process.once('exit', () => fs.rmSync(certCache, { recursive: true, force: true }));
        require('../lib/certs').loadCertificates(certCache);
    }
    for (const name of ['ca.pem', 'ca-key.pem', 'server.pem', 'server-key.pem']) {
        fs.copyFileSync(path.join(certCache, name), path.join(stateDir, name));
    }
}

async function startSite(options = {}) {
    const stateDir = options.stateDir || tempDir();
    seedCertificates(stateDir);
    const site = await createSite({ stateDir, port: 0, heartbeatMs: 60_000, ...options });
    site.stateDir = stateDir;
    site.origin = site.url;
    site.password = fs.readFileSync(path.join(stateDir, 'password'), 'utf8').trim();
    site.ca = fs.readFileSync(path.join(stateDir, 'ca.pem'));
    const close = site.close.bind(site);
    site.close = async () => {
        await close();
        if (!options.keepStateDir) {
            fs.rmSync(stateDir, { recursive: true, force: true });
        }
    };
    return site;
}

// One HTTPS request to the site. Returns { status, headers, text, json }. from: the local
// address to send from (another client, as the site counts them: 127.0.0.2, say).
function request(site, method, pathname, { cookie, origin, body, json, headers = {}, from } = {}) {
    return new Promise((resolve, reject) => {
        const h = { ...headers };
        if (cookie) {
            h.cookie = cookie;
        }
        if (origin) {
            h.origin = origin;
        }
        let payload = null;
        if (json !== undefined) {
            payload = Buffer.from(JSON.stringify(json));
            h['content-type'] = 'application/json';
        } else if (body !== undefined) {
            payload = Buffer.from(body);
            h['content-type'] = h['content-type'] || 'application/x-www-form-urlencoded';
        }
        const req = https.request(new URL(pathname, site.url), { method, ca: site.ca, servername: 'localhost', headers: h, localAddress: from }, (res) => {
            const chunks = [];
            res.on('data', (c) => chunks.push(c));
            res.on('end', () => {
                const text = Buffer.concat(chunks).toString('utf8');
                let parsed;
                try {
                    parsed = JSON.parse(text);
                } catch {
                    parsed = undefined;
                }
                resolve({ status: res.statusCode, headers: res.headers, text, json: parsed });
            });
        });
        req.on('error', reject);
        req.setTimeout(10_000, () => req.destroy(new Error('request timed out')));
        req.end(payload);
    });
}

// Signs in with the site's password; returns the Cookie header value for later requests.
async function signIn(site, { from } = {}) {
    const res = await request(site, 'POST', '/Public/Sign-In.html', {
        origin: site.origin, body: new URLSearchParams({ password: site.password }).toString(), from,
    });
    assert.equal(res.status, 303, 'sign-in with the right password');
    return res.headers['set-cookie'][0].split(';')[0];
}

// A WebSocket whose received JSON messages queue up for next().
class Peer {
    constructor(url, options) {
        this.messages = [];
        this.waiters = [];
        this.ws = new WebSocket(url, { perMessageDeflate: false, ...options });
        this.ws.on('message', (data) => {
            this.messages.push(JSON.parse(data.toString('utf8')));
            this.wake();
        });
        this.closed = new Promise((resolve) => this.ws.once('close', (code, reason) => {
            this.wake();
            resolve({ code, reason: reason.toString() });
        }));
        this.ws.on('error', () => {});
        this.rejected = new Promise((resolve) => this.ws.once('unexpected-response', (req, res) => resolve(res.statusCode)));
    }

    wake() {
        for (const w of this.waiters.splice(0)) {
            w();
        }
    }

    opened() {
        return new Promise((resolve, reject) => {
            if (this.ws.readyState === WebSocket.OPEN) {
                resolve();
                return;
            }
            this.ws.once('open', resolve);
            this.ws.once('close', () => reject(new Error('socket closed before it opened')));
        });
    }

    send(message) {
        this.ws.send(typeof message === 'string' ? message : JSON.stringify(message));
    }

    // The next message; fails when none comes within timeoutMs.
    async next(timeoutMs = 5000) {
        const deadline = Date.now() + timeoutMs;
        while (this.messages.length === 0) {
            const left = deadline - Date.now();
            if (left <= 0 || this.ws.readyState === WebSocket.CLOSED) {
                throw new Error(`no message within ${timeoutMs} ms${this.ws.readyState === WebSocket.CLOSED ? ' (socket closed)' : ''}`);
            }
            await new Promise((resolve) => {
                const timer = setTimeout(resolve, left);
                this.waiters.push(() => { clearTimeout(timer); resolve(); });
            });
        }
        return this.messages.shift();
    }

    // The next message, which must be of this type.
    async expect(type, timeoutMs) {
        const message = await this.next(timeoutMs);
        assert.equal(message.type, type, `expected "${type}", got ${JSON.stringify(message)}`);
        return message;
    }

    // Asserts that nothing arrives for a while (messages that must not be sent).
    async expectNothing(ms = 300) {
        await new Promise((resolve) => setTimeout(resolve, ms));
        assert.deepEqual(this.messages, [], 'no further message');
    }

    close() {
        this.ws.close();
        return this.closed;
    }

    terminate() {
        this.ws.terminate();
        return this.closed;
    }
}

function agentUrl(site) {
    return site.url.replace('https:', 'wss:') + '/api/remote-devices/socket';
}

async function connectAgent(site, options = {}) {
    const peer = new Peer(agentUrl(site), { ca: site.ca, ...options });
    await peer.opened();
    return peer;
}

// A fake agent that has said hello; resolves with the peer and the site's first answer.
async function helloAgent(site, { secret, name = 'Test PC', platform = 'linux', socketOptions = {} } = {}) {
    const agent = await connectAgent(site, socketOptions);
    agent.send({ type: 'device-hello', ...(secret ? { device_secret: secret } : {}), device_name: name, platform });
    const answer = await agent.next();
    return { agent, answer };
}

// A registered and claimed device with its agent connected and the greeting messages consumed.
async function pairedAgent(site, cookie, options = {}) {
    const { agent, answer } = await helloAgent(site, options);
    assert.equal(answer.type, 'device-registered');
    const res = await request(site, 'POST', '/api/pair', { cookie, origin: site.origin, json: { code: answer.pairing_code } });
    assert.equal(res.status, 200, res.text);
    await agent.expect('device-claimed');
    return { agent, secret: answer.device_secret, deviceId: res.json.device.id };
}

function viewerUrl(site, deviceId) {
    return site.url.replace('https:', 'wss:') + `/api/viewer/socket?device=${encodeURIComponent(deviceId)}`;
}

function openViewer(site, deviceId, { cookie, origin = site.origin } = {}) {
    const headers = {};
    if (cookie) {
        headers.cookie = cookie;
    }
    return new Peer(viewerUrl(site, deviceId), { ca: site.ca, headers, ...(origin ? { origin } : {}) });
}

// A viewer whose socket is open and that has received its greeting; the agent has been asked.
async function startViewer(site, cookie, deviceId, agent) {
    const viewer = openViewer(site, deviceId, { cookie });
    await viewer.opened();
    await viewer.expect('device');
    await viewer.expect('waiting-consent');
    await agent.expect('incoming-viewer');
    return viewer;
}

async function devices(site, cookie) {
    const res = await request(site, 'GET', '/api/devices', { cookie });
    assert.equal(res.status, 200);
    return res.json.devices;
}

function deviceAction(site, cookie, deviceId, action) {
    return request(site, 'POST', `/api/devices/${deviceId}/${action}`, { cookie, origin: site.origin, json: {} });
}

// Closes a fake agent and waits until the site, too, has seen it go.
async function disconnect(site, agent, deviceId) {
    await agent.close();
    for (let i = 0; i < 200 && site.hub.agents.has(deviceId); i++) {
        await sleep(10);
    }
    assert.equal(site.hub.agents.has(deviceId), false, 'the site saw the agent go');
}

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

module.exports = {
    tempDir, seedCertificates, startSite, request, signIn, Peer, agentUrl, connectAgent, helloAgent,
    pairedAgent, disconnect, viewerUrl, openViewer, startViewer, devices, deviceAction, sleep,
};
