'use strict';
// The relay between agents and viewers. An agent's socket is anonymous until its hello names a
// device (by its secret, or by none, which registers a new device); a viewer's socket was
// authenticated by the sign-in cookie before it got here and is bound to one claimed device.
// Each device has at most one agent connection and at most one viewer.

const WebSocket = require('ws');
const { limiter } = require('./limits');

const maxNameLength = 64;

// Agent-provided text is shown on pages (always as text, never as markup); here it is only
// trimmed to a sane length and stripped of control characters.
function cleanText(value, max) {
    if (typeof value !== 'string') {
        return '';
    }
    return value.replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029]/g, ' ').trim().slice(0, max);
}

function parseMessage(data) {
    let message;
    try {
        message = JSON.parse(data.toString('utf8'));
    } catch {
        return null;
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message) ||
        typeof message.type !== 'string') {
        return null;
    }
    return message;
}

// A session description as the other side's WebRTC stack will read it: both members strings.
function description(value, allowedTypes) {
    if (value === null || typeof value !== 'object' || !allowedTypes.includes(value.type) ||
        typeof value.sdp !== 'string') {
        return null;
    }
    return { type: value.type, sdp: value.sdp };
}

// An ICE candidate in candidate-init form with every member of the type the agent decodes.
function candidateInit(value) {
    if (value === null || typeof value !== 'object' || typeof value.candidate !== 'string') {
        return null;
    }
    const index = value.sdpMLineIndex;
    if (index !== undefined && index !== null && !(Number.isInteger(index) && index >= 0 && index <= 65535)) {
        return null;
    }
    const optionalString = (v) => (typeof v === 'string' ? v : null);
    return {
        candidate: value.candidate,
        sdpMid: optionalString(value.sdpMid),
        sdpMLineIndex: Number.isInteger(index) ? index : null,
        usernameFragment: optionalString(value.usernameFragment),
    };
}

// What a viewer's RTCPeerConnection is made with, as the site was told: ICE servers (the
// website's STUN and TURN, with the viewer's own TURN credential) and whether to use relays
// only. Null for anything a browser would refuse, so a typing error shows when the site starts
// instead of as a viewer that never connects.
function rtcConfiguration(value) {
    if (!value || typeof value !== 'object' || !Array.isArray(value.iceServers)) {
        return null;
    }
    const iceServers = [];
    for (const server of value.iceServers) {
        const urls = typeof server?.urls === 'string' ? [server.urls] : server?.urls;
        if (!Array.isArray(urls) || urls.length === 0 || !urls.every((u) => typeof u === 'string' && /^(stuns?|turns?):./.test(u))) {
            return null;
        }
        const turn = urls.some((u) => u.startsWith('turn'));
        if (turn && !(typeof server.username === 'string' && typeof server.credential === 'string')) {
            return null;
        }
        iceServers.push(turn ? { urls, username: server.username, credential: server.credential } : { urls });
    }
    const policy = value.iceTransportPolicy ?? 'all';
    if (policy !== 'all' && policy !== 'relay') {
        return null;
    }
    return { iceServers, iceTransportPolicy: policy };
}

class Hub {
    // rtcConfiguration: as rtcConfiguration() returns it, or null to leave the browser's default;
    // registrations: the limiter of hellos that register a device, by client address.
    constructor({ registry, events, heartbeatMs = 30_000, rtcConfiguration = null, registrations = limiter(null) }) {
        this.registry = registry;
        this.events = events;
        this.rtcConfiguration = rtcConfiguration;
        this.registrations = registrations;
        this.agents = new Map();   // device id -> agent connection
        this.viewers = new Map();  // device id -> viewer connection
        this.sockets = new Set();  // every open socket, for the heartbeat and for close()
        this.connSeq = 0;
        this.heartbeat = setInterval(() => this.beat(), heartbeatMs);
        this.heartbeat.unref();
    }

    // Sockets that did not answer the previous ping are dead (a peer that vanished without a
    // close, or an agent whose reader is stuck); ending them frees the device for a new one.
    beat() {
        for (const ws of this.sockets) {
            if (ws.isAlive === false) {
                ws.terminate();
                continue;
            }
            ws.isAlive = false;
            ws.ping();
        }
    }

