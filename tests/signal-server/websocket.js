'use strict';
// The server side of RFC 6455, by hand: the tests must see every frame exactly as the client
// sent it (masking, fragmentation, flags), which no ready-made server would report.

const crypto = require('node:crypto');

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const maxHead = 16 * 1024;
// A test never sends more; a larger length means the parser lost its place in the stream.
const maxFramePayload = 256 * 1024 * 1024;

const opcodes = { continuation: 0, text: 1, binary: 2, close: 8, ping: 9, pong: 10 };

function acceptFor(key) {
    return crypto.createHash('sha1').update(key + GUID).digest('base64');
}

// Bytes as they arrive, without copying them into one growing buffer: a message of some
// megabytes arrives in many small reads.
class ByteQueue {
    constructor() {
        this.chunks = [];
        this.length = 0;
    }

    push(chunk) {
        if (chunk.length > 0) {
            this.chunks.push(chunk);
            this.length += chunk.length;
        }
    }

    // The first `n` bytes (n <= length) without removing them.
    peek(n) {
        if (this.chunks[0].length >= n) {
            return this.chunks[0].subarray(0, n);
        }
        const joined = Buffer.concat(this.chunks);
        this.chunks = [joined];
        return joined.subarray(0, n);
    }

    take(n) {
        const parts = [];
        let left = n;
        while (left > 0) {
            const first = this.chunks[0];
            if (first.length <= left) {
                parts.push(first);
                this.chunks.shift();
                left -= first.length;
            } else {
                parts.push(first.subarray(0, left));
                this.chunks[0] = first.subarray(left);
                left = 0;
            }
        }
        this.length -= n;
        return parts.length === 1 ? parts[0] : Buffer.concat(parts);
    }

    indexOf(text) {
        return this.length === 0 ? -1 : this.peek(this.length).indexOf(text);
    }
}

// Splits a byte stream into frames. parse() returns the complete frames so far; a frame whose
// header cannot be right throws, since nothing after it can be framed.
class FrameParser {
    constructor(queue) {
        this.queue = queue;
    }

    parse() {
        const frames = [];
        for (;;) {
            const q = this.queue;
            if (q.length < 2) {
                return frames;
            }
            const [b0, b1] = q.peek(2);
            let headerLength = 2;
            let length = b1 & 0x7f;
            if (length === 126) {
                headerLength += 2;
            } else if (length === 127) {
                headerLength += 8;
            }
            const masked = (b1 & 0x80) !== 0;
            if (masked) {
                headerLength += 4;
            }
            if (q.length < headerLength) {
                return frames;
            }
            const header = q.peek(headerLength);
            if (length === 126) {
                length = header.readUInt16BE(2);
            } else if (length === 127) {
                const big = header.readBigUInt64BE(2);
                if (big > BigInt(maxFramePayload)) {
                    throw new Error(`frame length ${big} is beyond any test's`);
                }
                length = Number(big);
            }
            if (q.length < headerLength + length) {
                return frames;
            }
            q.take(headerLength);
            const payload = Buffer.from(q.take(length));  // a copy: unmasked in place below
            if (masked) {
                const key = header.subarray(headerLength - 4, headerLength);
                for (let i = 0; i < payload.length; i++) {
                    payload[i] ^= key[i & 3];
                }
            }
            frames.push({
                fin: (b0 & 0x80) !== 0,
                rsv: (b0 >> 4) & 0x7,
                opcode: b0 & 0x0f,
                masked,
                payload,
            });
        }
    }
}

// One frame as a server sends it: never masked. `mask` exists only so that tests can make the
// server misbehave on purpose.
function encodeFrame({ opcode, fin = true, rsv = 0, payload = Buffer.alloc(0), mask = false }) {
    let header;
    const first = (fin ? 0x80 : 0) | ((rsv & 7) << 4) | (opcode & 0x0f);
    const maskBit = mask ? 0x80 : 0;
    if (payload.length < 126) {
        header = Buffer.from([first, maskBit | payload.length]);
    } else if (payload.length < 0x10000) {
        header = Buffer.alloc(4);
        header[0] = first;
        header[1] = maskBit | 126;
        header.writeUInt16BE(payload.length, 2);
    } else {
        header = Buffer.alloc(10);
        header[0] = first;
        header[1] = maskBit | 127;
        header.writeBigUInt64BE(BigInt(payload.length), 2);
    }
    if (!mask) {
        return Buffer.concat([header, payload]);
    }
    const key = crypto.randomBytes(4);
    const body = Buffer.from(payload);
    for (let i = 0; i < body.length; i++) {
        body[i] ^= key[i & 3];
    }
    return Buffer.concat([header, key, body]);
}

function closePayload(code, reason = '') {
    if (code === undefined || code === null) {
        return Buffer.alloc(0);
    }
    const payload = Buffer.alloc(2);
    payload.writeUInt16BE(code, 0);
    return Buffer.concat([payload, Buffer.from(reason, 'utf8')]);
}

// Parses an HTTP/1.1 request head ("GET / HTTP/1.1\r\nName: value\r\n...\r\n\r\n").
// Header names are lower-cased; repeated headers are joined with ", " as HTTP allows.
function parseHead(text) {
    const lines = text.split('\r\n');
    const [method = '', target = '', version = ''] = lines[0].split(' ');
    const headers = new Map();
    for (const line of lines.slice(1)) {
        if (line === '') {
            continue;
        }
        const colon = line.indexOf(':');
        if (colon <= 0) {
            return { method, target, version, headers, malformed: `header line "${line}"` };
        }
        const name = line.slice(0, colon).trim().toLowerCase();
        const value = line.slice(colon + 1).trim();
        headers.set(name, headers.has(name) ? `${headers.get(name)}, ${value}` : value);
    }
    return { method, target, version, headers, malformed: null };
}

function hasToken(value, token) {
    return (value || '').split(',').some((t) => t.trim().toLowerCase() === token);
}

// Why `head` is no valid opening handshake, or null when it is one.
function handshakeProblem(head) {
    if (head.malformed) {
        return `malformed ${head.malformed}`;
    }
    // HTTP/1.1 servers must also take the absolute form "https://host/path" (some clients,
    // Wine's among them, send it inside a proxy tunnel).
    const absolute = /^https?:\/\/[^/]+(\/.*)?$/i.exec(head.target);
    if (absolute) {
        head.target = absolute[1] || '/';
    }
    if (head.method !== 'GET' || head.version !== 'HTTP/1.1' || !head.target.startsWith('/')) {
        return `request line "${head.method} ${head.target} ${head.version}"`;
    }
    const h = head.headers;
    if (!h.get('host')) {
        return 'no Host header';
    }
    if (!hasToken(h.get('upgrade'), 'websocket')) {
        return `Upgrade header "${h.get('upgrade') ?? ''}"`;
    }
    if (!hasToken(h.get('connection'), 'upgrade')) {
        return `Connection header "${h.get('connection') ?? ''}"`;
    }
    if (h.get('sec-websocket-version') !== '13') {
        return `Sec-WebSocket-Version "${h.get('sec-websocket-version') ?? ''}"`;
    }
    const key = h.get('sec-websocket-key') ?? '';
    if (!/^[A-Za-z0-9+/]{22}==$/.test(key)) {
        return `Sec-WebSocket-Key "${key}" is not 16 bytes in base64`;
    }
    return null;
}

module.exports = {
    opcodes, maxHead, acceptFor, ByteQueue, FrameParser, encodeFrame, closePayload, parseHead,
    handshakeProblem,
};
