'use strict';
// The proxies a client may have to dial through: HTTP CONNECT and SOCKS5 (RFC 1928, with the
// username/password method of RFC 1929). Both tunnel to 127.0.0.1 only, so that no test can
// reach beyond this machine whatever a client asks for.

const net = require('node:net');
const { ByteQueue, maxHead, parseHead } = require('./websocket.js');

const realm = 'corvane-test';

// Where a proxy may tunnel to: "localhost" and 127.0.0.1, both meaning 127.0.0.1.
function localTarget(host) {
    const h = host.toLowerCase();
    return h === 'localhost' || h === '127.0.0.1';
}

// Splits "host:port" or "[v6]:port"; null when it is neither.
function splitTarget(text) {
    const m = /^(\[[^\]]*\]|[^:[\]]+):(\d{1,5})$/.exec(text);
    if (!m || Number(m[2]) < 1 || Number(m[2]) > 65535) {
        return null;
    }
    return { host: m[1], port: Number(m[2]) };
}

// Connects to 127.0.0.1:`port`, then hands over: what the client sent beyond its request goes
// first, and from then on both directions are piped untouched.
function tunnel(session, client, queue, port, onResult) {
    client.pause();
    client.removeAllListeners('data');
    const target = net.connect({ host: '127.0.0.1', port });
    session.track(target);
    target.setNoDelay(true);
    target.once('error', () => {
        onResult(null);
        client.destroy();
    });
    target.once('connect', () => {
        target.removeAllListeners('error');
        target.on('error', () => client.destroy());
        client.on('error', () => target.destroy());
        onResult(target);
        if (queue.length > 0) {
            target.write(queue.take(queue.length));
        }
        client.pipe(target);
        target.pipe(client);
    });
}

function serveHttp(session, client, user, pass) {
    const queue = new ByteQueue();
    const report = (fields) => session.emit({ event: 'proxy', kind: 'http', ...fields });
    const answer = (status, extra = '') => {
        client.write(`HTTP/1.1 ${status}\r\n${extra}Content-Length: 0\r\n\r\n`);
    };

    const onRequest = (text) => {
        const head = parseHead(text);
        const target = splitTarget(head.target);
        const base = { target: head.target, request: text };
        let auth = 'ok';
        if (user !== '') {
            const given = head.headers.get('proxy-authorization');
            const expected = 'Basic ' + Buffer.from(`${user}:${pass}`).toString('base64');
            auth = given === undefined ? 'missing' : given === expected ? 'ok' : 'bad';
        }
        if (head.method !== 'CONNECT' || head.malformed || target === null) {
            report({ ...base, auth, outcome: 'bad-request' });
            answer('400 Bad Request', 'Connection: close\r\n');
            client.end();
            return false;
        }
        if (auth !== 'ok') {
            // The connection stays open: a client may answer the challenge on it.
            report({ ...base, auth, outcome: 'denied' });
            answer('407 Proxy Authentication Required',
                `Proxy-Authenticate: Basic realm="${realm}"\r\n`);
            return true;
        }
        if (!localTarget(target.host)) {
            report({ ...base, auth, outcome: 'forbidden-target' });
            answer('403 Forbidden', 'Connection: close\r\n');
            client.end();
            return false;
        }
        tunnel(session, client, queue, target.port, (connected) => {
            report({ ...base, auth, outcome: connected ? 'tunnel' : 'unreachable' });
            if (connected) {
                client.write('HTTP/1.1 200 Connection established\r\n\r\n');
            } else {
                answer('502 Bad Gateway', 'Connection: close\r\n');
                client.end();
            }
        });
        return false;
    };

    client.on('data', (chunk) => {
        queue.push(chunk);
        for (;;) {
            // A request begins with its method. Anything else (a client that goes on with TLS
            // after a 407, as Wine's WinHTTP does) is answered at once, as a real proxy would,
            // instead of waiting for a blank line that never comes.
            if (queue.length > 0 && !/^[A-Za-z]/.test(queue.peek(1).toString('latin1'))) {
                report({ target: '', request: '', auth: 'missing', outcome: 'bad-request' });
                answer('400 Bad Request', 'Connection: close\r\n');
                client.removeAllListeners('data');
                client.end();
                client.resume();
                return;
            }
            const end = queue.indexOf('\r\n\r\n');
            if (end < 0) {
                if (queue.length > maxHead) {
                    client.destroy();
                }
                return;
            }
            if (!onRequest(queue.take(end + 4).toString('utf8'))) {
                return;
            }
        }
    });
}

const socksReply = {
    succeeded: 0x00,
    notAllowed: 0x02,
    refused: 0x05,
    commandNotSupported: 0x07,
    addressTypeNotSupported: 0x08,
};

