'use strict';
// The devices the site knows: who they are (a hash of the device secret, never the secret),
// whether the account has claimed them, and the pairing code of those still waiting. Kept in
// devices.json in the state directory so that an agent's saved secret survives a restart.
// Writes of the file are coalesced (see save()), so a burst of changes costs a few writes of
// the whole file, not one each.

const crypto = require('node:crypto');
const fs = require('node:fs');

const codeAlphabet = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';  // 32 letters: no 0/O, 1/I
const codeLength = 8;
const forgetUnclaimedAfterMs = 7 * 24 * 3600 * 1000;

function secretHash(secret) {
    return crypto.createHash('sha256').update(secret, 'utf8').digest('hex');
}

// What a person may type for a code: any case, with spaces or dashes between groups.
function normaliseCode(text) {
    return typeof text === 'string' ? text.toUpperCase().replace(/[\s-]+/g, '') : '';
}

class DeviceRegistry {
    constructor({ file, codeTtlMs, now = Date.now }) {
        this.file = file;
        this.codeTtlMs = codeTtlMs;
        this.now = now;
        this.byId = new Map();
        this.bySecretHash = new Map();
        this.byCode = new Map();   // pending pairing code -> its unclaimed device
        this.writing = null;       // the write under way, if any
        this.dirty = false;        // changed since the write under way took its copy
        this.writes = 0;
        this.load();
    }

    load() {
        let records = [];
        try {
            records = JSON.parse(fs.readFileSync(this.file, 'utf8')).devices || [];
        } catch (err) {
            if (err.code !== 'ENOENT') {
                process.stderr.write(`[site] ignoring unreadable ${this.file}: ${err.message}\n`);
            }
        }
        const cutoff = this.now() - forgetUnclaimedAfterMs;
        for (const r of records) {
            if (typeof r.id === 'string' && typeof r.secretHash === 'string' && (r.claimed || r.lastSeen > cutoff)) {
                this.add(r);
            }
        }
    }

    // Marks the file out of date. At most one write is under way; when it ends, the latest
    // state is written again if anything changed meanwhile, so no change is lost and a burst
    // of changes is written together.
    save() {
        this.dirty = true;
        if (!this.writing) {
            this.writing = this.writeChanges();
        }
    }

    async writeChanges() {
        const tmp = `${this.file}.${process.pid}.tmp`;
        try {
            while (this.dirty) {
                this.dirty = false;
                const text = JSON.stringify({ devices: [...this.byId.values()] }, null, 1) + '\n';
                try {
                    await fs.promises.writeFile(tmp, text, { mode: 0o600 });
                    await fs.promises.rename(tmp, this.file);
                    this.writes++;
                } catch (err) {
                    // Still out of date: the next change (or flush) tries again.
                    this.dirty = true;
                    process.stderr.write(`[site] could not write ${this.file}: ${err.message}\n`);
                    return;
                }
            }
        } finally {
            this.writing = null;
        }
    }

    // Resolves once the file holds every change made before the call (the site's shutdown).
    async flush() {
        while (this.writing) {
            await this.writing;
        }
        if (this.dirty) {
            this.writing = this.writeChanges();
            await this.writing;
        }
    }

    add(device) {
        this.byId.set(device.id, device);
        this.bySecretHash.set(device.secretHash, device);
        if (!device.claimed && device.code) {
            this.byCode.set(device.code, device);
        }
    }

    get(id) {
        return this.byId.get(id) || null;
    }

    findBySecret(secret) {
        return (secret && this.bySecretHash.get(secretHash(secret))) || null;
    }

    claimedDevices() {
        return [...this.byId.values()].filter((d) => d.claimed);
    }

    // A new, unclaimed device with a fresh secret and code; the secret is returned once and
    // only its hash is kept.
    register({ name, platform }) {
        const secret = crypto.randomBytes(32).toString('base64url');
        const device = {
            id: crypto.randomBytes(9).toString('base64url'),
            secretHash: secretHash(secret),
            name,
            platform,
            claimed: false,
            code: '',
            codeExpiresAt: 0,
            lastSeen: this.now(),
        };
        this.issueCode(device);
        this.add(device);
        this.save();
        return { device, secret };
    }

    issueCode(device) {
        this.byCode.delete(device.code);
        do {
            device.code = Array.from(crypto.randomBytes(codeLength), (b) => codeAlphabet[b % 32]).join('');
        } while (this.byCode.has(device.code));
        device.codeExpiresAt = this.now() + this.codeTtlMs;
        this.byCode.set(device.code, device);
    }

    codeExpired(device) {
        return device.codeExpiresAt <= this.now();
    }

    // Gives an unclaimed device a fresh code when its old one has lapsed; true when it did.
    renewCodeIfExpired(device) {
        if (device.claimed || !this.codeExpired(device)) {
            return false;
        }
        this.issueCode(device);
        this.save();
        return true;
    }

    // The unclaimed device that a typed code names: { device, expired } or null.
    findByCode(text) {
        const code = normaliseCode(text);
        if (code.length !== codeLength) {
            return null;
        }
        const device = this.byCode.get(code);
        return device ? { device, expired: this.codeExpired(device) } : null;
    }

    claim(device) {
        this.byCode.delete(device.code);
        device.claimed = true;
        device.code = '';
        device.codeExpiresAt = 0;
        this.save();
    }

    remove(device) {
        this.byId.delete(device.id);
        this.bySecretHash.delete(device.secretHash);
        if (this.byCode.get(device.code) === device) {
            this.byCode.delete(device.code);
        }
        this.save();
    }

    seen(device, { name, platform }) {
        device.name = name;
        device.platform = platform;
        device.lastSeen = this.now();
        this.save();
    }
}

module.exports = { DeviceRegistry, normaliseCode, codeLength };
