#!/usr/bin/env node
'use strict';
// What registering many devices costs the site: N agents (default 5,000), each on its own
// connection, say hello without a secret. The site runs in a child process of its own, so its
// CPU time is apart from the agents' TLS; prints the wall time until every agent has its answer
// and devices.json holds them all, and the CPU time the site spent. A figure, not a test.
//
//   node site/bench/registrations.js [N] [concurrent connections, default 20]

const { fork } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('../test/helpers');

async function runSite() {
    // The bench registers from one address far faster than anyone may: no limit here.
    const site = await h.startSite({ registrationLimit: null });
    process.send({ url: site.url, stateDir: site.stateDir });
    process.on('message', async () => {
        const before = Date.now();
        await site.close();
        const cpu = process.cpuUsage();
        process.send({ cpuS: (cpu.user + cpu.system) / 1e6, closeMs: Date.now() - before });
        process.exit(0);
    });
}

async function main() {
    const total = Number(process.argv[2] || 5000);
    const parallel = Number(process.argv[3] || 20);
    const child = fork(__filename, ['--site']);
    const message = () => new Promise((resolve) => child.once('message', resolve));
    const info = await message();
    const site = { url: info.url, ca: fs.readFileSync(path.join(info.stateDir, 'ca.pem')) };
    const file = path.join(info.stateDir, 'devices.json');
    const started = process.hrtime.bigint();
    let next = 0;
    const worker = async () => {
        while (next < total) {
            next++;
            const { agent, answer } = await h.helloAgent(site, { name: `Bench ${next}` });
            if (answer.type !== 'device-registered') {
                throw new Error(`unexpected answer ${JSON.stringify(answer)}`);
            }
            await agent.close();
        }
    };
    await Promise.all(Array.from({ length: parallel }, worker));
    const answered = Number(process.hrtime.bigint() - started) / 1e9;
    const stored = () => {
        try {
            return JSON.parse(fs.readFileSync(file, 'utf8')).devices.length;
        } catch {
            return 0;
        }
    };
    while (stored() < total) {
        await h.sleep(5);
    }
    const written = Number(process.hrtime.bigint() - started) / 1e9;
    child.send('stop');
    const { cpuS } = await message();
    process.stdout.write(`[figure] ${total} registrations (${parallel} connections at a time): all answered after ` +
        `${answered.toFixed(1)} s, all in devices.json after ${written.toFixed(1)} s; the site's CPU: ${cpuS.toFixed(1)} s\n`);
}

(process.argv[2] === '--site' ? runSite() : main()).catch((err) => {
    process.stderr.write(`${err.stack}\n`);
    process.exit(1);
});
