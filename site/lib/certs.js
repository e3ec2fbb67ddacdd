'use strict';
// The site's own PKI: a local CA and a certificate for localhost that it signs. Both are made
// once per state directory with the openssl CLI and reused while they stay valid, so an agent
// that trusts ca.pem (through SSL_CERT_FILE, or a Wine prefix's Root store) keeps trusting the
// site across restarts.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const opensslConfig = `
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
`;

const names = { ca: 'ca.pem', caKey: 'ca-key.pem', cert: 'server.pem', key: 'server-key.pem' };

function openssl(args, cwd) {
    execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'], timeout: 60_000 });
}

// RSA rather than EC: the Windows agent runs its TLS through WinHTTP under Wine in the tests,
// and RSA is what every TLS stack there accepts.
function newKey(dir, file) {
    openssl(['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', file], dir);
    fs.chmodSync(path.join(dir, file), 0o600);
}

function make(dir) {
    fs.writeFileSync(path.join(dir, 'openssl.cnf'), opensslConfig);
    newKey(dir, names.caKey);
    openssl(['req', '-x509', '-new', '-config', 'openssl.cnf', '-extensions', 'ca', '-key', names.caKey,
        '-subj', '/CN=Corvane Remote Local Site CA', '-days', '3650', '-sha256', '-out', names.ca], dir);
    newKey(dir, names.key);
    openssl(['req', '-new', '-config', 'openssl.cnf', '-key', names.key, '-subj', '/CN=localhost',
        '-out', 'server.csr'], dir);
    // A random serial, so that a client caching certificates by issuer and serial never meets
    // two different certificates under one name after the state directory was remade.
    const serial = '0x' + crypto.randomBytes(12).toString('hex').replace(/^./, '1');
    openssl(['x509', '-req', '-in', 'server.csr', '-CA', names.ca, '-CAkey', names.caKey,
        '-set_serial', serial, '-days', '825', '-sha256', '-extfile', 'openssl.cnf', '-extensions', 'leaf',
        '-out', names.cert], dir);
}

// True when all four files are there, the leaf is signed by the CA and neither expires within a month.
function usable(dir) {
    try {
        const load = (name) => new crypto.X509Certificate(fs.readFileSync(path.join(dir, name)));
        const ca = load(names.ca);
        const leaf = load(names.cert);
        const soon = Date.now() + 30 * 24 * 3600 * 1000;
        const key = crypto.createPrivateKey(fs.readFileSync(path.join(dir, names.key)));
        fs.accessSync(path.join(dir, names.caKey), fs.constants.R_OK);
        return leaf.checkIssued(ca) && leaf.verify(ca.publicKey) && leaf.checkPrivateKey(key) &&
            Date.parse(leaf.validTo) > soon && Date.parse(ca.validTo) > soon;
    } catch {
        return false;
    }
}

function ensureCertificates(dir) {
    if (usable(dir)) {
        return;
    }
    // Made aside and moved in, so that an interrupted run never leaves a mixed set behind.
    const work = fs.mkdtempSync(path.join(dir, '.certs-'));
    try {
        make(work);
        for (const name of [names.caKey, names.key, names.cert, names.ca]) {
            fs.renameSync(path.join(work, name), path.join(dir, name));
        }
    } finally {
        fs.rmSync(work, { recursive: true, force: true });
    }
}

// The base64 SHA-256 of the leaf's public key: what Chromium's
// --ignore-certificate-errors-spki-list takes to accept exactly this certificate.
function spkiHash(certPem) {
    const der = new crypto.X509Certificate(certPem).publicKey.export({ type: 'spki', format: 'der' });
    return crypto.createHash('sha256').update(der).digest('base64');
}

function loadCertificates(dir) {
    ensureCertificates(dir);
    const cert = fs.readFileSync(path.join(dir, names.cert));
    return {
        caPath: path.resolve(dir, names.ca),
        cert,
        key: fs.readFileSync(path.join(dir, names.key)),
        ca: fs.readFileSync(path.join(dir, names.ca)),
        spki: spkiHash(cert),
    };
}

module.exports = { loadCertificates, spkiHash };
