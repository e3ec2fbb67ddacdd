'use strict';
// The site's own PKI: a local CA and a certificate for localhost that it signs. Both are made
// once per state directory with the openssl CLI and reused while they stay valid, so an agent
// that trusts ca.pem (through SSL_CERT_FILE, or a Wine prefix's Root store) keeps trusting the
// site across restarts.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { newCa, newLeaf, ensureSet } = require('./pki');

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

function ensureCertificates(dir) {
    ensureSet(dir, {
        config: opensslConfig,
        names: ['ca', 'server'],
        pairs: [['server', 'ca']],
        build(work) {
            newCa(work, 'ca', '/CN=Corvane Remote Local Site CA');
            newLeaf(work, 'server', 'ca', '/CN=localhost', 'leaf');
        },
    });
}

// The base64 SHA-256 of the leaf's public key: what Chromium's
// --ignore-certificate-errors-spki-list takes to accept exactly this certificate.
function spkiHash(certPem) {
    const der = new crypto.X509Certificate(certPem).publicKey.export({ type: 'spki', format: 'der' });
    return crypto.createHash('sha256').update(der).digest('base64');
}

function loadCertificates(dir) {
    ensureCertificates(dir);
    const read = (file) => fs.readFileSync(path.join(dir, file));
    const cert = read('server.pem');
    return {
        caPath: path.resolve(dir, 'ca.pem'),
        cert,
        key: read('server-key.pem'),
        ca: read('ca.pem'),
        spki: spkiHash(cert),
    };
}

module.exports = { loadCertificates, spkiHash };