function socksAnswer(code, port = 0) {
    const reply = Buffer.from([5, code, 0, 1, 0, 0, 0, 0, 0, 0]);
    if (code === socksReply.succeeded) {
        reply.set([127, 0, 0, 1], 4);
        reply.writeUInt16BE(port, 8);
    }
    return reply;
}

function serveSocks5(session, client, user, pass) {
    const queue = new ByteQueue();
    let state = 'greeting';
    let auth = 'ok';
    const report = (fields) =>
        session.emit({ event: 'proxy', kind: 'socks5', target: '', auth, ...fields });
    const refuse = (bytes, fields) => {
        report(fields);
        client.end(Buffer.from(bytes));
        state = 'done';
    };

    // Each step consumes its message once it is complete and says whether to go on.
    const steps = {
        greeting() {
            if (queue.length < 2 || queue.length < 2 + queue.peek(2)[1]) {
                return false;
            }
            const [version, count] = queue.take(2);
            const methods = [...queue.take(count)];
            if (version !== 5) {
                refuse([5, 0xff], { outcome: 'bad-request' });
                return false;
            }
            if (methods.includes(0x02) && (user !== '' || !methods.includes(0x00))) {
                client.write(Buffer.from([5, 0x02]));
                state = 'password';
            } else if (user === '' && methods.includes(0x00)) {
                client.write(Buffer.from([5, 0x00]));
                state = 'request';
            } else {
                auth = user === '' ? 'ok' : 'missing';
                refuse([5, 0xff], { outcome: 'denied' });
                return false;
            }
            return true;
        },
        password() {
            if (queue.length < 2) {
                return false;
            }
            const userLength = queue.peek(2)[1];
            if (queue.length < 3 + userLength) {
                return false;
            }
            const passLength = queue.peek(3 + userLength)[2 + userLength];
            if (queue.length < 3 + userLength + passLength) {
                return false;
            }
            const message = queue.take(3 + userLength + passLength);
            const givenUser = message.subarray(2, 2 + userLength).toString('utf8');
            const givenPass = message.subarray(3 + userLength).toString('utf8');
            // A proxy without a user takes any credentials the client offers.
            auth = user === '' || (message[0] === 1 && givenUser === user && givenPass === pass)
                ? 'ok' : 'bad';
            if (auth !== 'ok') {
                refuse([1, 0x01], { outcome: 'denied' });
                return false;
            }
            client.write(Buffer.from([1, 0x00]));
            state = 'request';
            return true;
        },
        request() {
            if (queue.length < 5) {
                return false;
            }
            const head = queue.peek(5);
            const addressLength = { 1: 4, 3: 1 + head[4], 4: 16 }[head[3]];
            if (addressLength === undefined) {
                refuse(socksAnswer(socksReply.addressTypeNotSupported), { outcome: 'bad-request' });
                return false;
            }
            if (queue.length < 4 + addressLength + 2) {
                return false;
            }
            const message = queue.take(4 + addressLength + 2);
            const address = message.subarray(4, 4 + addressLength);
            const port = message.readUInt16BE(4 + addressLength);
            let host;
            if (head[3] === 1) {
                host = [...address].join('.');
            } else if (head[3] === 3) {
                host = address.subarray(1).toString('utf8');
            } else {
                const groups = [];
                for (let i = 0; i < 16; i += 2) {
                    groups.push(address.readUInt16BE(i).toString(16));
                }
                host = `[${groups.join(':')}]`;
            }
            const target = `${host}:${port}`;
            if (message[0] !== 5 || message[1] !== 1) {
                refuse(socksAnswer(socksReply.commandNotSupported),
                    { target, outcome: 'bad-request' });
                return false;
            }
            if (!localTarget(host)) {
                refuse(socksAnswer(socksReply.notAllowed), { target, outcome: 'forbidden-target' });
                return false;
            }
            state = 'tunnel';
            tunnel(session, client, queue, port, (connected) => {
                report({ target, outcome: connected ? 'tunnel' : 'unreachable' });
                client.write(connected ? socksAnswer(socksReply.succeeded, connected.localPort)
                    : socksAnswer(socksReply.refused));
                if (!connected) {
                    client.end();
                }
            });
            return false;
        },
    };

    client.on('data', (chunk) => {
        queue.push(chunk);
        while (state in steps && steps[state]()) {
            // next step
        }
    });
}

// Starts a proxy of `kind` for `session`; resolves to its port.
function startProxy(session, kind, user, pass) {
    const serve = { http: serveHttp, socks5: serveSocks5 }[kind];
    if (serve === undefined) {
        return Promise.reject(new Error(`unknown proxy kind "${kind}"`));
    }
    const server = net.createServer((client) => {
        session.track(client);
        client.setNoDelay(true);
        client.on('error', () => {});
        serve(session, client, user ?? '', pass ?? '');
    });
    session.trackServer(server);
    return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, '127.0.0.1', () => resolve(server.address().port));
    });
}

module.exports = { startProxy };
