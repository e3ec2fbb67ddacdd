'use strict';
// The network around an end-to-end session, inside the tests' namespace (scripts/netns-run):
// the TURN relay the agent's compiled-in configuration names, made real with coturn and the
// names mapped to it; UDP to it blocked; and a lossy, slow link for the viewer.

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const w = require('./world.js');

// The veth end the relay listens on; the other end (10.200.0.1) is for the lossy link.
const relayAddress = '10.200.0.2';
const linkAddress = '10.200.0.1';
const realm = 'corvane.example';

// The relay settings compiled into the agent under test (its build's cache).
function agentRelaySettings(agentExe) {
    const cache = fs.readFileSync(path.join(path.dirname(agentExe), '..', 'CMakeCache.txt'), 'utf8');
    const value = (name) => (cache.match(new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm')) || [])[1] || '';
    return {
        stunHost: value('AGENT_STUN_HOST'),
        relayHost: value('AGENT_RELAY_HOST'),
        username: value('AGENT_TURN_USERNAME'),
        credential: value('AGENT_TURN_CREDENTIAL'),
    };
}

// coturn on every port the agent's ICE entries name (STUN on 19302; STUN and TURN over UDP on
// 80, TURN over UDP and TCP on 443), one process a port: coturn takes a second port only with
// a second address. users: { name: password }, long-term credentials; the keys go in
// precomputed, so an empty password is a password like any other.
class Relay {
    static async start({ users, ports = [19302, 80, 443] }) {
        const dir = w.tempDir('corvane-e2e-relay-');
        const lines = new w.Lines();
        const children = ports.map((port, i) => {
            const args = ['-n', '--no-cli', '--no-tls', '--no-dtls', '--log-file', 'stdout', '--simple-log',
                '-L', relayAddress, '-E', relayAddress, '-p', String(port),
                '--min-port', String(50000 + i * 1000), '--max-port', String(50999 + i * 1000),
                '--userdb', path.join(dir, `users-${port}.db`), '--pidfile', path.join(dir, `${port}.pid`),
                '-a', '-r', realm];
            for (const [name, password] of Object.entries(users)) {
                const key = crypto.createHash('md5').update(`${name}:${realm}:${password}`).digest('hex');
                args.push('-u', `${name}:0x${key}`);
            }
            const child = spawn('turnserver', args, { stdio: ['ignore', 'pipe', 'pipe'] });
            lines.follow(child.stdout, `[${port}] `);
            lines.follow(child.stderr, `[${port}] `);
            return child;
        });
        const relay = new Relay(children, lines, dir);
        await w.until('the relay to listen', () => ports.every((port) => listening(port)), { timeoutMs: 10_000, everyMs: 50 })
            .catch(async (err) => {
                await relay.stop();
                throw new Error(`${err.message}:\n${lines.text()}`);
            });
        return relay;
    }

    constructor(children, lines, dir) {
        this.children = children;
        this.lines = lines;
        this.dir = dir;
    }

    async stop() {
        await Promise.all(this.children.map((c) => stopChildQuietly(c)));
        fs.rmSync(this.dir, { recursive: true, force: true });
    }
}

function listening(port) {
    const out = (args) => execFileSync('ss', [...args, `sport = :${port}`], { encoding: 'utf8' }).trim();
    return out(['-Hlnu']) !== '' && out(['-Hlnt']) !== '';
}

async function stopChildQuietly(child) {
    if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await new Promise((resolve) => child.once('exit', resolve));
    }
}

// /etc/hosts with `names` on `address`, in this namespace's own mounts; resolves with a function
// that puts the file back.
function mapHosts(names, address) {
    if (process.env.CORVANE_TEST_NETNS !== '1') {
        throw new Error('only inside the tests\' namespace (scripts/netns-run) may /etc/hosts change');
    }
    const file = path.join(w.tempDir('corvane-e2e-hosts-'), 'hosts');
    fs.writeFileSync(file, `${fs.readFileSync('/etc/hosts', 'utf8')}\n${address} ${names.join(' ')}\n`);
    execFileSync('mount', ['--bind', file, '/etc/hosts']);
    return () => {
        execFileSync('umount', ['/etc/hosts']);
        fs.rmSync(path.dirname(file), { recursive: true, force: true });
    };
}

// Refuses UDP to the relay's ports, so only TURN over TCP reaches it; returns the undo. Refused
// rather than dropped, so the browser's allocations over UDP fail at once instead of retrying.
function blockUdpToRelay(ports = [19302, 80, 443]) {
    const table = 'corvane_e2e_block';
    execFileSync('nft', ['-f', '-'], {
        input: `table inet ${table} {\n chain out {\n  type filter hook output priority 0;\n` +
            `  ip daddr ${relayAddress} udp dport { ${ports.join(', ')} } reject\n }\n}\n`,
    });
    return () => execFileSync('nft', ['delete', 'table', 'inet', table]);
}

// lossy-link.js in front of the relay's port 80, listening on the other veth end.
class LossyLink {
    static async start({ delayMs, loss, to = `${relayAddress}:80` }) {
        const child = spawn(process.execPath, [path.join(__dirname, 'lossy-link.js'), linkAddress, to, String(delayMs), String(loss)],
            { stdio: ['ignore', 'pipe', 'inherit'] });
        const lines = new w.Lines();
        lines.follow(child.stdout);
        const { line } = await lines.wait(/"port"/, { timeoutMs: 10_000 });
        return Object.assign(new LossyLink(child, lines), { port: JSON.parse(line).port });
    }

    constructor(child, lines) {
        this.child = child;
        this.lines = lines;
    }

    get url() {
        return `turn:${linkAddress}:${this.port}`;
    }

    // The datagrams passed and dropped each way.
    async stop() {
        const after = this.lines.count;
        this.child.kill('SIGTERM');
        const { line } = await this.lines.wait(/toServer/, { after, timeoutMs: 5000 });
        return JSON.parse(line);
    }
}

module.exports = { relayAddress, agentRelaySettings, Relay, mapHosts, blockUdpToRelay, LossyLink };
