'use strict';
// The signalling test server: a scriptable WebSocket endpoint (and proxies in front of it) for
// the tests of both transports. A test drives it over a control connection; see README.md.
//
//   node server.js --state-dir DIR
//
// Prints {"control": PORT, "ca": "/abs/DIR/ca.pem"} as one line once it accepts control
// connections, and runs until it is stopped by a signal.

const fs = require('node:fs');
const net = require('node:net');
const tls = require('node:tls');
const { loadCertificates } = require('./certs.js');
const { startProxy } = require('./proxies.js');
const ws = require('./websocket.js');

const modes = new Set([
    'normal', 'refuse', 'stall', 'bad-accept', 'plain', 'untrusted-cert', 'wrong-host-cert',
]);

function log(message) {
    process.stderr.write(`${new Date().toISOString()} ${message}\n`);
}

function argument(name) {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : undefined;
}

function bytesOf(command, field, encoding) {
    return command[field] === undefined ? undefined : Buffer.from(String(command[field]), encoding);
}

// One accepted connection of a listener, from the TCP accept to its end.
class Client {
    constructor(session, raw, mode) {
        this.session = session;
        this.mode = mode;
        this.queue = new ws.ByteQueue();
        this.parser = new ws.FrameParser(this.queue);
        this.phase = 'head';  // head -> frames | stalled -> closed
        this.message = null;  // the fragments of a message still in progress
        this.closeSent = false;
        this.secure = false;
        this.socket = raw;

        const context = session.contextFor(mode);
        if (context) {
            this.socket = new tls.TLSSocket(raw, { isServer: true, secureContext: context });
            this.socket.once('secure', () => {
                this.secure = true;
            });
        }
        this.socket.on('error', (error) => {
            // A failed TLS handshake is what the negative tests look for: the client refused
            // the certificate. Errors after it only end the connection.
            if (context && !this.secure) {
                session.emit({ event: 'tls_error', reason: error.message });
            }
            this.socket.destroy();
        });
        this.socket.once('close', () => session.forget(this));
        this.socket.on('data', (chunk) => this.onData(chunk));
    }

    destroy() {
        this.socket.destroy();
    }

    write(bytes) {
        return new Promise((resolve, reject) => {
            if (this.socket.destroyed || !this.socket.writable) {
                reject(new Error('the client connection has ended'));
                return;
            }
            this.socket.write(bytes, (error) => (error ? reject(error) : resolve()));
        });
    }

    onData(chunk) {
        if (this.phase === 'stalled' || this.phase === 'closed') {
            return;
        }
        this.queue.push(chunk);
        if (this.phase === 'head') {
            this.readHead();
        }
        if (this.phase === 'frames') {
            this.readFrames();
        }
    }

    readHead() {
        const end = this.queue.indexOf('\r\n\r\n');
        if (end < 0) {
            if (this.queue.length > ws.maxHead) {
                this.reject('request head larger than 16 KiB');
            }
            return;
        }
        const text = this.queue.take(end + 4).toString('utf8');
        this.session.emit({ event: 'handshake', request: text });
        if (this.mode === 'stall') {
            this.phase = 'stalled';
            return;
        }
        const head = ws.parseHead(text);
        const problem = ws.handshakeProblem(head);
        if (problem) {
            this.reject(problem);
            return;
        }
        let key = head.headers.get('sec-websocket-key');
        if (this.mode === 'bad-accept') {
            key = key.split('').reverse().join('');  // well-formed, but for another key
        }
        this.socket.write('HTTP/1.1 101 Switching Protocols\r\n' +
            'Upgrade: websocket\r\n' +
            'Connection: Upgrade\r\n' +
            `Sec-WebSocket-Accept: ${ws.acceptFor(key)}\r\n\r\n`);
        this.phase = 'frames';
        this.session.current = this;
    }

