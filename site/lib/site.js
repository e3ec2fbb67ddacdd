'use strict';
// The website stand-in: HTTPS pages for the one local account, a small JSON API for the device
// page, the viewer's WebSocket and the agents' signalling WebSocket, all on one port.

const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const { WebSocketServer } = require('ws');
const { Account } = require('./account');
const { loadCertificates } = require('./certs');
const { DeviceRegistry } = require('./devices');
const { EventLog } = require('./events');
const { limiter } = require('./limits');
const { Hub, rtcConfiguration } = require('./signalling');

const paths = {
    signIn: '/Public/Sign-In.html',
    signOut: '/Public/Sign-Out',
    devices: '/Public/Account-Remote-Devices.html',
    viewer: '/Public/Remote-Viewer.html',
    agentSocket: '/api/remote-devices/socket',
    viewerSocket: '/api/viewer/socket',
};

const publicDir = path.join(__dirname, '..', 'public');
const contentTypes = {
    '.html': 'text/html; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.svg': 'image/svg+xml',
};

// Scripts only from the site's own files (no inline script, so no injected markup can run);
// the pages talk to nothing but the site itself.
const securityHeaders = {
    'Content-Security-Policy': "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; " +
        "media-src 'self' blob:; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
    'X-Content-Type-Options': 'nosniff',
    'X-Frame-Options': 'DENY',
    // same-origin rather than no-referrer: with no-referrer Chromium sends "Origin: null" on form posts.
    'Referrer-Policy': 'same-origin',
    'Cache-Control': 'no-store',
    'Cross-Origin-Opener-Policy': 'same-origin',
};

function loadPublicFiles() {
    const files = new Map();
    const read = (rel) => fs.readFileSync(path.join(publicDir, rel));
    for (const name of fs.readdirSync(path.join(publicDir, 'assets'))) {
        files.set(`/assets/${name}`, { body: read(path.join('assets', name)), type: contentTypes[path.extname(name)] || 'application/octet-stream' });
    }
    return {
        assets: files,
        signIn: read('sign-in.html').toString('utf8'),
        devices: read('devices.html'),
        viewer: read('viewer.html'),
    };
}

function reply(res, status, body = '', type = 'text/plain; charset=utf-8', headers = {}) {
    res.writeHead(status, { ...securityHeaders, 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), ...headers });
    res.end(body);
}

function replyJson(res, status, value, headers = {}) {
    reply(res, status, JSON.stringify(value), 'application/json; charset=utf-8', headers);
}

function redirect(res, location, headers = {}) {
    reply(res, 303, '', 'text/plain; charset=utf-8', { Location: location, ...headers });
}

function readBody(req, limit = 16 * 1024) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        let size = 0;
        req.on('data', (chunk) => {
            size += chunk.length;
            if (size > limit) {
                reject(Object.assign(new Error('body too large'), { status: 413 }));
                req.destroy();
                return;
            }
            chunks.push(chunk);
        });
        req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
        req.on('error', reject);
    });
}

// The address a request or socket came from: what the attempt limits count by.
function clientAddress(req) {
    return req.socket.remoteAddress || '';
}

function inWords(seconds) {
    return seconds < 90 ? `${seconds} seconds` : `${Math.ceil(seconds / 60)} minutes`;
}

