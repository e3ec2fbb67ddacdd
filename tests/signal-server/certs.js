'use strict';
// The test PKI: a CA the tests trust, a localhost certificate it signs, and the two certificates
// a client must refuse (one from a CA nobody trusts, one for another host name). Made once per
// state directory with the openssl CLI and reused while they stay valid and consistent.

const fs = require('node:fs');
const path = require('node:path');
const { newCa, newLeaf, ensureSet } = require('../../site/lib/pki.js');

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

function ensureCertificates(dir) {
    ensureSet(dir, {
        config: opensslConfig,
        names: ['ca', 'untrusted-ca', 'server', 'untrusted', 'wrong-host'],
        pairs: [['server', 'ca'], ['wrong-host', 'ca'], ['untrusted', 'untrusted-ca']],
        build(work) {
            newCa(work, 'ca', '/CN=Corvane Remote Test CA');
            newCa(work, 'untrusted-ca', '/CN=Corvane Remote Untrusted Test CA');
            newLeaf(work, 'server', 'ca', '/CN=localhost', 'localhost');
            newLeaf(work, 'untrusted', 'untrusted-ca', '/CN=localhost', 'localhost');
            newLeaf(work, 'wrong-host', 'ca', '/CN=wrong.example', 'wrong_host');
        },
    });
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