    track(ws) {
        ws.isAlive = true;
        ws.on('pong', () => { ws.isAlive = true; });
        ws.on('error', () => {});
        this.sockets.add(ws);
        ws.on('close', () => this.sockets.delete(ws));
    }

    // ---- agent side ----

    acceptAgent(ws, address = '') {
        const conn = { ws, id: ++this.connSeq, address, device: null, hello: false, renewTimer: null, gone: false };
        this.track(ws);
        this.events.record('agent-connected', { conn: conn.id });
        ws.on('message', (data) => this.onAgentMessage(conn, data));
        ws.on('close', () => {
            conn.gone = true;
            this.detachAgent(conn);
            this.events.record('agent-disconnected', { conn: conn.id, device: conn.device ? conn.device.id : undefined });
        });
    }

    sendAgent(conn, message) {
        const { type, pairing_code: code, sdp, candidate } = message;
        this.events.record('to-agent', { device: conn.device ? conn.device.id : undefined, type, code, sdp, candidate });
        if (conn.ws.readyState === WebSocket.OPEN) {
            conn.ws.send(JSON.stringify(message));
        }
    }

    onAgentMessage(conn, data) {
        const message = parseMessage(data);
        if (!message) {
            this.events.record('agent-bad-message', { conn: conn.id });
            return;
        }
        const device = conn.device;
        this.events.record('from-agent', {
            conn: conn.id, device: device ? device.id : undefined, type: message.type,
            sdp: message.sdp, candidate: message.candidate,
        });
        if (message.type === 'device-hello') {
            this.onHello(conn, message);
            return;
        }
        if (!device) {
            this.sendAgent(conn, { type: 'error', message: 'send device-hello first' });
            return;
        }
        const viewer = this.viewers.get(device.id);
        const relay = (out) => {
            if (!viewer) {
                this.events.record('dropped', { device: device.id, type: message.type, reason: 'no viewer' });
                return false;
            }
            this.sendViewer(viewer, out);
            return true;
        };
        // The session's own messages go only to a viewer the device's user said Yes to: an
        // answer meant for an earlier viewer must not hand this one the screen.
        const relayIfAllowed = (out) => {
            if (viewer && viewer.state !== 'allowed') {
                this.events.record('dropped', { device: device.id, type: message.type, reason: 'viewer not allowed' });
                return false;
            }
            return relay(out);
        };
        switch (message.type) {
            case 'consent-allow':
                if (relay({ type: 'consent-allow' })) {
                    viewer.state = 'allowed';
                }
                break;
            case 'consent-deny':
                if (relay({ type: 'consent-deny' })) {
                    this.finishViewer(viewer, 'denied', null);
                }
                break;
            case 'session-end': {
                // The device may say why it ended the session (its encoder stopped, say); the
                // viewer shows it as text, cut to a line's length.
                const out = { type: 'session-end' };
                if (typeof message.message === 'string' && message.message) {
                    out.message = message.message.slice(0, 300);
                }
                if (relay(out)) {
                    this.finishViewer(viewer, 'ended by the device', null);
                }
                break;
            }
            case 'sdp-offer': {
                const sdp = description(message.sdp, ['offer']);
                if (!sdp) {
                    this.events.record('dropped', { device: device.id, type: message.type, reason: 'malformed' });
                } else {
                    relayIfAllowed({ type: 'sdp-offer', sdp });
                }
                break;
            }
            case 'ice-candidate': {
                const candidate = candidateInit(message.candidate);
                if (!candidate) {
                    this.events.record('dropped', { device: device.id, type: message.type, reason: 'malformed' });
                } else {
                    relayIfAllowed({ type: 'ice-candidate', candidate });
                }
                break;
            }
            default:
                this.events.record('dropped', { device: device.id, type: message.type, reason: 'unknown type' });
        }
    }

