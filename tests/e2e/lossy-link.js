'use strict';
// A lossy, slow link in front of a UDP server, for the end-to-end tests (the kernel here has no
// netem): every datagram between a client and the server, in either direction, is dropped with
// the given chance or else passed on after the given delay. Each client gets its own socket
// towards the server, so the server sees one peer per client as through a NAT.
//   node lossy-link.js LISTEN_ADDRESS SERVER_ADDRESS:PORT DELAY_MS LOSS
// Prints {"port": N} once it listens, and the datagrams passed and dropped each way when it
// ends (SIGTERM).

const dgram = require('node:dgram');

const [listenAddress, server, delayArg, lossArg] = process.argv.slice(2);
const [serverAddress, serverPort] = [server.slice(0, server.lastIndexOf(':')), Number(server.slice(server.lastIndexOf(':') + 1))];
const delayMs = Number(delayArg);
const loss = Number(lossArg);
const counts = { toServer: { passed: 0, dropped: 0 }, toClient: { passed: 0, dropped: 0 } };

function pass(count, send) {
    if (Math.random() < loss) {
        count.dropped++;
        return;
    }
    count.passed++;
    setTimeout(send, delayMs);
}

const front = dgram.createSocket('udp4');
const backs = new Map();  // client address:port -> its socket towards the server
front.on('message', (message, client) => {
    const key = `${client.address}:${client.port}`;
    let back = backs.get(key);
    if (!back) {
        back = dgram.createSocket('udp4');
        back.bind(0, listenAddress);
        back.on('message', (reply) => pass(counts.toClient, () => front.send(reply, client.port, client.address)));
        backs.set(key, back);
    }
    pass(counts.toServer, () => back.send(message, serverPort, serverAddress));
});
front.bind(0, listenAddress, () => process.stdout.write(JSON.stringify({ port: front.address().port }) + '\n'));
process.on('SIGTERM', () => {
    process.stdout.write(JSON.stringify(counts) + '\n', () => process.exit(0));
});
