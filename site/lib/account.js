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
        this.sessions = new Map();  // sha256(token) in hex -> expiry in ms
        this.recentFailures = [];   // times of failed sign-ins, for the throttle
    }

    // Comparing digests of equal length keeps the comparison's time independent of the guess.
    checkPassword(candidate) {
        return typeof candidate === 'string' &&
            crypto.timingSafeEqual(sha256(candidate), this.passwordDigest);
    }

    // A delay in ms to hold a sign-in attempt back by: none until several recent failures,
    // so that guessing from a script is slow while a person who mistypes hardly notices.
    throttleMs() {
        const since = this.now() - 10 * 60 * 1000;
        this.recentFailures = this.recentFailures.filter((t) => t > since);
        return this.recentFailures.length >= 5 ? 1000 : 0;
    }

    noteFailure() {
        this.recentFailures.push(this.now());
    }

    newSession() {
        const token = crypto.randomBytes(32).toString('base64url');
        this.sessions.set(sha256(token).toString('hex'), this.now() + sessionLifetimeMs);
        return token;
    }

    endSession(token) {
        if (token) {
            this.sessions.delete(sha256(token).toString('hex'));
        }
    }

    validToken(token) {
        if (!token) {
            return false;
        }
        const key = sha256(token).toString('hex');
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