    onHello(conn, hello) {
        // One hello per connection: a connection that could say hello again and again would
        // register device after device, or hop from one device to another, without a new
        // handshake. The agent says hello once after each connect.
        if (conn.hello) {
            this.events.record('dropped', { conn: conn.id, type: 'device-hello', reason: 'second hello on the connection' });
            this.sendAgent(conn, { type: 'error', message: 'device-hello was already said on this connection; connect again to say it anew' });
            return;
        }
        conn.hello = true;
        const name = cleanText(hello.device_name, maxNameLength) || 'Unnamed device';
        const platform = cleanText(hello.platform, 16);
        const secret = typeof hello.device_secret === 'string' ? hello.device_secret : '';
        let device = this.registry.findBySecret(secret);
        if (!device) {
            const allowed = this.registrations.take(conn.address);
            if (!allowed.ok) {
                // Closed with "try again later": the agent redials with its back-off.
                this.events.record('dropped', { conn: conn.id, type: 'device-hello', reason: 'too many registrations from this address' });
                this.sendAgent(conn, {
                    type: 'error', message: `Too many new devices from this address; try again in ${allowed.retryAfterS} s.`,
                    retry_after: allowed.retryAfterS,
                });
                conn.ws.close(1013, 'try again later');
                return;
            }
            const made = this.registry.register({ name, platform });
            device = made.device;
            this.attachAgent(conn, device);
            this.events.record('agent-hello', {
                conn: conn.id, device: device.id, name, platform,
                outcome: secret ? 'unknown secret, registered afresh' : 'registered', code: device.code,
            });
            this.sendAgent(conn, {
                type: 'device-registered', device_secret: made.secret, device_id: device.id,
                pairing_code: device.code, expires_at: new Date(device.codeExpiresAt).toISOString(),
            });
        } else {
            this.registry.seen(device, { name, platform });
            this.attachAgent(conn, device);
            if (device.claimed) {
                this.events.record('agent-hello', { conn: conn.id, device: device.id, name, platform, outcome: 'paired' });
                this.sendAgent(conn, { type: 'device-ready', device_id: device.id, paired: true });
            } else {
                this.registry.renewCodeIfExpired(device);
                this.events.record('agent-hello', {
                    conn: conn.id, device: device.id, name, platform, outcome: 'not paired yet', code: device.code,
                });
                this.sendReadyUnpaired(conn);
            }
        }
        this.scheduleRenewal(conn);
    }

    sendReadyUnpaired(conn) {
        const device = conn.device;
        this.sendAgent(conn, {
            type: 'device-ready', device_id: device.id, paired: false, pairing_code: device.code,
            expires_at: new Date(device.codeExpiresAt).toISOString(),
        });
    }

    attachAgent(conn, device) {
        const old = this.agents.get(device.id);
        if (old && old !== conn) {
            // The newer connection wins: the old one is most likely a dead socket of the same agent.
            this.detachAgent(old);
            old.ws.close(4000, 'another connection took over this device');
        }
        conn.device = device;
        this.agents.set(device.id, conn);
    }

    detachAgent(conn) {
        clearTimeout(conn.renewTimer);
        conn.renewTimer = null;
        const device = conn.device;
        if (!device || this.agents.get(device.id) !== conn) {
            return;
        }
        this.agents.delete(device.id);
        const viewer = this.viewers.get(device.id);
        if (viewer) {
            this.finishViewer(viewer, 'device disconnected', { type: 'device-disconnected' });
        }
    }

    // While an unclaimed device is connected, its code is replaced when it lapses, so the code
    // that the agent shows is always one the site accepts.
    scheduleRenewal(conn) {
        clearTimeout(conn.renewTimer);
        conn.renewTimer = null;
        const device = conn.device;
        if (!device || device.claimed || conn.gone) {
            return;
        }
        const delay = Math.min(Math.max(device.codeExpiresAt - this.registry.now(), 0) + 5, 2 ** 31 - 1);
        conn.renewTimer = setTimeout(() => {
            if (conn.gone || conn.device !== device || this.agents.get(device.id) !== conn) {
                return;
            }
            if (this.registry.renewCodeIfExpired(device)) {
                this.events.record('code-renewed', { device: device.id, code: device.code });
                this.sendReadyUnpaired(conn);
            }
            this.scheduleRenewal(conn);
        }, delay);
        conn.renewTimer.unref();
    }

