'use strict';
// Small local PKIs made with the openssl CLI, for the site and for the test signalling server:
// CAs, leaf certificates they sign, and a set that is made once per directory, reused while it
// stays whole and valid, and remade aside so that an interrupted run never leaves a mixed set.
// A certificate NAME lives in NAME.pem with its key in NAME-key.pem.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

function openssl(args, cwd) {
    execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'], timeout: 60_000 });
}

// RSA rather than EC: the Windows agent runs its TLS through WinHTTP under Wine in the tests,
// and RSA is what every TLS stack there accepts.
function newKey(dir, name) {
    const file = `${name}-key.pem`;
    openssl(['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', file], dir);
    fs.chmodSync(path.join(dir, file), 0o600);
}

// A self-signed CA with the openssl.cnf section `extensions`.
function newCa(dir, name, subject, extensions = 'ca') {
    newKey(dir, name);
    openssl(['req', '-x509', '-new', '-config', 'openssl.cnf', '-extensions', extensions, '-key',
        `${name}-key.pem`, '-subj', subject, '-days', '3650', '-sha256', '-out', `${name}.pem`], dir);
}

// A certificate signed by the CA `ca`, with the openssl.cnf section `extensions`.
function newLeaf(dir, name, ca, subject, extensions) {
    newKey(dir, name);
    openssl(['req', '-new', '-config', 'openssl.cnf', '-key', `${name}-key.pem`, '-subj', subject,
        '-out', `${name}.csr`], dir);
    // A random serial, so that a client caching certificates by issuer and serial never meets
    // two different certificates under one name after the directory was remade.
    const serial = '0x' + crypto.randomBytes(12).toString('hex').replace(/^./, '1');
    openssl(['x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.pem`, '-CAkey', `${ca}-key.pem`,
        '-set_serial', serial, '-days', '825', '-sha256', '-extfile', 'openssl.cnf',
        '-extensions', extensions, '-out', `${name}.pem`], dir);
}

// True when every certificate and key is there and each [leaf, ca] pair holds: the leaf is
// signed by the CA, matches its key, and neither expires within a month.
function usable(dir, names, pairs) {
    try {
        const read = (file) => fs.readFileSync(path.join(dir, file));
        for (const name of names) {
            fs.accessSync(path.join(dir, `${name}-key.pem`), fs.constants.R_OK);
        }
        const soon = Date.now() + 30 * 24 * 3600 * 1000;
        return pairs.every(([leafName, caName]) => {
            const leaf = new crypto.X509Certificate(read(`${leafName}.pem`));
            const ca = new crypto.X509Certificate(read(`${caName}.pem`));
            return leaf.checkIssued(ca) && leaf.verify(ca.publicKey) &&
                leaf.checkPrivateKey(crypto.createPrivateKey(read(`${leafName}-key.pem`))) &&
                Date.parse(leaf.validTo) > soon && Date.parse(ca.validTo) > soon;
        });
    } catch {
        return false;
    }
}

// Makes the certificates `names` in `dir` unless they are usable: build(work) makes them in a
// fresh directory that holds `config` as openssl.cnf, and they are moved in from there.
function ensureSet(dir, { config, names, pairs, build }) {
    if (usable(dir, names, pairs)) {
        return;
    }
    const work = fs.mkdtempSync(path.join(dir, '.certs-'));
    try {
        fs.writeFileSync(path.join(work, 'openssl.cnf'), config);
        build(work);
        // Keys before certificates: a reader that finds a certificate finds its key.
        for (const file of [...names.map((n) => `${n}-key.pem`), ...names.map((n) => `${n}.pem`)]) {
            fs.renameSync(path.join(work, file), path.join(dir, file));
        }
    } finally {
        fs.rmSync(work, { recursive: true, force: true });
    }
}

module.exports = { newCa, newLeaf, ensureSet };