    reject(problem) {
        this.session.emit({ event: 'violation', reason: problem });
        this.finish('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    }

    // Sends `bytes` and closes the connection, as a server does once it is done with a client:
    // not a half-close that would wait for the client to close its side first.
    finish(bytes) {
        this.phase = 'closed';
        this.closeSent = true;
        this.socket.end(bytes, () => this.socket.destroy());
    }

    readFrames() {
        let frames;
        try {
            frames = this.parser.parse();
        } catch (error) {
            this.fail(1002, error.message);
            return;
        }
        for (const frame of frames) {
            this.session.emit({
                event: 'frame',
                opcode: frame.opcode,
                fin: frame.fin,
                masked: frame.masked,
                rsv: frame.rsv,
                payload_b64: frame.payload.toString('base64'),
            });
            this.onFrame(frame);
            if (this.phase !== 'frames') {
                return;
            }
        }
    }

    // What a real server would accept from a client, and what it does with it.
    onFrame(frame) {
        const { opcode, fin, payload } = frame;
        const control = opcode >= 8;
        if (!frame.masked) {
            return this.fail(1002, 'a client frame without a mask');
        }
        if (frame.rsv !== 0) {
            return this.fail(1002, `reserved bits ${frame.rsv} set without an extension`);
        }
        if (![0, 1, 2, 8, 9, 10].includes(opcode)) {
            return this.fail(1002, `unknown opcode ${opcode}`);
        }
        if (control && (!fin || payload.length > 125)) {
            return this.fail(1002, `control frame ${opcode} fragmented or longer than 125 bytes`);
        }
        if (opcode === ws.opcodes.close) {
            return this.onClose(payload);
        }
        if (control) {
            return undefined;  // pings and pongs: reported, never answered
        }
        if (opcode === ws.opcodes.continuation && this.message === null) {
            return this.fail(1002, 'a continuation frame outside a fragmented message');
        }
        if (opcode !== ws.opcodes.continuation && this.message !== null) {
            return this.fail(1002, 'a new data frame inside a fragmented message');
        }
        if (opcode !== ws.opcodes.continuation) {
            this.message = { binary: opcode === ws.opcodes.binary, parts: [] };
        }
        this.message.parts.push(payload);
        if (!fin) {
            return undefined;
        }
        const { binary, parts } = this.message;
        this.message = null;
        const whole = Buffer.concat(parts);
        if (!binary && !isUtf8(whole)) {
            return this.fail(1007, 'a text message that is not UTF-8');
        }
        this.session.emit({ event: 'message', binary, payload_b64: whole.toString('base64') });
        return undefined;
    }

    onClose(payload) {
        if (payload.length === 1) {
            return this.fail(1002, 'a close frame with a one-byte payload');
        }
        // Our own close was answered, or the client closes first and we answer with its code.
        this.finish(this.closeSent ? undefined : ws.encodeFrame({
            opcode: ws.opcodes.close,
            payload: payload.subarray(0, 2),
        }));
        return undefined;
    }

    fail(code, reason) {
        this.session.emit({ event: 'violation', reason });
        this.finish(this.closeSent ? undefined
            : ws.encodeFrame({ opcode: ws.opcodes.close, payload: ws.closePayload(code) }));
    }
}

function isUtf8(bytes) {
    try {
        new TextDecoder('utf-8', { fatal: true }).decode(bytes);
        return true;
    } catch {
        return false;
    }
}

// One control connection and everything it opened; all of it ends with the connection, so
// tests never see each other's clients or events.
class Session {
    constructor(control, contexts) {
        this.control = control;
        this.contexts = contexts;
        this.listener = null;
        this.clients = new Set();
        this.current = null;  // the client that completed the last handshake
        this.servers = new Set();
        this.sockets = new Set();
        this.ended = false;
        this.pending = Promise.resolve();
    }

    emit(message) {
        if (!this.ended) {
            this.control.write(JSON.stringify(message) + '\n');
        }
    }

    contextFor(mode) {
        return {
            'normal': this.contexts.normal,
            'stall': this.contexts.normal,
            'bad-accept': this.contexts.normal,
            'untrusted-cert': this.contexts.untrusted,
            'wrong-host-cert': this.contexts.wrongHost,
        }[mode];
    }

    track(socket) {
        this.sockets.add(socket);
        socket.once('close', () => this.sockets.delete(socket));
        if (this.ended) {
            socket.destroy();
        }
    }

    trackServer(server) {
        this.servers.add(server);
    }

    forget(client) {
        this.clients.delete(client);
        if (this.current === client) {
            this.current = null;
        }
        this.emit({ event: 'disconnect' });
    }

    // Commands run one after another, so replies and the events they cause stay in order.
    onLine(line) {
        this.pending = this.pending.then(async () => {
            let command;
            try {
                command = JSON.parse(line);
            } catch {
                this.emit({ id: null, error: `not JSON: ${line}` });
                return;
            }
            try {
                this.emit({ id: command.id, ...(await this.run(command)) });
            } catch (error) {
                this.emit({ id: command.id, error: error.message });
            }
        });
    }

    async run(command) {
        switch (command.cmd) {
            case 'listen':
                return { port: await this.listen(command.mode ?? 'normal', command.port ?? 0) };
            case 'proxy':
                return { port: await startProxy(this, command.kind, command.user, command.pass) };
            case 'send': {
                const binary = bytesOf(command, 'binary_b64', 'base64');
                const text = bytesOf(command, 'text', 'utf8') ?? bytesOf(command, 'text_b64', 'base64');
                if ((binary === undefined) === (text === undefined)) {
                    throw new Error('send takes one of text, text_b64 and binary_b64');
                }
                await this.client().write(ws.encodeFrame({
                    opcode: binary ? ws.opcodes.binary : ws.opcodes.text,
                    payload: binary ?? text,
                }));
                return { ok: true };
            }
            case 'frame':
                // Any frame at all, for the tests of a client's reassembly and its checks.
                await this.client().write(ws.encodeFrame({
                    opcode: command.opcode,
                    fin: command.fin ?? true,
                    rsv: command.rsv ?? 0,
                    mask: command.mask ?? false,
                    payload: bytesOf(command, 'payload_b64', 'base64') ?? Buffer.alloc(0),
                }));
                return { ok: true };
            case 'ping':
                await this.client().write(ws.encodeFrame({
                    opcode: ws.opcodes.ping,
                    payload: bytesOf(command, 'payload', 'utf8') ??
                        bytesOf(command, 'payload_b64', 'base64') ?? Buffer.alloc(0),
                }));
                return { ok: true };
            case 'close': {
                const client = this.client();
                client.closeSent = true;
                await client.write(ws.encodeFrame({
                    opcode: ws.opcodes.close,
                    payload: ws.closePayload(command.code, command.reason ?? ''),
                }));
                return { ok: true };
            }
            case 'drop':
                this.client().destroy();
                return { ok: true };
            default:
                throw new Error(`unknown command "${command.cmd}"`);
        }
    }

    client() {
        if (this.current === null) {
            throw new Error('no client connected');
        }
        return this.current;
    }

    listen(mode, port) {
        if (!modes.has(mode)) {
            return Promise.reject(new Error(`unknown listen mode "${mode}"`));
        }
        this.closeListener();
        const server = net.createServer((raw) => {
            this.track(raw);
            raw.setNoDelay(true);
            this.emit({ event: 'connect' });
            if (mode === 'refuse') {
                raw.on('error', () => {});
                raw.once('close', () => this.emit({ event: 'disconnect' }));
                raw.destroy();
                return;
            }
            this.clients.add(new Client(this, raw, mode));
        });
        this.listener = server;
        return new Promise((resolve, reject) => {
            server.once('error', reject);
            server.listen(port, '127.0.0.1', () => resolve(server.address().port));
        });
    }

    closeListener() {
        if (this.listener) {
            this.listener.close();
            this.listener = null;
        }
        for (const client of this.clients) {
            client.destroy();
        }
    }

    end() {
        this.ended = true;
        this.closeListener();
        for (const server of this.servers) {
            server.close();
        }
        for (const socket of this.sockets) {
            socket.destroy();
        }
    }
}

function main() {
    const stateDir = argument('--state-dir');
    if (!stateDir) {
        process.stderr.write('usage: node server.js --state-dir DIR\n');
        process.exit(2);
    }
    fs.mkdirSync(stateDir, { recursive: true });
    const certificates = loadCertificates(stateDir);
    const contexts = {
        normal: tls.createSecureContext(certificates.normal),
        untrusted: tls.createSecureContext(certificates.untrusted),
        wrongHost: tls.createSecureContext(certificates.wrongHost),
    };

    const control = net.createServer((socket) => {
        socket.setNoDelay(true);
        socket.setEncoding('utf8');
        const session = new Session(socket, contexts);
        let buffered = '';
        socket.on('data', (text) => {
            buffered += text;
            let newline;
            while ((newline = buffered.indexOf('\n')) >= 0) {
                const line = buffered.slice(0, newline).trim();
                buffered = buffered.slice(newline + 1);
                if (line !== '') {
                    session.onLine(line);
                }
            }
        });
        socket.on('error', () => {});
        socket.once('close', () => session.end());
    });
    control.listen(0, '127.0.0.1', () => {
        process.stdout.write(JSON.stringify({
            control: control.address().port,
            ca: certificates.caPath,
        }) + '\n');
        log(`listening for control connections on 127.0.0.1:${control.address().port}`);
    });

    for (const signal of ['SIGTERM', 'SIGINT']) {
        process.on(signal, () => process.exit(0));
    }
    // Sessions are independent: one test's broken connection must not end every other test's.
    process.on('uncaughtException', (error) => log(`uncaught: ${error.stack}`));
}

main();