    // ---- viewer side ----

    sendViewer(viewer, message) {
        this.events.record('to-viewer', { device: viewer.device.id, type: message.type, sdp: message.sdp, candidate: message.candidate });
        if (viewer.ws.readyState === WebSocket.OPEN) {
            viewer.ws.send(JSON.stringify(message));
        }
    }

    // Ends a viewer for good: it is told why (unless it already was), and its socket is closed.
    // A viewer ended this way does not make the site send "viewer-disconnected" afterwards.
    finishViewer(viewer, reason, finalMessage) {
        if (viewer.finished) {
            return;
        }
        viewer.finished = true;
        if (this.viewers.get(viewer.device.id) === viewer) {
            this.viewers.delete(viewer.device.id);
        }
        this.events.record('viewer-ended', { device: viewer.device.id, reason });
        if (finalMessage) {
            this.sendViewer(viewer, finalMessage);
        }
        viewer.ws.close(1000);
    }

    // signIn: the sign-in the viewer came with, whose end ends the viewer too.
    acceptViewer(ws, device, signIn = null) {
        const viewer = { ws, device, signIn, state: 'waiting', finished: false };
        this.track(ws);
        this.events.record('viewer-connected', { device: device.id });
        ws.on('message', (data) => this.onViewerMessage(viewer, data));
        ws.on('close', () => {
            if (viewer.finished) {
                return;
            }
            viewer.finished = true;
            this.viewers.delete(device.id);
            this.events.record('viewer-ended', { device: device.id, reason: 'viewer left' });
            const agent = this.agents.get(device.id);
            if (agent) {
                this.sendAgent(agent, { type: 'viewer-disconnected' });
            }
        });
        const agent = this.agents.get(device.id);
        if (!agent || !device.claimed) {
            this.finishViewer(viewer, 'device offline', { type: 'error', message: 'The device is offline.' });
            return;
        }
        const old = this.viewers.get(device.id);
        if (old) {
            this.sendAgent(agent, { type: 'replaced-by-new-viewer' });
            this.finishViewer(old, 'replaced by a new viewer', { type: 'replaced-by-new-viewer' });
        }
        this.viewers.set(device.id, viewer);
        this.sendViewer(viewer, { type: 'device', name: device.name, platform: device.platform,
            ...(this.rtcConfiguration && { rtcConfiguration: this.rtcConfiguration }) });
        this.sendAgent(agent, { type: 'incoming-viewer' });
        this.sendViewer(viewer, { type: 'waiting-consent' });
    }

    onViewerMessage(viewer, data) {
        const message = parseMessage(data);
        if (!message || viewer.finished) {
            return;
        }
        const device = viewer.device;
        this.events.record('from-viewer', { device: device.id, type: message.type, sdp: message.sdp, candidate: message.candidate });
        const agent = this.agents.get(device.id);
        if (!agent) {
            return;
        }
        switch (message.type) {
            case 'sdp-answer': {
                const sdp = description(message.sdp, ['answer', 'pranswer']);
                if (sdp) {
                    this.sendAgent(agent, { type: 'sdp-answer', sdp });
                }
                break;
            }
            case 'ice-candidate': {
                const candidate = candidateInit(message.candidate);
                if (candidate) {
                    this.sendAgent(agent, { type: 'ice-candidate', candidate });
                }
                break;
            }
            case 'session-end':
                this.sendAgent(agent, { type: 'session-end' });
                this.finishViewer(viewer, 'ended by the viewer', null);
                break;
            default:
                break;
        }
    }

    // ---- actions of the device page ----

    summary(device) {
        const viewer = this.viewers.get(device.id);
        return {
            id: device.id,
            name: device.name,
            platform: device.platform,
            online: this.agents.has(device.id),
            session: viewer ? viewer.state : 'none',
        };
    }

