'use strict';
// The one local account: a password made at first start and kept in the state directory, and
// sign-in sessions held in memory (a restart of the site signs everybody out).

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const cookieName = '__Host-corvane_session';
const sessionLifetimeMs = 12 * 3600 * 1000;

function sha256(text) {
    return crypto.createHash('sha256').update(text).digest();
}

// Reads the password file, or makes it with a fresh random password. Only the owner may read it.
function loadPassword(file) {
    try {
        const text = fs.readFileSync(file, 'utf8').trim();
        if (text.length >= 12) {
            fs.chmodSync(file, 0o600);
            return text;
        }
    } catch (err) {
        if (err.code !== 'ENOENT') {
            throw err;
        }
    }
    const password = crypto.randomBytes(15).toString('base64url');
    const tmp = `${file}.${process.pid}.tmp`;
    fs.writeFileSync(tmp, password + '\n', { mode: 0o600 });
    fs.renameSync(tmp, file);
    return password;
}

class Account {
    constructor({ stateDir, now = Date.now }) {
        this.passwordFile = path.join(stateDir, 'password');
        this.passwordDigest = sha256(loadPassword(this.passwordFile));
        this.now = now;
        this.sessions = new Map();  // sessionKey(token) -> expiry in ms
    }

    // Comparing digests of equal length keeps the comparison's time independent of the guess.
    checkPassword(candidate) {
        return typeof candidate === 'string' &&
            crypto.timingSafeEqual(sha256(candidate), this.passwordDigest);
    }

    // What names a sign-in in memory and to the rest of the site: never the token itself.
    static sessionKey(token) {
        return sha256(token).toString('hex');
    }

    newSession() {
        const token = crypto.randomBytes(32).toString('base64url');
        this.sessions.set(Account.sessionKey(token), this.now() + sessionLifetimeMs);
        return token;
    }

    // Ends the sign-in of a token; its key when there was one.
    endSession(token) {
        const key = token ? Account.sessionKey(token) : null;
        return key && this.sessions.delete(key) ? key : null;
    }

    validToken(token) {
        if (!token) {
            return false;
        }
        const key = Account.sessionKey(token);
        const expiry = this.sessions.get(key);
        if (expiry === undefined) {
            return false;
        }
        if (expiry <= this.now()) {
            this.sessions.delete(key);
            return false;
        }
        return true;
    }

    // The session token that a request's Cookie header carries, or ''.
    static tokenOf(req) {
        const header = req.headers.cookie || '';
        for (const part of header.split(';')) {
            const eq = part.indexOf('=');
            if (eq > 0 && part.slice(0, eq).trim() === cookieName) {
                return part.slice(eq + 1).trim();
            }
        }
        return '';
    }

    signedIn(req) {
        return this.validToken(Account.tokenOf(req));
    }

    static sessionCookie(token) {
        return `${cookieName}=${token}; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=${sessionLifetimeMs / 1000}`;
    }

    static clearedCookie() {
        return `${cookieName}=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0`;
    }
}

module.exports = { Account, cookieName };
