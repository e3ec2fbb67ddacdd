'use strict';
// A small pairing endpoint for the demo: it registers devices, issues pairing codes and
// recognises saved secrets the way the website does, and tells on its standard output what
// happens. Devices live in memory only.
//
//   node pairing-endpoint.js --state-dir DIR --port 8443 [--claim-after SECONDS]
//
// With --claim-after, a code is "entered on the website" that many seconds after it was shown.

const crypto = require('node:crypto');
const tls = require('node:tls');
const { loadCertificates } = require('./certs');
const ws = require('./websocket');

const args = new Map();
for (let i = 2; i < process.argv.length; i += 2) {
    args.set(process.argv[i], process.argv[i + 1]);
}
const stateDir = args.get('--state-dir') || '.';
const port = Number(args.get('--port') || 8443);
const claimAfter = args.has('--claim-after') ? Number(args.get('--claim-after')) : null;

const devices = new Map();  // secret -> { name, code, expires, claimed }
const codeAlphabet = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';

function say(text) {
    process.stdout.write(`[website] ${text}\n`);
}

// Enough of a secret to recognise it, never the whole of it.
function hint(secret) {
    return `${secret.slice(0, 4)}... (${secret.length} characters)`;
}

function freshCode(device) {
    device.code = Array.from(crypto.randomBytes(8), (b) => codeAlphabet[b % 32]).join('');
    device.expires = new Date(Date.now() + 15 * 60 * 1000);
}

function send(socket, message) {
    socket.write(ws.encodeFrame({ opcode: ws.opcodes.text, payload: Buffer.from(JSON.stringify(message)) }));
}

function scheduleClaim(socket, device) {
    if (claimAfter === null) {
        return;
    }
    setTimeout(() => {
        if (socket.destroyed || device.claimed) {
            return;
        }
        device.claimed = true;
        say(`the user entered ${device.code} on the website: device "${device.name}" is now paired`);
        send(socket, { type: 'device-claimed' });
    }, claimAfter * 1000);
}

function onHello(socket, hello) {
    const name = hello.device_name || '(no name)';
    let secret = hello.device_secret || '';
    let device = devices.get(secret);
    if (!device) {
        say(secret ? `hello from "${name}" (${hello.platform}) with an unknown secret ${hint(secret)}: registering it afresh`
                   : `hello from "${name}" (${hello.platform}) without a secret: registering a new device`);
        secret = crypto.randomBytes(24).toString('base64url');
        device = { name, claimed: false };
        freshCode(device);
        devices.set(secret, device);
        say(`-> device-registered with secret ${hint(secret)} and pairing code ${device.code}`);
        send(socket, { type: 'device-registered', device_secret: secret, pairing_code: device.code,
                       expires_at: device.expires.toISOString() });
        scheduleClaim(socket, device);
        return;
    }
    device.name = name;
    if (device.claimed) {
        say(`hello from "${name}" (${hello.platform}) with its saved secret ${hint(secret)}: known and paired`);
        say('-> device-ready, paired');
        send(socket, { type: 'device-ready', paired: true });
        return;
    }
    if (device.expires < new Date()) {
        freshCode(device);
    }
    say(`hello from "${name}" with its saved secret ${hint(secret)}: not paired yet, code ${device.code}`);
    send(socket, { type: 'device-ready', paired: false, pairing_code: device.code });
    scheduleClaim(socket, device);
}

function serve(socket) {
    const queue = new ws.ByteQueue();
    const parser = new ws.FrameParser(queue);
    let upgraded = false;
    socket.on('error', () => {});
    socket.on('close', () => upgraded && say('the agent disconnected'));
    socket.on('data', (chunk) => {
        queue.push(chunk);
        if (!upgraded) {
            const end = queue.indexOf('\r\n\r\n');
            if (end < 0) {
                return;
            }
            const head = ws.parseHead(queue.take(end + 4).toString('latin1'));
            const problem = ws.handshakeProblem(head);
            if (problem || head.target !== '/api/remote-devices/socket') {
                socket.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n');
                return;
            }
            socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                         `Sec-WebSocket-Accept: ${ws.acceptFor(head.headers.get('sec-websocket-key'))}\r\n\r\n`);
            upgraded = true;
            say('an agent connected');
        }
        let frames;
        try {
            frames = parser.parse();
        } catch {
            socket.destroy();
            return;
        }
        for (const frame of frames) {
            if (frame.opcode === ws.opcodes.close) {
                socket.end(ws.encodeFrame({ opcode: ws.opcodes.close, payload: frame.payload.subarray(0, 2) }));
            } else if (frame.opcode === ws.opcodes.text || frame.opcode === ws.opcodes.binary) {
                let message;
                try {
                    message = JSON.parse(frame.payload.toString('utf8'));
                } catch {
                    continue;
                }
                if (message && message.type === 'device-hello') {
                    onHello(socket, message);
                }
            }
        }
    });
}

const certs = loadCertificates(stateDir);
tls.createServer(certs.normal, serve).listen(port, '127.0.0.1', () => {
    say(`signalling endpoint listening on wss://localhost:${port}/api/remote-devices/socket`);
});
