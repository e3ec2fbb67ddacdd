#!/usr/bin/env node
'use strict';
// Starts the website stand-in.
//
//   node site/server.js --state-dir DIR [--port 8443] [--host 127.0.0.1] [--code-ttl SECONDS]
//                       [--test-control] [--forget-devices] [--quiet] [--viewer-rtc JSON]
//
// On first start in DIR it makes the local CA (DIR/ca.pem), the localhost certificate and the
// account's password (DIR/password, readable by the owner only). When it listens it writes
// DIR/site.json (address, CA, password file) and prints "[site] ready {...}" with the same JSON.
// --port 0 takes any free port. --test-control opens /__test/ for tests, guarded by the token
// in DIR/test-token. --forget-devices starts with no known device (DIR/devices.json removed).
// --viewer-rtc gives viewers an RTCConfiguration: {"iceServers": [...], "iceTransportPolicy"}.
// SIGINT or SIGTERM stops it.

const path = require('node:path');
const { createSite } = require('./lib/site');

function usage(message) {
    process.stderr.write(`${message}\nusage: server.js --state-dir DIR [--port N] [--host ADDR] ` +
        '[--code-ttl SECONDS] [--test-control] [--forget-devices] [--quiet] [--viewer-rtc JSON]\n');
    process.exit(2);
}

function parseArgs(argv) {
    const options = { port: 8443, host: '127.0.0.1', testControl: false, quiet: false };
    for (let i = 0; i < argv.length; i++) {
        const arg = argv[i];
        const value = () => {
            if (i + 1 >= argv.length) {
                usage(`${arg} needs a value`);
            }
            return argv[++i];
        };
        switch (arg) {
            case '--state-dir': options.stateDir = path.resolve(value()); break;
            case '--port': options.port = Number(value()); break;
            case '--host': options.host = value(); break;
            case '--code-ttl': options.codeTtlMs = Number(value()) * 1000; break;
            case '--test-control': options.testControl = true; break;
            case '--forget-devices': options.forgetDevices = true; break;
            case '--quiet': options.quiet = true; break;
            case '--viewer-rtc':
                try {
                    options.viewerRtcConfiguration = JSON.parse(value());
                } catch {
                    usage('--viewer-rtc must be JSON');
                }
                break;
            default: usage(`unknown argument ${arg}`);
        }
    }
    if (!options.stateDir) {
        usage('--state-dir is required');
    }
    if (!Number.isInteger(options.port) || options.port < 0 || options.port > 65535) {
        usage('--port must be a port number');
    }
    if (options.codeTtlMs !== undefined && !(options.codeTtlMs > 0)) {
        usage('--code-ttl must be a positive number of seconds');
    }
    return options;
}

async function main() {
    const options = parseArgs(process.argv.slice(2));
    const say = (line) => process.stdout.write(line + '\n');
    if (options.forgetDevices) {
        require('node:fs').rmSync(path.join(options.stateDir, 'devices.json'), { force: true });
    }
    const site = await createSite({ ...options, print: options.quiet ? null : say });
    say(`[site] ready ${JSON.stringify(site.info)}`);
    say(`[site] open ${site.info.devices_page} and sign in with the password in ${site.info.password_file}`);
    let stopping = false;
    const stop = async () => {
        if (stopping) {
            return;
        }
        stopping = true;
        await site.close();
        process.exit(0);
    };
    process.on('SIGINT', stop);
    process.on('SIGTERM', stop);
}

main().catch((err) => {
    process.stderr.write(`[site] could not start: ${err.message}\n`);
    process.exit(1);
});
