'use strict';
// The viewer: answers the agent's offer, shows its screen, and sends the pointer and keyboard
// over the "input" data channel. The agent is the offerer and may send candidates before its
// offer, so the page keeps them until the offer is in.
//
// window.viewerState mirrors what the page shows, for whoever drives the page from a test.
(() => {
    const $ = (id) => document.getElementById(id);
    const video = $('screen');
    const deviceId = new URLSearchParams(location.search).get('device') || '';

    const state = {
        phase: 'connecting',
        message: '',
        deviceName: '',
        connectionState: 'new',
        iceConnectionState: 'new',
        inputOpen: false,
        inputSent: 0,
        codec: '',
        fps: null,
        kbps: null,
        rttMs: null,
        delayMs: null,          // capture to display, when the picture carries the test clock
        route: null,            // the selected candidate pair: { local, remote, protocol, relayProtocol }
        pictureShown: false,
        framesDecoded: 0,
        framesDropped: 0,
        packetsLost: 0,
        width: 0,
        height: 0,
        slow: false,            // the picture does not keep up (link.js says when)
        slowReason: null,
        ended: false,
    };
    window.viewerState = state;

    let socket = null;
    let pc = null;
    let channel = null;
    let remoteDescriptionSet = false;
    const earlyRemoteCandidates = [];
    let answerSent = false;
    const earlyLocalCandidates = [];
    let work = Promise.resolve();  // site messages are handled one after another, in order
    let statsTimer = null;
    let interruptedTimer = null;
    let channelClosedTimer = null;
    let lastSample = null;
    const heldKeys = new Map();     // code -> key, pressed here and not yet released
    const heldButtons = new Set();
    let lastPosition = { x: 0, y: 0 };
    let rtcConfiguration = { iceServers: [] };  // as the site hands it
    const delays = new clock.DelayWindow();
    const judge = new link.LinkJudge();

    function setStatus(phase, text) {
        state.phase = phase;
        state.message = text;
        $('status').textContent = text;
        document.body.dataset.phase = phase;
    }

    function sendSite(message) {
        if (socket && socket.readyState === WebSocket.OPEN) {
            socket.send(JSON.stringify(message));
        }
    }

    function sendInput(event) {
        if (channel && channel.readyState === 'open') {
            channel.send(JSON.stringify(event));
            state.inputSent++;
        }
    }

    // ---- signalling and the peer connection ----

    function ensurePeer() {
        if (pc) {
            return pc;
        }
        pc = new RTCPeerConnection(rtcConfiguration);
        pc.onicecandidate = (ev) => {
            if (!ev.candidate || !ev.candidate.candidate) {
                return;  // end of gathering needs no message
            }
            const candidate = ev.candidate.toJSON();
            if (answerSent) {
                sendSite({ type: 'ice-candidate', candidate });
            } else {
                earlyLocalCandidates.push(candidate);
            }
        };
        pc.ontrack = (ev) => {
            video.srcObject = ev.streams[0] || new MediaStream([ev.track]);
            video.play().catch(() => {});
            watchFrames();
        };
        pc.ondatachannel = (ev) => {
            if (ev.channel.label !== 'input') {
                return;
            }
            channel = ev.channel;
            channel.onopen = () => { state.inputOpen = true; };
            // The agent says why it ends a session through the site as it closes the peer
            // connection, and the channel's close can overtake that word: it gets a moment to
            // arrive. With none (its connection state failed, say), the close is all we learn.
            channel.onclose = () => {
                state.inputOpen = false;
                clearTimeout(channelClosedTimer);
                channelClosedTimer = setTimeout(() => {
                    if (!state.ended) {
                        finish('ended', 'The device ended the session.', true);
                    }
                }, 1000);
            };
            state.inputOpen = channel.readyState === 'open';
        };
        pc.onconnectionstatechange = () => {
            state.connectionState = pc.connectionState;
            $('stat-state').textContent = pc.connectionState;
            if (pc.connectionState === 'connected') {
                setConnected();
                video.focus();
            } else if (pc.connectionState === 'disconnected') {
                // The agent gives a session up as soon as it sees it disconnected, so waiting long
                // for it to come back is pointless.
                setStatus('interrupted', 'The connection is interrupted...');
                clearTimeout(interruptedTimer);
                interruptedTimer = setTimeout(() => {
                    if (pc.connectionState === 'disconnected') {
                        finish('failed', 'The connection to the device was lost.', true);
                    }
                }, 10_000);
            } else if (pc.connectionState === 'failed') {
                finish('failed', 'The connection to the device failed.', true);
            }
        };
        pc.oniceconnectionstatechange = () => { state.iceConnectionState = pc.iceConnectionState; };
        statsTimer = setInterval(() => { updateStats().catch(() => {}); }, 1000);
        return pc;
    }

    async function addCandidate(candidate) {
        try {
            await pc.addIceCandidate(candidate);
        } catch (err) {
            console.warn('could not add an ICE candidate of the device:', err.message);
        }
    }

    async function onOffer(sdp) {
        ensurePeer();
        await pc.setRemoteDescription(sdp);
        remoteDescriptionSet = true;
        for (const candidate of earlyRemoteCandidates.splice(0)) {
            await addCandidate(candidate);
        }
        await pc.setLocalDescription(await pc.createAnswer());
        sendSite({ type: 'sdp-answer', sdp: { type: pc.localDescription.type, sdp: pc.localDescription.sdp } });
        answerSent = true;
        for (const candidate of earlyLocalCandidates.splice(0)) {
            sendSite({ type: 'ice-candidate', candidate });
        }
        setStatus('connecting', 'Connecting to the device...');
    }

    const endings = {
        'consent-deny': ['denied', 'The person at the PC declined the connection.'],
        'session-end': ['ended', 'The session has ended.'],
        'replaced-by-new-viewer': ['replaced', 'Another viewer has taken over this device.'],
        'device-disconnected': ['offline', 'The device went offline.'],
        'device-unpaired': ['unpaired', 'The device was unpaired from this account.'],
        'device-shutdown': ['shutdown', 'The device was asked to shut down.'],
    };

    async function handle(message) {
        if (state.ended) {
            return;
        }
        switch (message.type) {
            case 'device':
                state.deviceName = String(message.name || '');
                if (message.rtcConfiguration && typeof message.rtcConfiguration === 'object') {
                    rtcConfiguration = message.rtcConfiguration;
                }
                $('device-name').textContent = state.deviceName;
                document.title = `${state.deviceName} - Corvane Remote`;
                break;
            case 'waiting-consent':
                setStatus('waiting', 'Waiting for the person at the PC to allow the connection...');
                break;
            case 'consent-allow':
                ensurePeer();
                setStatus('allowed', 'Allowed. Connecting...');
                break;
            case 'sdp-offer':
                await onOffer(message.sdp);
                break;
            case 'ice-candidate':
                if (remoteDescriptionSet) {
                    await addCandidate(message.candidate);
                } else {
                    earlyRemoteCandidates.push(message.candidate);
                }
                break;
            case 'error':
                finish('error', String(message.message || 'The website reported an error.'));
                break;
            case 'session-end':
                finish('ended', message.message
                    ? `The session has ended: ${String(message.message)}`
                    : endings['session-end'][1]);
                break;
            default:
                if (endings[message.type]) {
                    finish(...endings[message.type]);
                }
        }
    }

    // Ends the session on this page for good. tellSite: the end started here, so the site (and
    // through it the agent) hears "session-end".
    function finish(phase, text, tellSite = false) {
        if (state.ended) {
            return;
        }
        state.ended = true;
        releaseHeld();
        if (tellSite) {
            sendSite({ type: 'session-end' });
        }
        clearInterval(statsTimer);
        clearTimeout(interruptedTimer);
        clearTimeout(channelClosedTimer);
        if (pc) {
            pc.close();
            state.connectionState = 'closed';
            $('stat-state').textContent = 'closed';
        }
        if (socket) {
            socket.close(1000);
        }
        state.inputOpen = false;
        setStatus(phase, text);
        $('overlay-text').textContent = text;
        $('overlay').hidden = false;
        $('waiting-picture').hidden = true;
        $('end-session').disabled = true;
    }

    function connect() {
        if (!deviceId) {
            finish('error', 'No device was chosen.');
            return;
        }
        socket = new WebSocket(`wss://${location.host}/api/viewer/socket?device=${encodeURIComponent(deviceId)}`);
        socket.onmessage = (ev) => {
            let message;
            try {
                message = JSON.parse(ev.data);
            } catch {
                return;
            }
            work = work.then(() => handle(message)).catch((err) => {
                finish('error', `Could not set up the connection: ${err.message}`, true);
            });
        };
        socket.onclose = () => {
            work = work.then(() => finish('lost', 'The connection to the website was lost.'));
        };
    }

    // "Connected" never stands over a picture that does not keep up with the screen.
    function setConnected() {
        let text = state.pictureShown ? 'Connected. Click the picture to control the PC.'
            : 'Connected. Waiting for the picture...';
        if (state.slow) {
            text = state.slowReason === 'frozen'
                ? 'Connected, slow connection: the picture is frozen while it catches up.'
                : 'Connected, slow connection: the picture comes with few frames.';
        }
        setStatus('connected', text);
        document.body.dataset.link = state.slow ? 'slow' : 'ok';
    }

    // ---- the picture ----

    // Every frame shown: the first ends the wait for the picture, and each one's clock row, if
    // the picture has one, gives the delay from capture to display. Only the row is copied out.
    function watchFrames() {
        if (!('requestVideoFrameCallback' in video)) {
            video.addEventListener('loadeddata', () => firstFrame(), { once: true });
            return;
        }
        const canvas = document.createElement('canvas');
        const ctx = canvas.getContext('2d', { willReadFrequently: true });
        const onFrame = (now, meta) => {
            if (state.ended) {
                return;
            }
            const shownAt = performance.timeOrigin + (meta.expectedDisplayTime || now);
            judge.frame(performance.now());
            firstFrame();
            const geometry = clock.rowGeometry(video.videoWidth, video.videoHeight);
            if (geometry) {
                canvas.width = video.videoWidth;
                canvas.height = 1;
                ctx.drawImage(video, 0, geometry.y, video.videoWidth, 1, 0, 0, video.videoWidth, 1);
                const row = ctx.getImageData(0, 0, video.videoWidth, 1).data;
                delays.add(shownAt, clock.delayMs(clock.readRow(row, geometry), shownAt));
            }
            video.requestVideoFrameCallback(onFrame);
        };
        video.requestVideoFrameCallback(onFrame);
    }

    function firstFrame() {
        if (state.pictureShown) {
            return;
        }
        state.pictureShown = true;
        $('waiting-picture').hidden = true;
        if (state.phase === 'connected') {
            setConnected();
        }
    }

    // ---- statistics ----

    async function updateStats() {
        if (!pc || state.ended) {
            return;
        }
        const report = await pc.getStats();
        let inbound = null;
        let transport = null;
        let pair = null;
        report.forEach((s) => {
            if (s.type === 'inbound-rtp' && s.kind === 'video') {
                inbound = s;
            } else if (s.type === 'transport') {
                transport = s;
            }
        });
        if (transport && transport.selectedCandidatePairId) {
            pair = report.get(transport.selectedCandidatePairId);
        }
        if (!pair) {
            report.forEach((s) => {
                if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') {
                    pair = s;
                }
            });
        }
        const now = performance.now();
        if (inbound) {
            const frames = inbound.framesDecoded || 0;
            const bytes = inbound.bytesReceived || 0;
            if (lastSample && now > lastSample.time) {
                const seconds = (now - lastSample.time) / 1000;
                state.fps = (frames - lastSample.frames) / seconds;
                state.kbps = ((bytes - lastSample.bytes) * 8) / 1000 / seconds;
            }
            lastSample = { time: now, frames, bytes };
            state.framesDecoded = frames;
            state.framesDropped = inbound.framesDropped || 0;
            state.packetsLost = inbound.packetsLost || 0;
            judge.sample(now, { bytes, packetsLost: state.packetsLost, nackCount: inbound.nackCount || 0,
                pliCount: inbound.pliCount || 0 });
            state.width = inbound.frameWidth || video.videoWidth || 0;
            state.height = inbound.frameHeight || video.videoHeight || 0;
            const codec = inbound.codecId && report.get(inbound.codecId);
            state.codec = codec ? codec.mimeType : '';
        }
        if (pair && typeof pair.currentRoundTripTime === 'number') {
            state.rttMs = pair.currentRoundTripTime * 1000;
        }
        if (pair) {
            const local = report.get(pair.localCandidateId) || {};
            const remote = report.get(pair.remoteCandidateId) || {};
            state.route = { local: local.candidateType, remote: remote.candidateType, protocol: local.protocol,
                relayProtocol: local.relayProtocol || null };
        }
        state.delayMs = delays.median();
        // Without the frame callback the page does not see each frame, and judges nothing.
        if (state.pictureShown && 'requestVideoFrameCallback' in video) {
            const verdict = judge.verdict(now);
            if (verdict.slow !== state.slow || verdict.reason !== state.slowReason) {
                state.slow = verdict.slow;
                state.slowReason = verdict.reason;
                if (state.phase === 'connected') {
                    setConnected();
                }
            }
        }
        $('stat-fps').textContent = state.fps === null ? '- fps' : `${state.fps.toFixed(1)} fps`;
        $('stat-bitrate').textContent = state.kbps === null ? '- kbit/s' : `${Math.round(state.kbps)} kbit/s`;
        $('stat-rtt').textContent = state.rttMs === null ? '- ms' : `${state.rttMs.toFixed(1)} ms RTT`;
        $('stat-delay').hidden = state.delayMs === null;
        $('stat-delay').textContent = state.delayMs === null ? '- ms delay' : `${Math.round(state.delayMs)} ms delay`;
    }

    // ---- input ----

    function position(ev) {
        return picture.pictureFraction(ev.clientX, ev.clientY, video.getBoundingClientRect(), video.videoWidth, video.videoHeight);
    }

    // Whatever is held here is released on the PC too when this page stops seeing its release
    // (focus lost, page hidden, session ended); the agent itself never releases anything.
    function releaseHeld() {
        for (const [code, key] of heldKeys) {
            sendInput({ type: 'keyup', code, key });
        }
        heldKeys.clear();
        for (const button of heldButtons) {
            sendInput({ type: 'mouseup', x: lastPosition.x, y: lastPosition.y, button });
        }
        heldButtons.clear();
    }

    video.addEventListener('mousedown', (ev) => {
        ev.preventDefault();  // no drag of the element and no text selection
        video.focus();
        const p = position(ev);
        if (!p || !p.inside) {
            return;  // on a bar beside the picture: nothing on the PC is under the pointer
        }
        lastPosition = p;
        heldButtons.add(ev.button);
        sendInput({ type: 'mousedown', x: p.x, y: p.y, button: ev.button });
    });

    // On the window, so that a drag that leaves the picture still moves and releases on the PC.
    window.addEventListener('mouseup', (ev) => {
        if (!heldButtons.has(ev.button)) {
            return;
        }
        heldButtons.delete(ev.button);
        const p = position(ev) || lastPosition;
        lastPosition = p;
        sendInput({ type: 'mouseup', x: p.x, y: p.y, button: ev.button });
    });

    window.addEventListener('mousemove', (ev) => {
        const dragging = heldButtons.size > 0;
        if (ev.target !== video && !dragging) {
            return;
        }
        const p = position(ev);
        if (!p || (!p.inside && !dragging)) {
            return;
        }
        lastPosition = p;
        sendInput({ type: 'mousemove', x: p.x, y: p.y });
    });

    video.addEventListener('wheel', (ev) => {
        ev.preventDefault();
        // Lines and pages become pixels, the unit the browser uses by default.
        const scale = ev.deltaMode === 1 ? 40 : ev.deltaMode === 2 ? 800 : 1;
        sendInput({ type: 'wheel', deltaX: ev.deltaX * scale, deltaY: ev.deltaY * scale });
    }, { passive: false });

    video.addEventListener('contextmenu', (ev) => ev.preventDefault());

    video.addEventListener('keydown', (ev) => {
        if (!ev.code) {
            return;
        }
        ev.preventDefault();  // keys belong to the PC: no scrolling, no shortcuts of this page
        heldKeys.set(ev.code, ev.key);
        sendInput({ type: 'keydown', code: ev.code, key: ev.key });
    });

    video.addEventListener('keyup', (ev) => {
        if (!ev.code) {
            return;
        }
        ev.preventDefault();
        heldKeys.delete(ev.code);
        sendInput({ type: 'keyup', code: ev.code, key: ev.key });
    });

    // Keyboard focus stays on the picture unless the user moved it to a control of the page.
    video.addEventListener('blur', (ev) => {
        releaseHeld();
        if (!ev.relatedTarget) {
            setTimeout(() => {
                if (!state.ended && (document.activeElement === document.body || !document.activeElement)) {
                    video.focus();
                }
            }, 0);
        }
    });

    document.addEventListener('visibilitychange', () => {
        if (document.hidden) {
            releaseHeld();
        }
    });

    $('end-session').addEventListener('click', () => finish('ended', 'You ended the session.', true));

    connect();
})();
