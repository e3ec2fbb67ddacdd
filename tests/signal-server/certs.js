'use strict';
// The test PKI: a CA the tests trust, a localhost certificate it signs, and the two certificates
// a client must refuse (one from a CA nobody trusts, one for another host name). Made once per
// state directory with the openssl CLI and reused while they stay valid and consistent.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const files = [
    'ca.pem', 'ca-key.pem',
    'server.pem', 'server-key.pem',
    'untrusted-ca.pem', 'untrusted-ca-key.pem',
    'untrusted.pem', 'untrusted-key.pem',
    'wrong-host.pem', 'wrong-host-key.pem',
];

const opensslConfig = `
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[localhost]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[wrong_host]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
`;

function openssl(args, cwd) {
    execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

function newKey(dir, name) {
    // RSA rather than EC: the Windows tests run WinHTTP under Wine, and RSA is what every
    // TLS stack there is sure to accept.
    openssl(['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', name], dir);
}

function newCa(dir, name, subject) {
    newKey(dir, `${name}-key.pem`);
    openssl(['req', '-x509', '-new', '-config', 'openssl.cnf', '-extensions', 'ca', '-key',
        `${name}-key.pem`, '-subj', subject, '-days', '3650', '-sha256', '-out', `${name}.pem`], dir);
}

function newLeaf(dir, name, ca, subject, extensions) {
    newKey(dir, `${name}-key.pem`);
    openssl(['req', '-new', '-config', 'openssl.cnf', '-key', `${name}-key.pem`, '-subj', subject,
        '-out', `${name}.csr`], dir);
    // A random serial: a client that caches certificates by issuer and serial must never see
    // two different certificates under one name after the directory was remade.
    const serial = '0x' + crypto.randomBytes(12).toString('hex').replace(/^./, '1');
    openssl(['x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.pem`, '-CAkey', `${ca}-key.pem`,
        '-set_serial', serial, '-days', '825', '-sha256', '-extfile', 'openssl.cnf',
        '-extensions', extensions, '-out', `${name}.pem`], dir);
}

// True when every file is there, each leaf is signed by its CA and none expires within a month.
function usable(dir) {
    try {
        const load = (name) => new crypto.X509Certificate(fs.readFileSync(path.join(dir, name)));
        const soon = Date.now() + 30 * 24 * 3600 * 1000;
        const pairs = [['server.pem', 'ca.pem'], ['wrong-host.pem', 'ca.pem'],
            ['untrusted.pem', 'untrusted-ca.pem']];
        for (const name of files) {
            fs.accessSync(path.join(dir, name), fs.constants.R_OK);
        }
        for (const [leafName, caName] of pairs) {
            const leaf = load(leafName);
            const ca = load(caName);
            if (!leaf.checkIssued(ca) || !leaf.verify(ca.publicKey) ||
                Date.parse(leaf.validTo) < soon || Date.parse(ca.validTo) < soon) {
                return false;
            }
        }
        return true;
    } catch {
        return false;
    }
}

function ensureCertificates(dir) {
    if (usable(dir)) {
        return;
    }
    // Made aside and moved in, so that a crash half-way never leaves a mixed set behind.
    const work = fs.mkdtempSync(path.join(dir, '.certs-'));
    try {
        fs.writeFileSync(path.join(work, 'openssl.cnf'), opensslConfig);
        newCa(work, 'ca', '/CN=Corvane Remote Test CA');
        newCa(work, 'untrusted-ca', '/CN=Corvane Remote Untrusted Test CA');
        newLeaf(work, 'server', 'ca', '/CN=localhost', 'localhost');
        newLeaf(work, 'untrusted', 'untrusted-ca', '/CN=localhost', 'localhost');
        newLeaf(work, 'wrong-host', 'ca', '/CN=wrong.example', 'wrong_host');
        for (const name of files) {
            fs.renameSync(path.join(work, name), path.join(dir, name));
        }
    } finally {
        fs.rmSync(work, { recursive: true, force: true });
    }
}

function loadCertificates(dir) {
    ensureCertificates(dir);
    const read = (name) => fs.readFileSync(path.join(dir, name));
    return {
        caPath: path.resolve(dir, 'ca.pem'),
        normal: { cert: read('server.pem'), key: read('server-key.pem') },
        untrusted: { cert: read('untrusted.pem'), key: read('untrusted-key.pem') },
        wrongHost: { cert: read('wrong-host.pem'), key: read('wrong-host-key.pem') },
    };
}

module.exports = { loadCertificates };
