'use strict';
// Sessions over a real network path: the agent's compiled-in relay made real with coturn in the
// tests' namespace, a viewer that may use relays only (over UDP, or over TCP when UDP to the
// relay is blocked), a wrong TURN credential, and a lossy, slow link for a minute. The viewer
// page's own figures are checked on the way.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, before, after, test } = require('node:test');

const w = require('./world.js');
const n = require('./network.js');
const d = w.driver;

describe('sessions through a TURN relay and over a lossy link', { concurrency: false }, () => {
    const config = w.configFromEnv();
    const figures = new w.Figures(config.figures);
    const agentRelay = n.agentRelaySettings(config.agent);
    const viewerUser = { username: 'viewer', credential: 'viewer-secret' };
    const relayUsers = (agentPassword) => ({ [agentRelay.username]: agentPassword, [viewerUser.username]: viewerUser.credential });
    // libnice 0.1.21 reads past an empty TURN password when the relay asks for the credential
    // (a heap-buffer-overflow in stun_agent_finish_message under ASan), so an agent built
    // without a credential is not pointed at the relay: only its viewers use it.
    const agentUsesRelay = agentRelay.credential !== '';
    const noAgentRelay = !agentUsesRelay && 'the agent under test was built without a TURN credential (AGENT_TURN_CREDENTIAL)';
    let relay;
    let unmapHosts;
    let world;
    let refusedLines = [];

    before(async () => {
        if (agentUsesRelay) {
            unmapHosts = n.mapHosts([agentRelay.relayHost, agentRelay.stunHost], n.relayAddress);
        }
        relay = await n.Relay.start({ users: relayUsers(agentRelay.credential) });
        world = await w.World.start(config, { name: 'network' });
        await world.pair();
        // The agent draws the pointer into the picture, and nothing here moves it: out of the
        // way of the colours and the clock row read off the picture, once for all.
        await world.parkPointer();
    });

    after(async () => {
        const stopped = world && await world.stop();
        await relay?.stop();
        unmapHosts?.();
        if (!stopped) {
            return;  // the world never started: before() has failed already
        }
        const { result, reports, logFile } = stopped;
        assert.deepEqual(reports, [], `the agent reported faults; its output is in ${logFile}`);
        assert.equal(result?.code, 0, `the agent ended with ${JSON.stringify(result)}; its output is in ${logFile}`);
    });

    // A session whose viewer makes its peer connection with `rtc`; the page once the picture
    // plays, and the route its viewer took once the page knows it.
    async function sessionWith(rtc) {
        assert.ok(await world.site.control.setViewerRtc(rtc));
        const page = await world.openViewer();
        const waiting = await page.locator('#waiting-picture');
        assert.equal(await waiting.isVisible(), true, 'the page waits visibly for the picture');
        assert.match(await waiting.textContent(), /^Waiting for the picture/);
        await world.allow();
        await d.waitForVideo(page);
        await w.waitForTestPicture(page, path.join(config.logs, 'network-viewer.png'));
        assert.equal(await waiting.isVisible(), false, 'the wait ends with the first frame');
        const st = await w.until('the page to know its route and figures', async () => {
            const s = await d.stats(page);
            return s.route && s.fps !== null && s.kbps !== null && s.rttMs !== null && s.delayMs !== null && s;
        }, { timeoutMs: 10_000 });
        return { page, st };
    }

    async function endSession(page) {
        await d.endSession(page);
        await world.agent.encoderGone({ timeoutMs: 10_000 });
        await page.close();
    }

    const relayOnly = (urls) => ({ iceServers: [{ urls, ...viewerUser }], iceTransportPolicy: 'relay' });

    test('a viewer on relays only gets the picture through TURN over UDP, and its page shows the figures', async () => {
        const { page, st } = await sessionWith(relayOnly([`turn:${n.relayAddress}:80`, `turn:${n.relayAddress}:443?transport=tcp`]));
        assert.equal(st.route.local, 'relay');
        assert.equal(st.route.relayProtocol, 'udp');
        assert.equal(st.message, 'Connected. Click the picture to control the PC.');
        // The bar as a person reads it.
        const bar = await page.locator('#stats').innerText();
        assert.match(bar, /\d+\.\d fps/);
        assert.match(bar, /\d+ kbit\/s/);
        assert.match(bar, /\d+\.\d ms RTT/);
        assert.match(bar, /\d+ ms delay/);
        figures.add('relayed over UDP: capture to display (page median)', st.delayMs, 'ms',
            `${st.fps.toFixed(1)} fps, ${st.kbps.toFixed(0)} kbit/s, RTT ${st.rttMs.toFixed(1)} ms, agent side ${st.route.remote}`);
        await endSession(page);
    });

    test('with UDP to the relay blocked, the relay-only viewer gets the picture through TURN over TCP', async () => {
        const unblock = n.blockUdpToRelay();
        try {
            const { page, st } = await sessionWith(relayOnly([`turn:${n.relayAddress}:80`, `turn:${n.relayAddress}:443?transport=tcp`]));
            assert.equal(st.route.local, 'relay');
            assert.equal(st.route.relayProtocol, 'tcp');
            figures.add('relayed over TCP: capture to display (page median)', st.delayMs, 'ms',
                `${st.fps.toFixed(1)} fps, RTT ${st.rttMs.toFixed(1)} ms, agent side ${st.route.remote}`);
            await endSession(page);
        } finally {
            unblock();
        }
    });

    test('with a wrong TURN credential the session goes on host candidates', { skip: noAgentRelay }, async () => {
        await relay.stop();
        relay = await n.Relay.start({ users: relayUsers(`not-${agentRelay.credential}`) });
        const mark = world.agent.lines.count;
        const { page, st } = await sessionWith({ iceServers: [] });
        assert.equal(st.route.local, 'host');
        assert.equal(st.route.remote, 'host');
        // The relay's refusal shows once the agent's gathering has given up on it.
        await world.agent.lines.wait(/no relayed candidate came from the TURN servers/, { after: mark, timeoutMs: 20_000 })
            .catch(() => {});
        await endSession(page);
        refusedLines = world.agent.lines.items.slice(mark).map((i) => i.line);
    });

    test('the agent\'s log tells of the refused TURN credential', { skip: noAgentRelay }, () => {
        assert.ok(refusedLines.some((l) => /no relayed candidate came from the TURN servers \(turn:.*\): the relay refused the credential or could not be reached/.test(l)),
            `the agent's lines during that session:\n${refusedLines.join('\n')}`);
    });

    test('over a link with 2 % loss and 20 ms each way, a minute-long session stays live', async () => {
        if (agentUsesRelay) {
            await relay.stop();
            relay = await n.Relay.start({ users: relayUsers(agentRelay.credential) });
        }
        const link = await n.LossyLink.start({ delayMs: 20, loss: 0.02 });
        let counts;
        try {
            const { page } = await sessionWith(relayOnly([link.url]));
            const capture = await w.captureLatencies(page, { ms: 60_000 });
            const st = await d.stats(page);
            assert.equal(st.phase, 'connected', `the session ended: ${st.message}`);
            // The one that runs, and the spare that takes over when the viewer asks for a key frame.
            assert.ok(world.agent.encoders().length <= 2, `encoders: ${world.agent.encoders()}`);
            assert.ok(capture.latencies.length > 300, `only ${capture.latencies.length} of ${capture.frames} frames readable in 60 s`);
            figures.add('lossy link: longest frozen picture', capture.longestFrozenMs, 'ms', '60 s, 2 % loss and 20 ms each way on the viewer\'s link');
            for (const p of [50, 95, 99]) {
                figures.add(`lossy link: capture to display p${p}`, w.percentile(capture.latencies, p), 'ms');
            }
            figures.add('lossy link: frames shown', capture.frames / 60, 'fps',
                `${capture.rejected} unreadable, ${st.packetsLost} packets lost, ${st.framesDropped} dropped, RTT ${st.rttMs?.toFixed(1)} ms`);
            await endSession(page);
        } finally {
            counts = await link.stop();
        }
        const dropped = (c) => `${c.dropped} of ${c.passed + c.dropped}`;
        figures.add('lossy link: datagrams dropped', 100 * (counts.toClient.dropped / (counts.toClient.passed + counts.toClient.dropped)), '%',
            `to the viewer ${dropped(counts.toClient)}, from it ${dropped(counts.toServer)}`);
    });
});