    pair(code) {
        const found = this.registry.findByCode(code);
        if (!found) {
            return { status: 404, error: 'No device is waiting with that code.' };
        }
        if (found.expired) {
            return { status: 410, error: 'That code has expired; the device shows a fresh one.' };
        }
        const device = found.device;
        this.registry.claim(device);
        this.events.record('paired', { device: device.id, name: device.name });
        const agent = this.agents.get(device.id);
        if (agent) {
            clearTimeout(agent.renewTimer);
            this.sendAgent(agent, { type: 'device-claimed' });
        }
        return { status: 200, device: this.summary(device) };
    }

    endSession(device) {
        const agent = this.agents.get(device.id);
        const viewer = this.viewers.get(device.id);
        if (agent) {
            this.sendAgent(agent, { type: 'session-end' });
        }
        if (viewer) {
            this.finishViewer(viewer, 'ended from the device page', { type: 'session-end' });
        }
        return Boolean(agent || viewer);
    }

    // A sign-in has ended: its viewers go with it, as if each had been ended on the device page.
    endSignIn(signIn) {
        for (const viewer of [...this.viewers.values()]) {
            if (viewer.signIn === signIn) {
                const agent = this.agents.get(viewer.device.id);
                if (agent) {
                    this.sendAgent(agent, { type: 'session-end' });
                }
                this.finishViewer(viewer, 'signed out', { type: 'session-end' });
            }
        }
    }

    // The device leaves the account. Its viewer goes (the account no longer owns the device) and,
    // when it is online, the agent is told and given a new identity to pair with at once, since it
    // forgets its secret and would otherwise wait for a code until it reconnects.
    unpair(device) {
        const agent = this.agents.get(device.id);
        const viewer = this.viewers.get(device.id);
        if (viewer) {
            if (agent) {
                this.sendAgent(agent, { type: 'session-end' });
            }
            this.finishViewer(viewer, 'device unpaired', { type: 'device-unpaired' });
        }
        this.registry.remove(device);
        this.events.record('unpaired', { device: device.id });
        if (!agent) {
            return;
        }
        this.sendAgent(agent, { type: 'device-unpaired' });
        this.agents.delete(device.id);
        const made = this.registry.register({ name: device.name, platform: device.platform });
        agent.device = made.device;
        this.agents.set(made.device.id, agent);
        this.events.record('agent-hello', { conn: agent.id, device: made.device.id, name: device.name,
            platform: device.platform, outcome: 'registered after unpairing', code: made.device.code });
        this.sendAgent(agent, {
            type: 'device-registered', device_secret: made.secret, device_id: made.device.id,
            pairing_code: made.device.code, expires_at: new Date(made.device.codeExpiresAt).toISOString(),
        });
        this.scheduleRenewal(agent);
    }

    shutdown(device) {
        const agent = this.agents.get(device.id);
        if (!agent) {
            return false;
        }
        this.sendAgent(agent, { type: 'device-shutdown' });
        const viewer = this.viewers.get(device.id);
        if (viewer) {
            this.finishViewer(viewer, 'device shut down', { type: 'device-shutdown' });
        }
        return true;
    }

    // Test control: any message, as it stands, to a device's agent.
    sendRaw(deviceId, message) {
        const agent = this.agents.get(deviceId);
        if (!agent) {
            return false;
        }
        this.sendAgent(agent, message);
        return true;
    }

    // Closes every socket politely, and ends the ones that have not answered within graceMs.
    async close(graceMs = 1000) {
        clearInterval(this.heartbeat);
        for (const conn of this.agents.values()) {
            clearTimeout(conn.renewTimer);
        }
        for (const ws of this.sockets) {
            ws.close(1001, 'site shutting down');
        }
        const deadline = Date.now() + graceMs;
        while (this.sockets.size && Date.now() < deadline) {
            await new Promise((resolve) => setTimeout(resolve, 20));
        }
        for (const ws of this.sockets) {
            ws.terminate();
        }
    }
}

module.exports = { Hub, cleanText, candidateInit, description, rtcConfiguration };
