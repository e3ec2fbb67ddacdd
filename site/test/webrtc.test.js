'use strict';
// Runs netns/webrtc-session.js inside a network namespace of its own: a veth pair on private
// addresses and a default route, which is what Chromium needs to gather candidates, and nothing
// that reaches the machine's own network.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');

const setup = [
    'ip link set lo up',
    'ip link add v0 type veth peer name v1',
    'ip addr add 10.200.0.1/24 dev v0',
    'ip addr add 10.200.0.2/24 dev v1',
    'ip link set v0 up',
    'ip link set v1 up',
    'ip route add default via 10.200.0.2 dev v0',
].join(' && ');

test('a WebRTC session through the site, in a network namespace', { timeout: 240_000 }, async (t) => {
    const inner = path.join(__dirname, 'netns', 'webrtc-session.js');
    const args = [...(process.getuid() === 0 ? [] : ['--map-root-user']), '--net', 'sh', '-c',
        `${setup} && exec "$0" --test --test-reporter=tap "$1"`, process.execPath, inner];
    // Without the runner's own marker, which would make the inner runner report to this one.
    const env = { ...process.env, CORVANE_IN_NETNS: '1' };
    delete env.NODE_TEST_CONTEXT;
    const child = spawn('unshare', args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const code = await new Promise((resolve) => child.on('close', resolve));
    for (const line of output.split('\n').filter((l) => /^\s+(not )?ok \d+ - /.test(l))) {
        t.diagnostic(line.trim());
    }
    assert.equal(code, 0, `the session in the namespace failed:\n${output}`);
    assert.match(output, /^# pass [1-9]/m, `no test ran in the namespace:\n${output}`);
});
