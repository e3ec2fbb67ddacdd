'use strict';
// Runs in a browser page as the agent's half of a session: offers an H.264 video of four
// coloured quadrants and an "input" data channel, sends its candidates the way the agent does
// (media identification "0", index 0, no user-name fragment), and lets the first one leave
// before the offer. toSite() is the page's way to the fake agent's signalling socket.
window.fakeAgent = {
    inputs: [],
    localCandidates: [],
    pc: null,

    draw(ctx, tick) {
        const w = ctx.canvas.width;
        const h = ctx.canvas.height;
        ctx.fillStyle = '#ff0000';
        ctx.fillRect(0, 0, w / 2, h / 2);
        ctx.fillStyle = '#00ff00';
        ctx.fillRect(w / 2, 0, w / 2, h / 2);
        ctx.fillStyle = '#0000ff';
        ctx.fillRect(0, h / 2, w / 2, h / 2);
        ctx.fillStyle = '#ffffff';
        ctx.fillRect(w / 2, h / 2, w / 2, h / 2);
        // A small moving mark in the middle keeps frames coming.
        ctx.fillStyle = tick % 2 ? '#000000' : '#808080';
        ctx.fillRect(w / 2 - 4, h / 2 - 4, 8, 8);
    },

    async start(width, height) {
        this.stop();
        this.localCandidates = [];
        const canvas = document.createElement('canvas');
        canvas.width = width;
        canvas.height = height;
        document.body.append(canvas);
        const ctx = canvas.getContext('2d');
        let tick = 0;
        this.draw(ctx, tick);
        this.timer = setInterval(() => this.draw(ctx, ++tick), 66);
        const stream = canvas.captureStream(15);

        const pc = new RTCPeerConnection({ iceServers: [] });
        this.pc = pc;
        const transceiver = pc.addTransceiver(stream.getVideoTracks()[0], { direction: 'sendrecv', streams: [stream] });
        const h264 = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) =>
            c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine || ''));
        transceiver.setCodecPreferences(h264);
        const channel = pc.createDataChannel('input');
        channel.onmessage = (ev) => this.inputs.push(JSON.parse(ev.data));
        pc.onicecandidate = (ev) => {
            if (!ev.candidate || !ev.candidate.candidate) {
                return;
            }
            const candidate = { candidate: ev.candidate.candidate, sdpMid: '0', sdpMLineIndex: 0, usernameFragment: null };
            this.localCandidates.push(candidate);
            window.toSite({ type: 'ice-candidate', candidate });
        };
        await pc.setLocalDescription(await pc.createOffer());
        await new Promise((resolve) => {
            const check = () => (this.localCandidates.length ? resolve() : setTimeout(check, 20));
            check();
        });
        window.toSite({ type: 'sdp-offer', sdp: { type: 'offer', sdp: pc.localDescription.sdp } });
    },

    async answer(sdp) {
        await this.pc.setRemoteDescription(sdp);
    },

    async candidate(candidate) {
        await this.pc.addIceCandidate(candidate);
    },

    // Ends the session the way the agent does on its own: the peer connection closes, nothing
    // is said on the signalling socket.
    stop() {
        clearInterval(this.timer);
        if (this.pc) {
            this.pc.close();
            this.pc = null;
        }
    },
};