function rejectUpgrade(socket, status, text) {
    socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

function sameSecret(a, b) {
    const da = crypto.createHash('sha256').update(String(a)).digest();
    const db = crypto.createHash('sha256').update(String(b)).digest();
    return crypto.timingSafeEqual(da, db);
}

async function createSite(options) {
    const {
        stateDir,
        port = 0,
        host = '127.0.0.1',
        codeTtlMs = 15 * 60 * 1000,
        heartbeatMs = 30_000,
        testControl = false,
        print = null,
        hostNames = [],
        viewerRtcConfiguration = null,
        // Attempts per client address and window: a guesser is refused at once (429) and the
        // owner elsewhere not slowed. null: no limit (benchmarks).
        signInLimit = { limit: 5, windowMs: 10 * 60_000 },
        // Pairing codes: per address and, across every address, for the account; a success
        // does not count, and does not wipe the failures before it.
        pairLimit = { limit: 10, windowMs: 10 * 60_000 },
        accountPairLimit = { limit: 30, windowMs: 10 * 60_000 },
        registrationLimit = { limit: 10, windowMs: 10 * 60_000 },
        // Viewer connects of the account: each asks the person at a PC a question.
        viewerLimit = { limit: 30, windowMs: 60_000 },
    } = options;
    const viewerRtc = viewerRtcConfiguration && rtcConfiguration(viewerRtcConfiguration);
    if (viewerRtcConfiguration && !viewerRtc) {
        throw new Error('the viewers\' RTC configuration is not one a browser takes');
    }
    fs.mkdirSync(stateDir, { recursive: true, mode: 0o700 });
    const infoFile = path.join(stateDir, 'site.json');
    fs.rmSync(infoFile, { force: true });

    const certs = loadCertificates(stateDir);
    const account = new Account({ stateDir });
    const events = new EventLog({ print });
    const registry = new DeviceRegistry({ file: path.join(stateDir, 'devices.json'), codeTtlMs });
    const hub = new Hub({ registry, events, heartbeatMs, rtcConfiguration: viewerRtc, registrations: limiter(registrationLimit) });
    const signIns = limiter(signInLimit);
    const pairings = limiter(pairLimit);
    const accountPairings = limiter(accountPairLimit);
    const viewerConnects = limiter(viewerLimit);
    const pages = loadPublicFiles();
    let testToken = null;
    if (testControl) {
        testToken = crypto.randomBytes(24).toString('base64url');
        fs.writeFileSync(path.join(stateDir, 'test-token'), testToken + '\n', { mode: 0o600 });
    }

    let allowedHosts = new Set();
    let allowedOrigins = new Set();
    const hostOk = (req) => allowedHosts.has(String(req.headers.host || '').toLowerCase());
    const originOk = (req) => allowedOrigins.has(String(req.headers.origin || '').toLowerCase());
    // State-changing requests must come from the site's own pages: the SameSite cookie already
    // keeps other sites' requests unauthenticated, and the Origin check makes sure of it.
    const postOk = (req) => originOk(req);

    const agentSockets = new WebSocketServer({ noServer: true, maxPayload: 1024 * 1024, perMessageDeflate: false, clientTracking: false });
    const viewerSockets = new WebSocketServer({ noServer: true, maxPayload: 256 * 1024, perMessageDeflate: false, clientTracking: false });

    async function handleSignIn(req, res) {
        if (!postOk(req)) {
            return reply(res, 403, 'forbidden');
        }
        const signInPage = (text) => pages.signIn.replace('<!--error-->', `<p class="error" id="signin-error" role="alert">${text}</p>`);
        // Counted before the password is read, so that many guesses at once cannot all get in.
        const client = clientAddress(req);
        const allowed = signIns.take(client);
        if (!allowed.ok) {
            events.record('sign-in', { ok: false, reason: 'too many attempts' });
            return reply(res, 429, signInPage(`Too many attempts. Try again in ${inWords(allowed.retryAfterS)}.`),
                contentTypes['.html'], { 'Retry-After': String(allowed.retryAfterS) });
        }
        const form = new URLSearchParams(await readBody(req));
        if (!account.checkPassword(form.get('password') || '')) {
            events.record('sign-in', { ok: false });
            return reply(res, 401, signInPage('That password is not right.'), contentTypes['.html']);
        }
        signIns.reset(client);
        events.record('sign-in', { ok: true });
        redirect(res, paths.devices, { 'Set-Cookie': Account.sessionCookie(account.newSession()) });
    }

    async function handleApi(req, res, url) {
        if (!account.signedIn(req)) {
            return replyJson(res, 401, { error: 'Sign in first.' });
        }
        if (req.method === 'GET' && url.pathname === '/api/devices') {
            return replyJson(res, 200, { devices: registry.claimedDevices().map((d) => hub.summary(d)) });
        }
        if (req.method !== 'POST') {
            return replyJson(res, 405, { error: 'method not allowed' });
        }
        if (!postOk(req) || !/^application\/json\b/.test(req.headers['content-type'] || '')) {
            return replyJson(res, 403, { error: 'forbidden' });
        }
        let body;
        try {
            body = JSON.parse((await readBody(req)) || '{}');
        } catch {
            return replyJson(res, 400, { error: 'bad request' });
        }
        if (url.pathname === '/api/pair') {
            const client = clientAddress(req);
            let allowed = pairings.take(client);
            if (allowed.ok) {
                allowed = accountPairings.take('account');
                if (!allowed.ok) {
                    pairings.refund(client);
                }
            }
            if (!allowed.ok) {
                return replyJson(res, 429, { error: `Too many pairing attempts. Try again in ${inWords(allowed.retryAfterS)}.` },
                    { 'Retry-After': String(allowed.retryAfterS) });
            }
            const result = hub.pair(body && body.code);
            if (result.status === 200) {
                pairings.refund(client);
                accountPairings.refund('account');
            }
            return replyJson(res, result.status, result.error ? { error: result.error } : { device: result.device });
        }
        const action = /^\/api\/devices\/([\w-]{1,32})\/(end|unpair|shutdown)$/.exec(url.pathname);
        const device = action && registry.get(action[1]);
        if (!device || !device.claimed) {
            return replyJson(res, 404, { error: 'No such device.' });
        }
        if (action[2] === 'end') {
            hub.endSession(device);
        } else if (action[2] === 'unpair') {
            hub.unpair(device);
        } else if (!hub.shutdown(device)) {
            return replyJson(res, 409, { error: 'The device is offline.' });
        }
        return replyJson(res, 200, { ok: true });
    }

    async function handleTestControl(req, res, url) {
        if (!testToken || !sameSecret(req.headers['x-test-token'] || '', testToken)) {
            return reply(res, 404, 'not found');
        }
        const deviceView = (d) => ({
            ...hub.summary(d), claimed: d.claimed, code: d.code || undefined,
            codeExpiresAt: d.code ? new Date(d.codeExpiresAt).toISOString() : undefined,
        });
        if (req.method === 'GET' && url.pathname === '/__test/state') {
            return replyJson(res, 200, { devices: [...registry.byId.values()].map(deviceView) });
        }
        if (req.method === 'GET' && url.pathname === '/__test/events') {
            const after = Number(url.searchParams.get('after') || 0);
            const wait = Math.min(Number(url.searchParams.get('wait') || 0), 30_000);
            return replyJson(res, 200, { events: await events.wait(after, wait) });
        }
        let body;
        try {
            body = JSON.parse((await readBody(req, 1024 * 1024)) || '{}');
        } catch {
            return replyJson(res, 400, { error: 'bad request' });
        }
        const device = body && registry.get(body.device);
        if (req.method === 'POST' && url.pathname === '/__test/send') {
            return device && hub.sendRaw(device.id, body.message) ? replyJson(res, 200, { ok: true })
                : replyJson(res, 404, { error: 'device not online' });
        }
        if (req.method === 'POST' && url.pathname === '/__test/rtc-configuration') {
            const configuration = rtcConfiguration(body);
            if (!configuration) {
                return replyJson(res, 400, { error: 'not an RTC configuration' });
            }
            hub.rtcConfiguration = configuration;
            return replyJson(res, 200, { ok: true });
        }
        if (req.method === 'POST' && url.pathname === '/__test/expire-code') {
            if (!device || device.claimed) {
                return replyJson(res, 404, { error: 'no unclaimed device' });
            }
            device.codeExpiresAt = registry.now();
            registry.save();
            const agent = hub.agents.get(device.id);
            if (agent) {
                hub.scheduleRenewal(agent);
            }
            return replyJson(res, 200, { ok: true });
        }
        return reply(res, 404, 'not found');
    }

    async function handle(req, res) {
        if (!hostOk(req)) {
            return reply(res, 421, 'misdirected request');
        }
        const url = new URL(req.url, 'https://localhost');
        const signedIn = account.signedIn(req);
        if (url.pathname.startsWith('/__test/')) {
            return handleTestControl(req, res, url);
        }
        if (url.pathname.startsWith('/api/')) {
            return handleApi(req, res, url);
        }
        if (req.method === 'POST' && url.pathname === paths.signIn) {
            return handleSignIn(req, res);
        }
        if (req.method === 'POST' && url.pathname === paths.signOut) {
            if (!postOk(req)) {
                return reply(res, 403, 'forbidden');
            }
            const ended = account.endSession(Account.tokenOf(req));
            if (ended) {
                hub.endSignIn(ended);
            }
            return redirect(res, paths.signIn, { 'Set-Cookie': Account.clearedCookie() });
        }
        if (req.method !== 'GET' && req.method !== 'HEAD') {
            return reply(res, 405, 'method not allowed');
        }
        const asset = pages.assets.get(url.pathname);
        if (asset) {
            return reply(res, 200, asset.body, asset.type);
        }
        switch (url.pathname) {
            case '/':
                return redirect(res, signedIn ? paths.devices : paths.signIn);
            case paths.signIn:
                return signedIn ? redirect(res, paths.devices) : reply(res, 200, pages.signIn, contentTypes['.html']);
            case paths.devices:
                return signedIn ? reply(res, 200, pages.devices, contentTypes['.html']) : redirect(res, paths.signIn);
            case paths.viewer:
                return signedIn ? reply(res, 200, pages.viewer, contentTypes['.html']) : redirect(res, paths.signIn);
            case '/favicon.ico':
                return reply(res, 204);
            default:
                return reply(res, 404, 'not found');
        }
    }

    const server = https.createServer({ cert: certs.cert, key: certs.key, minVersion: 'TLSv1.2' }, (req, res) => {
        handle(req, res).catch((err) => {
            if (!res.headersSent) {
                reply(res, err.status || 500, err.status ? err.message : 'internal error');
            }
        });
    });
    server.on('tlsClientError', () => {});

    server.on('upgrade', (req, socket, head) => {
        socket.on('error', () => {});
        const url = new URL(req.url, 'https://localhost');
        if (!hostOk(req)) {
            return rejectUpgrade(socket, 421, 'Misdirected Request');
        }
        if (url.pathname === paths.agentSocket) {
            // Agents send no Origin; a browser always does, and only the site's own pages may.
            if (req.headers.origin !== undefined && !originOk(req)) {
                return rejectUpgrade(socket, 403, 'Forbidden');
            }
            return agentSockets.handleUpgrade(req, socket, head, (ws) => hub.acceptAgent(ws, clientAddress(req)));
        }
        if (url.pathname === paths.viewerSocket) {
            if (!account.signedIn(req)) {
                return rejectUpgrade(socket, 401, 'Unauthorized');
            }
            if (!originOk(req)) {
                return rejectUpgrade(socket, 403, 'Forbidden');
            }
            const device = registry.get(url.searchParams.get('device') || '');
            if (!device || !device.claimed) {
                return rejectUpgrade(socket, 404, 'Not Found');
            }
            if (!viewerConnects.take('account').ok) {
                events.record('viewer', { ok: false, reason: 'too many connects' });
                return rejectUpgrade(socket, 429, 'Too Many Requests');
            }
            return viewerSockets.handleUpgrade(req, socket, head, (ws) => hub.acceptViewer(ws, device, Account.sessionKey(Account.tokenOf(req))));
        }
        rejectUpgrade(socket, 404, 'Not Found');
    });

    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
            server.off('error', reject);
            resolve();
        });
    });
    const actualPort = server.address().port;
    const names = ['localhost', '127.0.0.1', '[::1]', ...hostNames];
    // A Host header names the port unless it is the scheme's default, so both forms pass.
    allowedHosts = new Set(names.flatMap((n) => [`${n}:${actualPort}`, actualPort === 443 ? n : null])
        .filter(Boolean).map((n) => n.toLowerCase()));
    allowedOrigins = new Set(names.map((n) => `https://${n}:${actualPort}`.toLowerCase()));

    const url = `https://localhost:${actualPort}`;
    const info = {
        url,
        port: actualPort,
        host,
        devices_page: url + paths.devices,
        sign_in_page: url + paths.signIn,
        signal_url: `wss://localhost:${actualPort}${paths.agentSocket}`,
        ca: certs.caPath,
        spki: certs.spki,
        password_file: account.passwordFile,
        test_token_file: testControl ? path.join(stateDir, 'test-token') : undefined,
        pid: process.pid,
    };
    const tmp = `${infoFile}.${process.pid}.tmp`;
    fs.writeFileSync(tmp, JSON.stringify(info, null, 1) + '\n', { mode: 0o644 });
    fs.renameSync(tmp, infoFile);

    let closed = false;
    return {
        url,
        port: actualPort,
        info,
        paths,
        account,
        registry,
        hub,
        events,
        certs,
        testToken,
        async close() {
            if (closed) {
                return;
            }
            closed = true;
            await hub.close();
            await registry.flush();
            events.close();
            fs.rmSync(infoFile, { force: true });
            await new Promise((resolve) => {
                server.close(() => resolve());
                server.closeAllConnections();
            });
        },
    };
}

module.exports = { createSite, paths };
